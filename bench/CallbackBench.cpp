// The whole audio callback without a device: BlockRenderer driving the real
// sampler, clip store, scheduler, transport, live queue and mixer, 16 tracks
// of 64 sounding voices, 64 clips and 100000 scheduled notes at 48000 Hz in
// 256-sample blocks. Reports the distribution of block times as a fraction
// of the block period and the real-time factor, and counts the allocations
// and mutex locks made inside the timed blocks. The timed section is framed
// by two failing write(-1, ...) calls so that a system-call trace (strace)
// can count what lies between them.

#include "BenchSupport.h"

#include "render/AudioClipStore.h"
#include "render/BlockRenderer.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/NoteScheduler.h"
#include "render/TrackMeters.h"
#include "render/Transport.h"
#include "render/sampler/NativeSampler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Counting allocations and locks while a flag is set.

namespace
{
std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> releases{0};
std::atomic<int64_t> locks{0};

using LockFunction = int (*)(pthread_mutex_t*);
LockFunction realLock()
{
    static const LockFunction function =
        reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return function;
}
} // namespace

// std::mutex::lock ends here: this program's definition comes before the C
// library's.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (counting.load(std::memory_order_relaxed))
        locks.fetch_add(1, std::memory_order_relaxed);
    return realLock()(mutex);
}

namespace
{
void* countedAllocate(size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void countedRelease(void* p) noexcept
{
    if (p != nullptr && counting.load(std::memory_order_relaxed))
        releases.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
} // namespace

void* operator new(size_t size)
{
    return countedAllocate(size);
}
void* operator new[](size_t size)
{
    return countedAllocate(size);
}
void operator delete(void* p) noexcept
{
    countedRelease(p);
}
void operator delete[](void* p) noexcept
{
    countedRelease(p);
}
void operator delete(void* p, size_t) noexcept
{
    countedRelease(p);
}
void operator delete[](void* p, size_t) noexcept
{
    countedRelease(p);
}

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double deviceRate = 48000.0;
constexpr int blockSize = 256;
constexpr int tracks = 16;
constexpr int clips = 64;
constexpr int64_t scheduledNotes = 100000;
constexpr int measuredBlocks = 4096;
constexpr size_t trackFrames = size_t{1} << 21; // 43.7 s at 48000 Hz, per track
constexpr size_t clipFrames = size_t{1} << 20;  // longer than the measured stretch

void traceMarker(const char* text)
{
    // Fails with EBADF and does nothing, but shows in a system-call trace.
    syscall(SYS_write, -1, text, std::strlen(text));
}

int previousPolicy = SCHED_OTHER;
sched_param previousParam{};

bool enterRealtimePriority()
{
    pthread_getschedparam(pthread_self(), &previousPolicy, &previousParam);
    sched_param param{};
    param.sched_priority = 70;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void leaveRealtimePriority()
{
    pthread_setschedparam(pthread_self(), previousPolicy, &previousParam);
}

struct Engine
{
    MidiEventQueue queue;
    NativeSampler sampler;
    Transport transport;
    NoteScheduler scheduler;
    AudioClipStore clipStore;
    Mixer mixer;
    TrackMeters trackMeters;
    BlockRenderer renderer;
};

struct Record
{
    int64_t position;
};

// Arguments: notes per second of timeline. 100000 notes at 55 per second
// fill half an hour of music; at 1500 per second every block holds about
// eight notes (sixteen records), each splitting the block.
// As the engine runs it, every track metered after its fader; without
// track meters, for the cost of them beside it.
void renderWholeCallback(benchmark::State& state, bool withTrackMeters)
{
    const double notesPerSecond = static_cast<double>(state.range(0));
    const bool paced = state.range(1) != 0;
    auto engine = std::make_unique<Engine>();
    Engine& e = *engine;
    e.renderer.setMidiQueue(&e.queue);
    e.renderer.setSampler(&e.sampler);
    e.renderer.setTransport(&e.transport);
    e.renderer.setScheduler(&e.scheduler);
    e.renderer.setClips(&e.clipStore);
    e.renderer.setMixer(&e.mixer);
    if (withTrackMeters)
        e.renderer.setTrackMeters(&e.trackMeters);
    e.renderer.prepare(deviceRate, blockSize);
    e.transport.setSampleRate(deviceRate);

    for (int t = 0; t < tracks; ++t)
    {
        e.sampler.installSample(t,
                                bench::makeBuffer(bench::makeWave(trackFrames, 2 * t + 1),
                                                  bench::makeWave(trackFrames, 2 * t + 2),
                                                  t % 2 ? 44100 : 48000),
                                60);
        e.sampler.setTrackPan(t, -0.75f + 0.1f * t);
        e.sampler.setTrackVolume(t, 0.5f);
        e.mixer.setChannel(t, 0.8f, 0.0f, false, false);
    }
    for (int c = 0; c < clips; ++c)
        e.clipStore.addClipBuffer(c, c % tracks,
                                  bench::makeBuffer(bench::makeWave(clipFrames, 100 + c),
                                                    bench::makeWave(clipFrames, 200 + c),
                                                    c % 2 ? 44100 : 48000),
                                  0, 0, 0);

    // Scheduled notes: random tracks, keys, velocities and lengths (0.05 to
    // 2 s), starting after the first block.
    uint32_t rng = 12345;
    auto next = [&](uint32_t range)
    {
        rng = rng * 1664525u + 1013904223u;
        return (rng >> 8) % range;
    };
    const double spacing = deviceRate / notesPerSecond;
    for (int64_t n = 0; n < scheduledNotes; ++n)
    {
        const int64_t start = blockSize + static_cast<int64_t>(n * spacing) + next(blockSize);
        const int64_t length = 2400 + next(96000);
        e.scheduler.addNote(static_cast<int32_t>(next(tracks)), 0, static_cast<int32_t>(48 + next(25)),
                            0.2f + static_cast<float>(next(800)) / 1000.0f, start, length);
    }

    // Every voice of every track sounds from the first block on: 1024 live
    // note-ons, held for the whole run on keys below those of the scheduled
    // notes, whose note-offs thus never release them (scheduled notes take
    // voices over when all are busy).
    bench::Outputs out(2, blockSize);
    for (int t = 0; t < tracks; ++t)
        for (int v = 0; v < NativeSampler::voicesPerTrack; ++v)
        {
            e.queue.pushNoteOn(t, 0, 36 + (v * 5) % 12, 0.7f);
            if (v % 32 == 31) // the queue holds 4095 events; drain in blocks
                e.renderer.renderBlock(out.get(), 2, blockSize);
        }
    e.renderer.renderBlock(out.get(), 2, blockSize);
    e.transport.setPositionSamples(0);
    e.transport.play();

    // Mutex locks: none. The audio thread owns the sampler, the scheduler's
    // store and the clips, and shares only atomics with the host.
    std::vector<double> blockSeconds;
    blockSeconds.reserve(measuredBlocks * 4);
    int64_t expectedLocks = 0;
    int64_t blocksDone = 0;
    int64_t voicesSounding = 0;
    int64_t voiceSamples = 0;

    // Paced runs wait for each period like a device's thread, at real-time
    // priority where the system allows it (as audio threads usually run).
    const bool realtimePriority = paced && enterRealtimePriority();
    auto deadline = Clock::now();
    for (auto _ : state)
    {

        if (paced)
        {
            // As a device would: one block per period, on the period's clock.
            deadline += std::chrono::nanoseconds(static_cast<int64_t>(1e9 * blockSize / deviceRate));
            std::this_thread::sleep_until(deadline);
        }
        counting.store(true, std::memory_order_relaxed);
        traceMarker("orvanel-bench-begin");
        const auto begin = Clock::now();
        e.renderer.renderBlock(out.get(), 2, blockSize);
        const auto end = Clock::now();
        traceMarker("orvanel-bench-end");
        counting.store(false, std::memory_order_relaxed);
        blockSeconds.push_back(std::chrono::duration<double>(end - begin).count());
        ++blocksDone;

        if (blocksDone % 256 == 0)
        {
            for (int t = 0; t < tracks; ++t)
            {
                NativeSampler::TrackState track;
                e.sampler.getTrackState(t, track);
                for (const auto& v : track.voices)
                    voicesSounding += v.active ? 1 : 0;
            }
            ++voiceSamples;
        }
    }

    if (realtimePriority)
        leaveRealtimePriority();
    state.counters["realtime_priority"] = realtimePriority ? 1 : 0;
    std::vector<double> sorted = blockSeconds;
    std::sort(sorted.begin(), sorted.end());
    const double period = blockSize / deviceRate;
    auto quantile = [&](double q)
    {
        const size_t index =
            std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
        return sorted[index] / period;
    };
    double total = 0.0;
    for (double s : blockSeconds)
        total += s;
    state.counters["blocks"] = static_cast<double>(sorted.size());
    state.counters["p50_of_period"] = quantile(0.5);
    state.counters["p99_of_period"] = quantile(0.99);
    state.counters["p999_of_period"] = quantile(0.999);
    state.counters["max_of_period"] = sorted.back() / period;
    state.counters["mean_of_period"] = total / static_cast<double>(sorted.size()) / period;
    state.counters["realtime_factor"] = period * static_cast<double>(sorted.size()) / total;
    state.counters["allocations"] = static_cast<double>(allocations.exchange(0));
    state.counters["releases"] = static_cast<double>(releases.exchange(0));
    state.counters["locks"] = static_cast<double>(locks.exchange(0));
    state.counters["locks_expected"] = static_cast<double>(expectedLocks);
    state.counters["voices_sounding"] =
        voiceSamples > 0 ? static_cast<double>(voicesSounding) / static_cast<double>(voiceSamples) : 0.0;
    state.counters["records_per_block"] = static_cast<double>(2 * scheduledNotes) * (blockSize / deviceRate) /
                                          (static_cast<double>(scheduledNotes) / notesPerSecond);
}
void wholeCallback(benchmark::State& state)
{
    renderWholeCallback(state, true);
}
void wholeCallbackWithoutTrackMeters(benchmark::State& state)
{
    renderWholeCallback(state, false);
}
BENCHMARK(wholeCallback)
    ->ArgNames({"notes_per_s", "paced"})
    ->Args({55, 0})
    ->Args({1500, 0})
    ->Args({55, 1})
    ->Args({1500, 1})
    ->Iterations(measuredBlocks)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(wholeCallbackWithoutTrackMeters)
    ->ArgNames({"notes_per_s", "paced"})
    ->Args({55, 0})
    ->Args({1500, 0})
    ->Iterations(measuredBlocks)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
