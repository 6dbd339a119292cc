// How long the host's own calls take while audio runs: the engine loaded as a
// host loads it (dlopen), on the Virtual device, with voices sounding on
// three sampler tracks and notes scheduled ahead. Each call is timed one by
// one, many thousand times; the counters are the median, the 99th and 99.9th
// percentiles and the maximum in microseconds.

#include "EngineLibrary.h"
#include "WavFiles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

EngineLibrary& engine()
{
    static EngineLibrary e{EngineLibrary::Unopened{}};
    static const bool opened = []
    {
        std::string error;
        if (!e.open(ORVANEL_LIBRARY_PATH, error))
        {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        return true;
    }();
    (void)opened;
    return e;
}

// A 4 s mono sine as a 16-bit WAV, so that voices sound all through.
std::string writeSine()
{
    const int rate = 48000, frames = rate * 4;
    std::vector<int16_t> samples(frames);
    for (int i = 0; i < frames; ++i)
        samples[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 220.0 * i / rate));
    const std::string path = std::string(ORVANEL_BENCH_DIR) + "/host-call-sine.wav";
    fixtures::writeFileBytes(path, fixtures::wav16(samples, 1, rate));
    return path;
}

bool startEngine()
{
    static bool started = []
    {
        EngineLibrary& e = engine();
        const std::string sine = writeSine();
        if (!e.SetDriverType("Virtual") || !e.InitAudioEngine() || !e.StartAudio())
            return false;
        for (int t = 0; t < 3; ++t)
            e.LoadInstrumentToTrack(t, sine.c_str(), 60);
        for (int v = 0; v < 60; ++v)
            e.SendMidiNoteOn(v % 3, 0, 40 + v, 0.5f);
        e.PlayTransport();
        return true;
    }();
    return started;
}

template <typename Call> void timeCalls(benchmark::State& state, Call&& call)
{
    if (!startEngine())
    {
        state.SkipWithError("the engine did not start on the Virtual device");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    for (auto _ : state)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto begin = Clock::now();
            call(i);
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q)
    { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
    state.counters["max_us"] = micros.back();
}

void setTrackVolume(benchmark::State& state)
{
    timeCalls(state,
              [](int i) { engine().SetTrackVolume(i % 3, 0.5f + 0.001f * static_cast<float>(i % 100)); });
}

void sendMidiNoteOn(benchmark::State& state)
{
    timeCalls(state,
              [](int i)
              {
                  // Pairs, so the queue never fills.
                  if (i % 2 == 0)
                      engine().SendMidiNoteOn(i % 3, 0, 90 + i % 20, 0.3f);
                  else
                      engine().SendMidiNoteOff(i % 3, 0, 90 + (i - 1) % 20);
              });
}

void scheduleMidiNoteSamples(benchmark::State& state)
{
    timeCalls(state,
              [](int i)
              {
                  const int64_t at = engine().GetTimelinePositionSamples() + 48000 + i;
                  engine().ScheduleMidiNoteSamples(i % 3, 0, 70 + i % 10, 0.4f, at, 2400);
              });
}

// The demo's order: notes go onto the timeline while the device runs and
// the transport stands, far more than one block takes in.
void scheduleMidiNoteSamplesStopped(benchmark::State& state)
{
    if (startEngine())
        engine().StopTransport();
    timeCalls(state,
              [](int i)
              {
                  const int64_t at = engine().GetTimelinePositionSamples() + 48000 + 64 * int64_t(i);
                  engine().ScheduleMidiNoteSamples(i % 3, 0, 70 + i % 10, 0.4f, at, 32);
              });
    if (startEngine())
        engine().PlayTransport();
}

void getMixerMetersJson(benchmark::State& state)
{
    timeCalls(state, [](int) { benchmark::DoNotOptimize(engine().GetMixerMetersJson()); });
}

void getEngineStatusJson(benchmark::State& state)
{
    timeCalls(state, [](int) { benchmark::DoNotOptimize(engine().GetEngineStatusJson()); });
}

BENCHMARK(setTrackVolume)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(sendMidiNoteOn)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(scheduleMidiNoteSamples)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(scheduleMidiNoteSamplesStopped)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(getMixerMetersJson)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(getEngineStatusJson)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (startEngine())
        engine().ShutdownAudioEngine();
    benchmark::Shutdown();
    return 0;
}
