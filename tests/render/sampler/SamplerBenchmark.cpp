// Cost of the sampler and clip kernels per voice-frame (clip-frame), with the
// sample data in cache. Run by hand: build-*/tests/render/sampler/sampler_benchmarks

#include "render/AudioClipStore.h"
#include "render/NativeSampler.h"

#include "SamplerTestSupport.h"

#include <benchmark/benchmark.h>

namespace
{

constexpr int spanLength = 512;
constexpr int spansPerRound = 8;

// 64 voices of one track at pitches around the root, rendered for 4096
// frames each round; the sample is 8192 frames so none of them ends.
void runSampler(benchmark::State& state, int channels, bool releasing)
{
    NativeSampler sampler;
    sampler.installSample(1, makeBuffer(makeWave(8192, 1), makeWave(8192, 2), 48000), 60);
    sampler.setTrackPan(1, 0.25f);
    sampler.setTrackVolume(1, 0.8f);
    Outputs out(channels, spanLength);
    const double deviceRate = releasing ? 1.0e6 : 48000.0; // a release longer than the round
    for (auto _ : state)
    {
        sampler.allVoicesOff();
        for (int v = 0; v < 64; ++v)
            sampler.noteOn(1, 59 + v % 3, 0.5f + v / 256.0f, 48000.0);
        if (releasing)
            for (int note = 59; note < 62; ++note)
                sampler.noteOff(1, note, deviceRate);
        for (int s = 0; s < spansPerRound; ++s)
            sampler.render(out.get(), channels, spanLength);
        benchmark::DoNotOptimize(out.data[0].data());
    }
    state.counters["ns/voice-frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 64 * spanLength * spansPerRound,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void samplerStereoHeld(benchmark::State& state)
{
    runSampler(state, 2, false);
}
void samplerMonoHeld(benchmark::State& state)
{
    runSampler(state, 1, false);
}
void samplerStereoReleasing(benchmark::State& state)
{
    runSampler(state, 2, true);
}

// 16 clips of 8192 frames at 48000 Hz on a 44100 Hz device, overlapping.
void clipsStereo(benchmark::State& state)
{
    AudioClipStore store;
    for (int c = 0; c < 16; ++c)
        store.addClipBuffer(c, 0, makeBuffer(makeWave(8192, 3 + c), makeWave(8192, 4 + c), 48000), 0, 0, 0);
    Outputs out(2, spanLength);
    for (auto _ : state)
    {
        for (int s = 0; s < spansPerRound; ++s)
            store.render(out.get(), 2, spanLength, static_cast<int64_t>(s) * spanLength, 44100.0);
        benchmark::DoNotOptimize(out.data[0].data());
    }
    state.counters["ns/clip-frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 16 * spanLength * spansPerRound,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(samplerStereoHeld);
BENCHMARK(samplerMonoHeld);
BENCHMARK(samplerStereoReleasing);
BENCHMARK(clipsStereo);
BENCHMARK_MAIN();
