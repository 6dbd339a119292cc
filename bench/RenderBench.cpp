// The scheduler's block collection, the frame of a block without
// instruments, and the live queue side by side with Boost's lock-free
// single-producer single-consumer queue.

#include "BenchSupport.h"

#include "render/BlockRenderer.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/NoteScheduler.h"
#include "render/Transport.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int blockSize = 256;

// ---------------------------------------------------------------------------
// Scheduler

// A block in which nothing is due while range(0) notes wait far ahead.
void schedulerIdleBlock(benchmark::State& state)
{
    NoteScheduler scheduler;
    for (int64_t i = 0; i < state.range(0); ++i)
        scheduler.addNote(i % 16, 0, 60, 1.0f, 1000000000 + i * 7, 100);
    std::vector<ScheduledNote> out;
    out.reserve(4096);
    int64_t position = 0;
    for (auto _ : state)
    {
        scheduler.collectBlock(position, blockSize, out);
        benchmark::DoNotOptimize(out.data());
        position = (position + blockSize) % 100000000;
    }
}
BENCHMARK(schedulerIdleBlock)->ArgName("notes_ahead")->Arg(100)->Arg(10000)->Arg(1000000);

// A steady stream: one note starts in every block and lasts half a block, so
// each block takes about two records (note-on and note-off), while range(0)
// notes stay stored ahead; after every timed batch of blocks as many notes as
// were taken are scheduled at the far end (not timed).
void schedulerStreamBlock(benchmark::State& state)
{
    const int64_t ahead = state.range(0);
    constexpr int batch = 16;
    NoteScheduler scheduler;
    int64_t nextNote = 0;
    auto addNext = [&]
    {
        const int64_t start = nextNote * blockSize + (nextNote * 97) % blockSize;
        scheduler.addNote(static_cast<int32_t>(nextNote % 16), 0, static_cast<int32_t>(48 + nextNote % 24),
                          0.8f, start, blockSize / 2);
        ++nextNote;
    };
    for (int64_t i = 0; i < ahead; ++i)
        addNext();
    std::vector<ScheduledNote> out;
    out.reserve(4096);
    int64_t block = 0;
    size_t taken = 0;
    for (auto _ : state)
    {
        const auto begin = Clock::now();
        for (int b = 0; b < batch; ++b)
        {
            scheduler.collectBlock(block * blockSize, blockSize, out);
            taken += out.size();
            ++block;
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        for (int b = 0; b < batch; ++b)
            addNext();
    }
    benchmark::DoNotOptimize(taken);
    state.counters["blocks_per_iteration"] = batch;
    state.counters["records_per_block"] =
        static_cast<double>(taken) / (static_cast<double>(state.iterations()) * batch);
}
BENCHMARK(schedulerStreamBlock)->ArgName("notes_ahead")->Arg(100)->Arg(10000)->Arg(1000000)->UseManualTime();

// The worst block: the position jumps past every stored note, so one block
// discards them all.
void schedulerSeekPastAll(benchmark::State& state)
{
    const int64_t notes = state.range(0);
    std::vector<ScheduledNote> out;
    out.reserve(4096);
    for (auto _ : state)
    {
        NoteScheduler scheduler;
        for (int64_t i = 0; i < notes; ++i)
            scheduler.addNote(static_cast<int32_t>(i % 16), 0, 60, 0.8f, i * blockSize, blockSize / 2);
        const int64_t beyond = (notes + 2) * blockSize;
        const auto begin = Clock::now();
        scheduler.collectBlock(beyond, blockSize, out);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}
BENCHMARK(schedulerSeekPastAll)
    ->ArgName("notes")
    ->Arg(100)
    ->Arg(10000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The frame of a block without instruments: a whole stereo block of 512
// samples at 48000 Hz with the test tone, the mixer with range(0) channels
// (meters text every block), a playing transport and range(1) scheduled
// notes per block, each splitting the block.

void renderBlockFrame(benchmark::State& state)
{
    auto queue = std::make_unique<MidiEventQueue>();
    Transport transport;
    NoteScheduler scheduler;
    Mixer mixer;
    BlockRenderer renderer;
    renderer.setMidiQueue(queue.get());
    renderer.setTransport(&transport);
    renderer.setScheduler(&scheduler);
    renderer.setMixer(&mixer);
    renderer.prepare(48000.0, 512);
    renderer.setTestTone(true, 440.0f, 0.1f);
    for (int64_t c = 0; c < state.range(0); ++c)
        mixer.setChannel(static_cast<int32_t>(c), 0.8f, -0.25f, false, false);
    const int64_t notesPerBlock = state.range(1);
    const int64_t blocks = 20000;
    for (int64_t b = 0; b < blocks; ++b)
        for (int64_t n = 0; n < notesPerBlock; ++n)
            scheduler.addNote(0, 0, 60, 1.0f, b * 512 + (n * 509) % 512, 256);
    transport.play();
    bench::Outputs out(2, 512);
    for (auto _ : state)
    {
        renderer.renderBlock(out.get(), 2, 512);
        if (transport.getPositionSamples() >= blocks * 512)
            transport.setPositionSamples(0);
    }
}
BENCHMARK(renderBlockFrame)
    ->ArgNames({"mixer_channels", "notes_per_block"})
    ->Args({0, 0})
    ->Args({16, 0})
    ->Args({16, 8})
    ->Args({128, 8});

// ---------------------------------------------------------------------------
// Live queue: the engine's ring and Boost's, behind one face.

struct EngineQueue
{
    static constexpr const char* name = "engine";
    MidiEventQueue queue;
    bool push(int32_t track, int32_t note) noexcept { return queue.pushNoteOn(track, 0, note, 0.8f); }
    bool pop(NoteEvent& event) noexcept { return queue.pop(event); }
    size_t pushBatch(const NoteEvent* events, size_t count) noexcept
    {
        return queue.pushBatch(events, count);
    }
    size_t popBatch(NoteEvent* out, size_t max) noexcept { return queue.popBatch(out, max); }
};

struct BoostQueue
{
    static constexpr const char* name = "boost";
    boost::lockfree::spsc_queue<NoteEvent, boost::lockfree::capacity<MidiEventQueue::slotCount>> queue;
    bool push(int32_t track, int32_t note) noexcept { return queue.push(NoteEvent{track, 0, note, 0.8f, 1}); }
    bool pop(NoteEvent& event) noexcept { return queue.pop(event); }
    size_t pushBatch(const NoteEvent* events, size_t count) noexcept { return queue.push(events, count); }
    size_t popBatch(NoteEvent* out, size_t max) noexcept { return queue.pop(out, max); }
};

// One push and one pop on one thread: the cost of the two operations.
template <class Queue> void queuePushPop(benchmark::State& state)
{
    auto q = std::make_unique<Queue>();
    NoteEvent event{};
    int32_t note = 0;
    for (auto _ : state)
    {
        q->push(1, note++ & 127);
        q->pop(event);
        benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(queuePushPop, EngineQueue);
BENCHMARK_TEMPLATE(queuePushPop, BoostQueue);

// 4095 events (a full queue) pushed, then drained in one block; the drain
// alone is timed, as the audio thread sees it.
template <class Queue> void queueBurstDrain(benchmark::State& state)
{
    auto q = std::make_unique<Queue>();
    NoteEvent event{};
    int64_t drained = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < MidiEventQueue::capacity; ++i)
            q->push(i & 15, i & 127);
        const auto begin = Clock::now();
        while (q->pop(event))
        {
            benchmark::DoNotOptimize(event);
            ++drained;
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
    state.SetItemsProcessed(drained);
}
BENCHMARK_TEMPLATE(queueBurstDrain, EngineQueue)->UseManualTime();
BENCHMARK_TEMPLATE(queueBurstDrain, BoostQueue)->UseManualTime();

// The same burst, pushing timed: what the host thread pays for 4095 notes.
template <class Queue> void queueBurstPush(benchmark::State& state)
{
    auto q = std::make_unique<Queue>();
    NoteEvent event{};
    for (auto _ : state)
    {
        const auto begin = Clock::now();
        for (int i = 0; i < MidiEventQueue::capacity; ++i)
            q->push(i & 15, i & 127);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        while (q->pop(event))
            benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(state.iterations() * MidiEventQueue::capacity);
}
BENCHMARK_TEMPLATE(queueBurstPush, EngineQueue)->UseManualTime();
BENCHMARK_TEMPLATE(queueBurstPush, BoostQueue)->UseManualTime();

// The two bursts again with the batch forms: Boost's push(const T*, n) and
// pop(T*, n) beside pushBatch and popBatch. The drain takes range(0) events a
// call into a local array and reads each event from it, as the block renderer
// does; the push hands over range(0) prepared events a call.
template <class Queue> void queueBurstDrainBatch(benchmark::State& state)
{
    auto q = std::make_unique<Queue>();
    const size_t batch = static_cast<size_t>(state.range(0));
    std::vector<NoteEvent> out(batch);
    int64_t drained = 0;
    uint32_t checksum = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < MidiEventQueue::capacity; ++i)
            q->push(i & 15, i & 127);
        const auto begin = Clock::now();
        while (const size_t n = q->popBatch(out.data(), batch))
        {
            for (size_t i = 0; i < n; ++i)
                checksum += static_cast<uint32_t>(out[i].note);
            drained += static_cast<int64_t>(n);
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(drained);
}
BENCHMARK_TEMPLATE(queueBurstDrainBatch, EngineQueue)->ArgName("batch")->Arg(64)->Arg(4095)->UseManualTime();
BENCHMARK_TEMPLATE(queueBurstDrainBatch, BoostQueue)->ArgName("batch")->Arg(64)->Arg(4095)->UseManualTime();

template <class Queue> void queueBurstPushBatch(benchmark::State& state)
{
    auto q = std::make_unique<Queue>();
    const size_t batch = static_cast<size_t>(state.range(0));
    std::vector<NoteEvent> events(MidiEventQueue::capacity);
    for (int i = 0; i < MidiEventQueue::capacity; ++i)
        events[static_cast<size_t>(i)] = NoteEvent{i & 15, 0, i & 127, 0.8f, 1};
    NoteEvent event{};
    int64_t pushed = 0;
    for (auto _ : state)
    {
        const auto begin = Clock::now();
        for (size_t done = 0; done < events.size();)
        {
            const size_t n = events.size() - done < batch ? events.size() - done : batch;
            done += q->pushBatch(events.data() + done, n);
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        pushed += static_cast<int64_t>(events.size());
        while (q->pop(event))
            benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(pushed);
}
BENCHMARK_TEMPLATE(queueBurstPushBatch, EngineQueue)->ArgName("batch")->Arg(64)->Arg(4095)->UseManualTime();
BENCHMARK_TEMPLATE(queueBurstPushBatch, BoostQueue)->ArgName("batch")->Arg(64)->Arg(4095)->UseManualTime();

// A producer thread and a consumer thread streaming events through the
// queue as fast as they can: events per second across two cores.
template <class Queue> void queueTwoThreads(benchmark::State& state)
{
    constexpr int64_t events = 1 << 20;
    auto q = std::make_unique<Queue>();
    for (auto _ : state)
    {
        std::atomic<bool> go{false};
        std::thread producer(
            [&]
            {
                while (!go.load(std::memory_order_acquire))
                {
                }
                for (int64_t i = 0; i < events; ++i)
                    while (!q->push(static_cast<int32_t>(i & 15), static_cast<int32_t>(i & 127)))
                    {
                    }
            });
        NoteEvent event{};
        int64_t received = 0;
        int64_t checksum = 0;
        go.store(true, std::memory_order_release);
        while (received < events)
        {
            if (q->pop(event))
            {
                checksum += event.note;
                ++received;
            }
        }
        producer.join();
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK_TEMPLATE(queueTwoThreads, EngineQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(queueTwoThreads, BoostQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
