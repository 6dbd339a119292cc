// The engine's voices timed as a host runs them: the library opened with
// dlopen, playing on a JACK server (the dummy backend) switched to freewheel
// mode, so that the server runs its clients back to back and the time of a
// cycle is the time the clients need for it. A client of the benchmark's own
// records the start of every cycle; the engine is the only other client.
//
//   bench_freewheel --write-sf2 PATH SECONDS
//     writes the minimal SoundFont 2 bank both peers play: one 16-bit mono
//     tone of SECONDS at 48000 Hz, root key 60, no loop.
//   bench_freewheel --sf2 PATH [--voices 960,320] [--from 0.05] [--to 9.5]
//                   [--repetitions 5] [--tracks 15]
//     loads the bank on every track (LoadInstrumentToTrack) and, for each
//     voice count in turn, holds that many notes (64 keys a track, 28 to 91
//     around the root 60: pitch ratios 0.16 to 6) and times the cycles whose
//     audio lies between --from and --to seconds after the notes started.
//     With --whole-instrument the tracks play the bank's preset as a whole
//     instrument (LoadInstrumentPresetToTrack: envelopes, loops, filter)
//     instead of its sample (LoadInstrumentToTrack); both read the file once
//     for all tracks.
//     Prints one JSON object: per run the nanoseconds per frame of the whole
//     graph; the caller subtracts two voice counts to remove fixed costs.
//
// The JACK server is the one JACK_DEFAULT_SERVER names; the benchmark never
// starts one (JACK_NO_START_SERVER).

#include "BenchFiles.h"
#include "EngineLibrary.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int rootKey = 60;
constexpr int firstKey = 28; // 2^(-32/12) = 0.157
constexpr int keysPerTrack = 64;

uint64_t nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The cycle clock: while recording and freewheeling, the start of every
// cycle goes into a table sized before the first cycle.
struct CycleClock
{
    std::vector<uint64_t> starts = std::vector<uint64_t>(1 << 20);
    std::atomic<bool> recording{false};
    std::atomic<bool> freewheeling{false};
    std::atomic<uint32_t> recorded{0};
    std::atomic<uint32_t> blockSize{0};

    static int process(jack_nframes_t frames, void* arg)
    {
        auto* clock = static_cast<CycleClock*>(arg);
        clock->blockSize.store(frames, std::memory_order_relaxed);
        if (!clock->recording.load(std::memory_order_acquire) ||
            !clock->freewheeling.load(std::memory_order_acquire))
            return 0;
        const uint32_t i = clock->recorded.load(std::memory_order_relaxed);
        if (i < clock->starts.size())
        {
            clock->starts[i] = nowNs();
            clock->recorded.store(i + 1, std::memory_order_release);
        }
        return 0;
    }
    static void freewheel(int starting, void* arg)
    {
        static_cast<CycleClock*>(arg)->freewheeling.store(starting != 0, std::memory_order_release);
    }
};

std::vector<int> parseList(const char* text)
{
    std::vector<int> out;
    for (const char* p = text; *p;)
    {
        char* end = nullptr;
        out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0')
            break;
    }
    return out;
}

bool waitFor(const std::atomic<bool>& flag, bool value, int milliseconds)
{
    for (int i = 0; i < milliseconds && flag.load() != value; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load() == value;
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "bench_freewheel: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string sf2;
    std::vector<int> voiceCounts{960, 320};
    double from = 0.05, to = 9.5;
    int repetitions = 5, tracks = 15;
    bool wholeInstrument = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--write-sf2" && i + 2 < argc)
        {
            const double seconds = std::atof(argv[i + 2]);
            const auto tone = bench::makeTone16(static_cast<size_t>(seconds * 48000), 60);
            return bench::writeSf2(argv[i + 1], tone, 48000, rootKey) ? 0 : fail("cannot write the bank");
        }
        if (a == "--sf2" && more)
            sf2 = argv[++i];
        else if (a == "--voices" && more)
            voiceCounts = parseList(argv[++i]);
        else if (a == "--from" && more)
            from = std::atof(argv[++i]);
        else if (a == "--to" && more)
            to = std::atof(argv[++i]);
        else if (a == "--repetitions" && more)
            repetitions = std::atoi(argv[++i]);
        else if (a == "--whole-instrument")
            wholeInstrument = true;
        else if (a == "--tracks" && more)
            tracks = std::atoi(argv[++i]);
        else
            return fail("unknown argument " + a);
    }
    if (sf2.empty())
        return fail("no --sf2 bank given");
    for (int v : voiceCounts)
        if (v <= 0 || v > tracks * keysPerTrack)
            return fail("voice counts go from 1 to 64 a track");
    setenv("JACK_NO_START_SERVER", "1", 1);

    // The clock's client first: if the server is missing, nothing else starts.
    jack_status_t status;
    jack_client_t* client = jack_client_open("orvanel-bench-clock", JackNoStartServer, &status);
    if (client == nullptr)
        return fail("no JACK server to join");
    CycleClock clock;
    jack_set_process_callback(client, &CycleClock::process, &clock);
    jack_set_freewheel_callback(client, &CycleClock::freewheel, &clock);
    if (jack_activate(client) != 0)
        return fail("the clock's client did not activate");
    const double rate = jack_get_sample_rate(client);

    EngineLibrary engine{EngineLibrary::Unopened{}};
    std::string error;
    if (!engine.open(ORVANEL_LIBRARY_PATH, error, EngineLibrary::Exports::available))
        return fail("cannot open the engine: " + error);
    if (!engine.SetDriverType("JACK") || !engine.InitAudioEngine() || !engine.StartAudio())
        return fail("the engine did not start on JACK: " + engine.lastError());
    // One core against FluidSynth's one: a build that renders tracks on
    // several threads renders on the audio thread alone here.
    if (engine.SetRenderThreads != nullptr)
        engine.SetRenderThreads(1);
    engine.SetMasterGain(0.05f);
    const auto loadStart = std::chrono::steady_clock::now();
    for (int t = 0; t < tracks; ++t)
    {
        const bool loaded = wholeInstrument ? engine.LoadInstrumentPresetToTrack(t, sf2.c_str(), 0, 0)
                                            : engine.LoadInstrumentToTrack(t, sf2.c_str(), rootKey);
        if (!loaded)
            return fail("the bank did not load: " + engine.lastError());
    }
    const double loadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count() / tracks;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::printf("{\"rate\":%g,\"block\":%u,\"tracks\":%d,\"from\":%g,\"to\":%g,\"load_seconds_per_track\":%g,"
                "\"render_threads\":%g,\"whole_instrument\":%s,\"runs\":[",
                rate, clock.blockSize.load(), tracks, from, to, loadSeconds,
                engine.statusNumber("renderThreads", 1), wholeInstrument ? "true" : "false");
    bool first = true;
    for (int r = 0; r < repetitions; ++r)
    {
        // Alternate the order so that neither count always runs first.
        std::vector<int> order = voiceCounts;
        if (r % 2 == 1)
            std::reverse(order.begin(), order.end());
        for (int voices : order)
        {
            const uint32_t block = clock.blockSize.load();
            const uint32_t firstCycle = static_cast<uint32_t>(from * rate / block);
            const uint32_t lastCycle = static_cast<uint32_t>(to * rate / block);
            clock.recorded.store(0);
            for (int v = 0; v < voices; ++v)
                engine.SendMidiNoteOn(v / keysPerTrack, 0, firstKey + v % keysPerTrack, 0.8f);
            // The notes start in the next block; then the server runs free.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            clock.recording.store(true);
            jack_set_freewheel(client, 1);
            const bool freewheeled = waitFor(clock.freewheeling, true, 2000);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (clock.recorded.load() <= lastCycle && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            jack_set_freewheel(client, 0);
            waitFor(clock.freewheeling, false, 2000);
            clock.recording.store(false);
            for (int v = 0; v < voices; ++v)
                engine.SendMidiNoteOff(v / keysPerTrack, 0, firstKey + v % keysPerTrack);
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (!freewheeled || clock.recorded.load() <= lastCycle)
                return fail("the server did not run free");
            const double ns = static_cast<double>(clock.starts[lastCycle] - clock.starts[firstCycle]);
            const double frames = static_cast<double>(lastCycle - firstCycle) * block;
            std::printf("%s{\"voices\":%d,\"ns_per_frame\":%.6g,\"frames\":%.0f}", first ? "" : ",", voices,
                        ns / frames, frames);
            std::fflush(stdout);
            first = false;
        }
    }
    std::printf("]}\n");
    engine.StopAudio();
    engine.ShutdownAudioEngine();
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
