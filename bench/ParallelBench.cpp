// Tracks on several threads: 64 tracks, each a whole SF2 instrument of
// FluidR3_GM holding 16 notes and one zam-plugins VST3 effect (ZamComp and
// ZamEQ2 in turn), at 48000 Hz in 256-sample blocks, driven through the
// engine's own renderer on this program's thread as a device would drive it.
// For 1, 2, 4 and 8 render threads: blocks back to back (throughput), the
// same session rebuilt for each count with its output hashed (bit identity);
// then 8 threads paced one block per period at real-time priority (block-time
// distribution). Writes Google Benchmark's JSON (--benchmark_out=PATH) so
// that bench/report.py reads it.

#include "AudioEngineInternals.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr double rate = 48000.0;
constexpr int blockSize = 256;
constexpr int trackCount = 64;
// Notes per track: with the presets' layers and stereo pairs, about 16 voices.
constexpr int notesPerTrack = 7;
// At 256 samples and 48000 Hz this is 200 * 256 / 48000, about 1.07 s of audio, rendered ahead of
// the timed blocks so that the note starts fall outside the timing.
constexpr int warmBlocks = 200;
// Covers 8 s of audio for each thread count; the elapsed time is divided by this number to give
// the time per block.
constexpr int timedBlocks = 1500;
// Paced in real time, so this phase alone lasts about 21.8 s (4096 * 256 / 48000).
constexpr int pacedBlocks = 4096;
const char* const soundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
const char* const effects[] = {"/usr/lib/vst3/ZamComp.vst3", "/usr/lib/vst3/ZamEQ2.vst3"};
// Presets that hold their notes: organs, strings, choirs, brass, reeds, pads.
const int programs[] = {16, 19, 48, 49, 52, 61, 65, 68, 71, 88, 89, 90, 91, 94, 42, 20};

// One entry of the JSON "benchmarks" array. The counters are written as extra fields beside the
// standard ones, in the order they are stored here.
struct Result
{
    std::string name;
    double realTimeNs = 0.0; // per block
    std::vector<std::pair<std::string, double>> counters;
};

AudioEngine& engine()
{
    return theEngine();
}

// Tracks filled by the latest build. The next build empties exactly these, and soundingVoices
// counts over them, so a builder must record each track it loads.
std::vector<int> sessionTracks;
bool withEffects = true; // --no-effects: the instruments alone, to see what the plug-ins cost

// A fresh session on tracks of its own, so that no state of an earlier one
// (plug-in envelopes, controllers) carries over; the earlier tracks are
// emptied. Built with no renderer active.
bool buildSession(int base)
{
    AudioEngine& e = engine();
    for (int track : sessionTracks)
    {
        e.unloadVst3ForTrack(track);
        e.clearTrackInstrument(track);
    }
    sessionTracks.clear();
    for (int t = 0; t < trackCount; ++t)
    {
        // With t below 64 and bases 1000 apart, the track ranges of two sessions cannot overlap.
        const int track = base + t;
        if (!e.loadInstrumentPresetToTrack(track, soundFont, 0, programs[t % 16]))
        {
            std::fprintf(stderr, "preset: %s\n", e.getLastError());
            return false;
        }
        // The effect id is base * 10 + t, so base 1000 gives 10000 to 10063 and base 2000 starts
        // at 20000: no id is used twice in a run. Even t gets the first effect, odd t the second.
        if (withEffects && !e.loadVst3Effect(base * 10 + t, effects[t % 2], track, 0))
        {
            std::fprintf(stderr, "effect: %s\n", e.getLastError());
            return false;
        }
        sessionTracks.push_back(track);
    }
    // Notes go out only after every track has loaded and before the first block is rendered, so
    // each thread count starts from the same state. Keys stay within 36 to 95 and differ within a
    // track: t = 63, n = 6 gives 36 + (30 + 63) % 60 = 69.
    for (int t = 0; t < trackCount; ++t)
        for (int n = 0; n < notesPerTrack; ++n)
            e.sendMidiNoteOn(base + t, 0, 36 + (n * 5 + t) % 60, 0.8f);
    return true;
}

// One track of strings holding about 512 voices (stereo layers), no
// effect: the voices of one track split over the threads.
bool buildOneTrack(int base)
{
    AudioEngine& e = engine();
    for (int track : sessionTracks)
    {
        e.unloadVst3ForTrack(track);
        e.clearTrackInstrument(track);
    }
    sessionTracks.clear();
    if (!e.loadInstrumentPresetToTrack(base, soundFont, 0, 48))
    {
        std::fprintf(stderr, "preset: %s\n", e.getLastError());
        return false;
    }
    sessionTracks.push_back(base);
    for (int n = 0; n < 256; ++n)
    {
        // Spreads the notes over 15 channels, stepping over index 9, the General MIDI drum
        // channel: n = 8 gives 8, n = 9 gives 10, n = 14 gives 15.
        const int channel = n % 15 < 9 ? n % 15 : n % 15 + 1;
        // Keys repeat every 72 notes and channels every 15, so a pair of channel and key recurs
        // only after 360 notes. All 256 notes therefore differ, and none strikes a key already
        // held on its channel.
        e.sendMidiNoteOn(base, channel, 28 + (n * 7) % 72, 0.8f);
    }
    return true;
}

// Adds up the instrument voices of the current session's tracks, reading them inside runExclusive.
// A track whose state cannot be read adds nothing. Both callers in main that fill a counter switch
// the renderer off first.
int soundingVoices()
{
    AudioEngine& e = engine();
    int voices = 0;
    AudioEngineInternals::commands(e).runExclusive(
        [&]
        {
            for (int track : sessionTracks)
            {
                NativeSampler::TrackState state;
                if (AudioEngineInternals::sampler(e).getTrackState(track, state) &&
                    state.instrumentVoices > 0)
                    voices += state.instrumentVoices;
            }
        });
    return voices;
}

// The stereo buffers handed to renderBlock. The channel pointers refer to this object's own
// vectors, which must therefore be declared before them and never be resized; a copy would still
// point into the object it was copied from.
struct Output
{
    std::vector<float> left = std::vector<float>(blockSize);
    std::vector<float> right = std::vector<float>(blockSize);
    float* channels[2] = {left.data(), right.data()};
};

// Folds one block into a running hash, all of left and then all of right, by xor and a
// multiplication that wraps at 64 bits. Sample order matters, and so does the starting value,
// which must be equal for runs that are compared.
uint64_t hashBlock(uint64_t hash, const Output& out)
{
    for (const std::vector<float>* channel : {&out.left, &out.right})
        for (float value : *channel)
        {
            // Works on the bit pattern, not the value, so even 0.0 and -0.0 count as different
            // output.
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            hash = (hash ^ bits) * 1099511628211ull;
        }
    return hash;
}

// Changes the thread count only while the renderer is inactive and leaves it active on return.
// Callers must therefore build the session first and switch the renderer off again before the next
// build.
void setThreads(int threads)
{
    AudioEngine& e = engine();
    AudioEngineInternals::commands(e).setRendererActive(false);
    e.setRenderThreads(threads);
    AudioEngineInternals::commands(e).setRendererActive(true);
}

// Applies to the calling thread alone, so it has to run inside the thread being paced. A refusal,
// as for a user without the privilege, returns false and the benchmark goes on at normal priority.
bool realtimePriority(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// Takes its own copy, so sorting leaves the caller's order alone. The values must not be empty.
// For 4096 values p = 0.99 picks index 4055 and p = 0.999 index 4091, while p = 1.0 would give
// 4096 and is clamped to 4095, the maximum.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// Names and keys are written without JSON escaping, so they must stay free of quotes and
// backslashes. If the file cannot be opened, nothing is written and no error is reported.
void writeJson(const char* path, const std::vector<Result>& results, int cpus)
{
    FILE* file = std::fopen(path, "w");
    if (file == nullptr)
        return;
    std::fprintf(file, "{\"context\":{\"num_cpus\":%d},\"benchmarks\":[", cpus);
    for (size_t i = 0; i < results.size(); ++i)
    {
        const Result& r = results[i];
        std::fprintf(file,
                     "%s{\"name\":\"%s\",\"run_name\":\"%s\",\"run_type\":\"iteration\",\"iterations\":1,"
                     "\"real_time\":%.6f,\"cpu_time\":%.6f,\"time_unit\":\"ns\"",
                     i == 0 ? "" : ",", r.name.c_str(), r.name.c_str(), r.realTimeNs, r.realTimeNs);
        for (const auto& [key, value] : r.counters)
            std::fprintf(file, ",\"%s\":%.9g", key.c_str(), value);
        std::fprintf(file, "}");
    }
    std::fprintf(file, "]}\n");
    std::fclose(file);
}
} // namespace

int main(int argc, char** argv)
{
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0)
            out = argv[i] + 16;
        if (std::strcmp(argv[i], "--no-effects") == 0)
            withEffects = false;
    }
    // Missing files end the run with status 0, a skip and not a failure. Both effects are required
    // even with --no-effects.
    if (access(soundFont, R_OK) != 0 || access(effects[0], R_OK) != 0 || access(effects[1], R_OK) != 0)
    {
        std::fprintf(stderr, "needs fluid-soundfont-gm and zam-plugins\n");
        return 0;
    }
    AudioEngine& e = engine();
    AudioEngineInternals::devices(e).setDriverType("Virtual");
    if (!e.initAudioEngine() || !e.setSampleRate(rate) || !e.setBufferSize(blockSize))
    {
        std::fprintf(stderr, "init: %s\n", e.getLastError());
        return 1;
    }
    BlockRenderer& renderer = AudioEngineInternals::callback(e).getRenderer();
    renderer.prepare(rate, blockSize);
    // One block lasts 256 / 48000 s, about 5.33 ms; the ratios below are measured against this.
    const double period = blockSize / rate;
    std::vector<Result> results;
    Output output;

    // Throughput and identity, each count on the same session built afresh.
    const int counts[] = {1, 2, 4, 8};
    // Reference values set by the first pass. The count 1 must stay first in the list, since every
    // later speedup and comparison uses them.
    double oneThreadNs = 0.0;
    uint64_t oneThreadHash = 0;
    bool identical = true;
    // Advances by 1000 after each build and carries on through all three phases: 1000 to 4000,
    // then 5000 to 8000, then 9000.
    int base = 1000;
    for (int threads : counts)
    {
        AudioEngineInternals::commands(e).setRendererActive(false);
        if (!buildSession(base))
            return 1;
        base += 1000;
        setThreads(threads);
        uint64_t hash = 1469598103934665603ull;
        // The warm blocks are hashed too, so the comparison also covers the attacks of the notes.
        for (int b = 0; b < warmBlocks; ++b)
        {
            renderer.renderBlock(output.channels, 2, blockSize);
            hash = hashBlock(hash, output);
        }
        const Clock::time_point start = Clock::now();
        for (int b = 0; b < timedBlocks; ++b)
        {
            renderer.renderBlock(output.channels, 2, blockSize);
            // Hashing lies inside the timed span. It costs the same 512 samples per block at every
            // thread count and runs on this thread alone.
            hash = hashBlock(hash, output);
        }
        const double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / timedBlocks;
        AudioEngineInternals::commands(e).setRendererActive(false);
        const int voices = soundingVoices();
        if (threads == 1)
        {
            oneThreadNs = ns;
            oneThreadHash = hash;
        }
        const bool same = hash == oneThreadHash;
        identical = identical && same;
        Result r;
        r.name = "parallelTracks/threads:" + std::to_string(threads);
        r.realTimeNs = ns;
        // A block of 1 ms would give a realtime_factor of about 5.33 and a block_of_period of
        // 0.1875, one the reciprocal of the other.
        r.counters = {{"threads", threads},
                      {"in_use", e.getRenderThreads()},
                      {"speedup", oneThreadNs / ns},
                      {"realtime_factor", period * 1e9 / ns},
                      {"block_of_period", ns / (period * 1e9)},
                      {"voices", voices},
                      {"identical_to_one_thread", same ? 1.0 : 0.0}};
        std::fprintf(stderr, "%d threads: %.1f us a block, %.2fx of one thread, %d voices, output %s\n",
                     threads, ns / 1000.0, oneThreadNs / ns, voices, same ? "identical" : "DIFFERENT");
        results.push_back(r);
    }

    // The same for one track of about 512 voices.
    double oneTrackOneThreadNs = 0.0;
    // This phase keeps references of its own; its comparisons do not enter the summary flag
    // reported with the paced run.
    uint64_t oneTrackHash = 0;
    for (int threads : counts)
    {
        AudioEngineInternals::commands(e).setRendererActive(false);
        if (!buildOneTrack(base))
            return 1;
        base += 1000;
        setThreads(threads);
        uint64_t hash = 1469598103934665603ull;
        for (int b = 0; b < warmBlocks; ++b)
        {
            renderer.renderBlock(output.channels, 2, blockSize);
            hash = hashBlock(hash, output);
        }
        const Clock::time_point start = Clock::now();
        for (int b = 0; b < timedBlocks; ++b)
        {
            renderer.renderBlock(output.channels, 2, blockSize);
            hash = hashBlock(hash, output);
        }
        const double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / timedBlocks;
        AudioEngineInternals::commands(e).setRendererActive(false);
        const int voices = soundingVoices();
        if (threads == 1)
        {
            oneTrackOneThreadNs = ns;
            oneTrackHash = hash;
        }
        const bool same = hash == oneTrackHash;
        Result r;
        r.name = "oneHeavyTrack/threads:" + std::to_string(threads);
        r.realTimeNs = ns;
        r.counters = {{"threads", threads},
                      {"in_use", e.getRenderThreads()},
                      {"speedup", oneTrackOneThreadNs / ns},
                      {"realtime_factor", period * 1e9 / ns},
                      {"voices", voices},
                      {"identical_to_one_thread", same ? 1.0 : 0.0}};
        std::fprintf(
            stderr, "one track, %d threads: %.1f us a block, %.2fx of one thread, %d voices, output %s\n",
            threads, ns / 1000.0, oneTrackOneThreadNs / ns, voices, same ? "identical" : "DIFFERENT");
        results.push_back(r);
    }

    // 8 threads, one block per period, at real-time priority where allowed,
    // on a thread of its own as a device's would be.
    AudioEngineInternals::commands(e).setRendererActive(false);
    if (!buildSession(base))
        return 1;
    setThreads(8);
    std::vector<double> times;
    // Reserved up front so that storing a time never allocates on the paced thread.
    times.reserve(pacedBlocks);
    bool realtime = false;
    // The thread writes times and realtime without a lock; they are read only after join, which
    // makes those writes visible here.
    std::thread paced(
        [&]
        {
            realtime = realtimePriority(70);
            for (int b = 0; b < warmBlocks; ++b)
                renderer.renderBlock(output.channels, 2, blockSize);
            Clock::time_point next = Clock::now();
            const auto step =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
            for (int b = 0; b < pacedBlocks; ++b)
            {
                // Deadlines are absolute, so a late block does not shift the ones after it. If a
                // block takes 7 ms of its 5.33 ms, sleep_until returns at once, and the next block
                // starts late but still aims for 10.67 ms.
                next += step;
                const Clock::time_point start = Clock::now();
                renderer.renderBlock(output.channels, 2, blockSize);
                // Stores the rendering time as a fraction of the period, where 1.0 means the whole
                // period was used. Late wake-ups are not part of it.
                times.push_back(std::chrono::duration<double>(Clock::now() - start).count() / period);
                std::this_thread::sleep_until(next);
            }
        });
    paced.join();
    AudioEngineInternals::commands(e).setRendererActive(false);
    double mean = 0.0;
    for (double t : times)
        mean += t;
    mean /= static_cast<double>(times.size());
    Result r;
    r.name = "parallelTracksPaced/threads:8";
    // Turns the mean fraction back into nanoseconds: 0.25 of the period becomes about 1333333 ns.
    r.realTimeNs = mean * period * 1e9;
    r.counters = {{"realtime_priority", realtime ? 1.0 : 0.0}, {"p50_of_period", percentile(times, 0.5)},
                  {"p99_of_period", percentile(times, 0.99)},  {"p999_of_period", percentile(times, 0.999)},
                  {"max_of_period", percentile(times, 1.0)},   {"voices", soundingVoices()},
                  {"identical_1_2_4_8", identical ? 1.0 : 0.0}};
    std::fprintf(stderr,
                 "paced, 8 threads%s: median %.1f%%, p99 %.1f%%, p99.9 %.1f%%, max %.1f%% of the period\n",
                 realtime ? " at real-time priority" : "", 100 * percentile(times, 0.5),
                 100 * percentile(times, 0.99), 100 * percentile(times, 0.999), 100 * percentile(times, 1.0));
    results.push_back(r);
    if (out != nullptr)
        writeJson(out, results, static_cast<int>(std::thread::hardware_concurrency()));
    e.shutdownAudioEngine();
    return 0;
}
