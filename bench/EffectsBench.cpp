// The master reverb and chorus: their cost per 256-sample block, beside
// FluidSynth's own reverb and chorus measured in the same run (its synth
// with no voice, each effect on and off: FluidSynth runs its effects on
// every block, whatever they are fed).

#include "render/effects/MasterEffects.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <cstdint>
#include <random>
#include <vector>

namespace
{
constexpr int blockSize = 256;
constexpr double rate = 48000.0;

std::vector<float> noise(uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.3f, 0.3f);
    std::vector<float> out(blockSize);
    for (float& v : out)
        v = value(random);
    return out;
}

void report(benchmark::State& state)
{
    state.counters["blockSamples"] = blockSize;
    state.SetItemsProcessed(state.iterations() * blockSize);
}

// The reverb alone on a fed send.
void reverbBlock(benchmark::State& state)
{
    FdnReverb reverb;
    reverb.setSampleRate(rate);
    ReverbSettings settings;
    settings.enabled = true;
    reverb.setSettings(settings);
    const std::vector<float> left = noise(1), right = noise(2);
    std::vector<float> outLeft(blockSize), outRight(blockSize);
    for (auto _ : state)
    {
        reverb.process(left.data(), right.data(), outLeft.data(), outRight.data(), blockSize);
        benchmark::DoNotOptimize(outLeft.data());
    }
    report(state);
}

// The chorus alone, FluidSynth's default three voices (or as given).
void chorusBlock(benchmark::State& state)
{
    StereoChorus chorus;
    chorus.setSampleRate(rate);
    ChorusSettings settings;
    settings.enabled = true;
    settings.voices = static_cast<int>(state.range(0));
    chorus.setSettings(settings);
    const std::vector<float> left = noise(3), right = noise(4);
    std::vector<float> outLeft(blockSize), outRight(blockSize);
    for (auto _ : state)
    {
        chorus.process(left.data(), right.data(), outLeft.data(), outRight.data(), blockSize);
        benchmark::DoNotOptimize(outLeft.data());
    }
    report(state);
}

// The master bus's whole part: sends from 16 tracks, both effects, the
// wet sound into the outputs.
void masterEffectsBlock(benchmark::State& state)
{
    MasterEffects effects;
    MasterEffectsSettings settings;
    settings.reverb.enabled = true;
    settings.chorus.enabled = true;
    effects.setSettings(settings);
    std::vector<TrackSend> sends;
    for (int32_t track = 0; track < 16; ++track)
        sends.push_back({track, 0.3f, 0.2f});
    effects.swapTrackSends(sends);
    const std::vector<float> left = noise(5), right = noise(6);
    std::vector<float> outLeft(blockSize), outRight(blockSize);
    float* outputs[2] = {outLeft.data(), outRight.data()};
    for (auto _ : state)
    {
        effects.beginBlock(blockSize, rate);
        for (int32_t track = 0; track < 16; ++track)
            effects.addTrack(track, left.data(), right.data(), blockSize);
        effects.process(outputs, 2, blockSize);
        benchmark::DoNotOptimize(outLeft.data());
    }
    report(state);
}

// FluidSynth 2.3 with no voices: range(0) is 0 (no effect), 1 (reverb),
// 2 (chorus) or 3 (both); the effects' cost is the difference to 0.
void fluidSynthEffects(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    fluid_settings_t* fluidSettings = new_fluid_settings();
    fluid_settings_setnum(fluidSettings, "synth.sample-rate", rate);
    fluid_settings_setint(fluidSettings, "synth.reverb.active", (which & 1) != 0);
    fluid_settings_setint(fluidSettings, "synth.chorus.active", (which & 2) != 0);
    fluid_settings_setint(fluidSettings, "synth.cpu-cores", 1);
    fluid_settings_setint(fluidSettings, "synth.verbose", 0);
    fluid_synth_t* synth = new_fluid_synth(fluidSettings);
    std::vector<float> left(blockSize), right(blockSize);
    for (auto _ : state)
    {
        fluid_synth_write_float(synth, blockSize, left.data(), 0, 1, right.data(), 0, 1);
        benchmark::DoNotOptimize(left.data());
    }
    report(state);
    delete_fluid_synth(synth);
    delete_fluid_settings(fluidSettings);
}
} // namespace

BENCHMARK(reverbBlock);
BENCHMARK(chorusBlock)->Arg(3)->Arg(8);
BENCHMARK(masterEffectsBlock);
BENCHMARK(fluidSynthEffects)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK_MAIN();
