// Whole-instrument voices, side by side in one run:
//  - FluidR3_GM's piano (program 0: envelopes, loops, the low-pass filter)
//    played by the engine's voice pool and by FluidSynth on the same notes,
//    FluidSynth with linear interpolation, reverb and chorus off, one core;
//  - the whole-instrument voice beside today's single-sample kernel
//    (NativeSampler) on the same tone, as voices per core at 48000 Hz.
// Both render at 48000 Hz in 256-sample blocks.

#include "BenchSupport.h"
#include "SamplerBlock.h"

#include "loaders/InstrumentFileCache.h"
#include "render/instrument/InstrumentVoicePool.h"
#include "render/sampler/NativeSampler.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <memory>
#include <unistd.h>

namespace
{
// Each benchmark repeats one pattern: start a batch of notes, render 188 blocks, add voices times
// frames to a sum, and silence everything for the next iteration. report turns that sum into
// rates, so kernels that sound different numbers of voices can be compared per voice. The piano
// pair shares the bank file and the notes of keyOf; the tone pair shares a generated wave. The
// programs are built once, in function-local statics, and reused by later runs.
constexpr int deviceRate = 48000;
constexpr int blockSize = 256;
// 188 blocks of 256 are 48128 frames, or 1.003 s.
constexpr int blocksPerIteration = 188; // about one second
const char* const bankPath = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Note n of a chord of many: keys 36..95, velocity 100, channels 0..7.
int keyOf(int n)
{
    // 7 and 60 have no common factor, so 60 notes in a row get 60 different keys: 36, 43, 50 and
    // so on, with n = 9 wrapping to 39. Combined with n % 8 as the channel, a pair of channel and
    // key comes back after 120 notes.
    return 36 + (n * 7) % 60;
}
constexpr int velocity = 100;

// voiceFrames is the sum over all iterations, and the library divides it by the measured time. For
// 48 million voice frames in 0.1 s this gives 480 million a second, 1 / (0.048 / 0.1) = 2.08 ns
// per voice frame, and 1000 / 0.1 = 10000 voices per core.
void report(benchmark::State& state, int64_t voiceFrames, int voicesSounding)
{
    state.counters["voices"] = voicesSounding;
    state.counters["voice_frames_per_s"] =
        benchmark::Counter(static_cast<double>(voiceFrames), benchmark::Counter::kIsRate);
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        static_cast<double>(voiceFrames) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voices_per_core"] =
        benchmark::Counter(static_cast<double>(voiceFrames) / deviceRate, benchmark::Counter::kIsRate);
}

InstrumentProgramPtr pianoProgram()
{
    // The result is kept even when it is null, so a bank that is absent or does not load is tried
    // once and every later caller skips.
    static InstrumentProgramPtr program = []
    {
        InstrumentDescriptionPtr d;
        std::string error;
        if (access(bankPath, R_OK) != 0 || !loadInstrumentPreset(bankPath, 0, 0, d, error))
            return InstrumentProgramPtr();
        return InstrumentProgram::build(d, error);
    }();
    return program;
}

// The engine's voice pool on the piano: notes voices started together and
// held for the iteration; voices counts what sounds (stereo zones give two).
void wholeInstrumentPiano(benchmark::State& state)
{
    const int notes = static_cast<int>(state.range(0));
    InstrumentProgramPtr program = pianoProgram();
    if (!program)
    {
        state.SkipWithError("FluidR3_GM.sf2 is not installed");
        return;
    }
    std::vector<std::unique_ptr<InstrumentVoicePool>> pools;
    // One pool for each 128 notes begun: 128 notes make one pool, 129 would make two. The n / 128
    // below picks the matching pool.
    for (int p = 0; p * 128 < notes; ++p)
        pools.push_back(std::make_unique<InstrumentVoicePool>(program, deviceRate));
    std::vector<float> left(blockSize), right(blockSize);
    int64_t voiceFrames = 0;
    int sounding = 0;
    for (auto _ : state)
    {
        // The pool takes velocity as a fraction, 100 / 127 = 0.79, where FluidSynth takes the 100
        // itself.
        for (int n = 0; n < notes; ++n)
            pools[static_cast<size_t>(n / 128)]->noteOn(n % 8, keyOf(n), velocity / 127.0f, 0);
        // Read before rendering, for the reported voice count. The work is counted again after the
        // last block, so a voice that ended on the way adds nothing to the sum.
        sounding = 0;
        for (auto& pool : pools)
            sounding += pool->getActiveVoiceCount();
        for (int b = 0; b < blocksPerIteration; ++b)
        {
            for (auto& pool : pools)
                pool->renderAdd(left.data(), right.data(), blockSize);
            benchmark::DoNotOptimize(left.data());
        }
        for (auto& pool : pools)
        {
            // Counted before the reset. With 128 voices left, an iteration adds 128 * 256 * 188 =
            // 6160384 voice frames.
            voiceFrames += static_cast<int64_t>(pool->getActiveVoiceCount()) * blockSize * blocksPerIteration;
            pool->reset();
        }
    }
    report(state, voiceFrames, sounding);
}

void fluidSynthPiano(benchmark::State& state)
{
    const int notes = static_cast<int>(state.range(0));
    if (access(bankPath, R_OK) != 0)
    {
        state.SkipWithError("FluidR3_GM.sf2 is not installed");
        return;
    }
    // The settings are filled in before the synth is created, because it reads values such as the
    // polyphony at creation.
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", deviceRate);
    // Room for four voices a note and 64 spare, 576 for 128 notes, so that stereo zones do not
    // make FluidSynth steal voices that are being measured.
    fluid_settings_setint(settings, "synth.polyphony", 4 * notes + 64);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_settings_setint(settings, "synth.verbose", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    const int font = fluid_synth_sfload(synth, bankPath, 1);
    // The note loop uses channels 0 to 7, so each of them needs the piano selected.
    for (int channel = 0; channel < 8; ++channel)
        fluid_synth_program_select(synth, channel, font, 0, 0);
    // Channel -1 applies the method to all channels.
    fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_LINEAR);
    std::vector<float> left(blockSize), right(blockSize);
    int64_t voiceFrames = 0;
    int sounding = 0;
    for (auto _ : state)
    {
        for (int n = 0; n < notes; ++n)
            fluid_synth_noteon(synth, n % 8, keyOf(n), velocity);
        // The first block is rendered outside the loop so that the voice count is read once the
        // notes sound. The loop then starts at 1, which keeps the total at 188.
        fluid_synth_write_float(synth, blockSize, left.data(), 0, 1, right.data(), 0, 1);
        sounding = fluid_synth_get_active_voice_count(synth);
        for (int b = 1; b < blocksPerIteration; ++b)
            fluid_synth_write_float(synth, blockSize, left.data(), 0, 1, right.data(), 0, 1);
        voiceFrames +=
            static_cast<int64_t>(fluid_synth_get_active_voice_count(synth)) * blockSize * blocksPerIteration;
        // The extra block lets the silenced voices finish before the next notes start. It is timed
        // but not added to voiceFrames.
        fluid_synth_all_sounds_off(synth, -1);
        fluid_synth_write_float(synth, blockSize, left.data(), 0, 1, right.data(), 0, 1);
    }
    report(state, voiceFrames, sounding);
    // The synth goes first, since it uses the settings for as long as it lives.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}

// The same looped tone through both kernels: one region with an envelope,
// a loop and the filter on, beside the single-sample sampler.
constexpr size_t toneFrames = 20 * deviceRate;

InstrumentProgramPtr toneProgram()
{
    static InstrumentProgramPtr program = []
    {
        auto sample = std::make_shared<InstrumentSample>();
        // One channel only: the second wave is left empty, while singleSampleTone passes the same
        // wave for both.
        sample->data =
            bench::makeBuffer(bench::makeWave(toneFrames, 42), {}, static_cast<int32_t>(deviceRate));
        sample->sampleRate = deviceRate;
        InstrumentRegion r;
        r.sample = sample;
        // The loop spans frames 1000 to 959000 of 960000, so the region can sound for as long as
        // its note is held.
        r.loopMode = InstrumentLoopMode::Continuous;
        r.loopStart = 1000;
        r.loopEnd = static_cast<double>(toneFrames - 1000);
        // Attack and decay together last 2.005 s, longer than an iteration of about 1 s, so the
        // envelope is still moving in every measured block.
        r.volumeEnvelope.attack = 0.005;
        r.volumeEnvelope.decay = 2.0;
        r.volumeEnvelope.sustain = 0.5;
        r.volumeEnvelope.release = 0.3;
        r.filterType = InstrumentFilterType::LowPass2Pole;
        r.cutoffHz = 6000;
        r.resonanceDb = 3;
        auto d = std::make_shared<InstrumentDescription>();
        d->regions.push_back(r);
        std::string error;
        return InstrumentProgram::build(d, error);
    }();
    return program;
}

void wholeInstrumentTone(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    InstrumentVoicePool pool(toneProgram(), deviceRate);
    std::vector<float> left(blockSize), right(blockSize);
    int64_t voiceFrames = 0;
    for (auto _ : state)
    {
        // v / 64 raises the key by one for each further 64 voices: v = 4 plays key 52 and v = 64
        // plays 53. Up to 256 voices, no two share both channel and key.
        for (int v = 0; v < voices; ++v)
            pool.noteOn(v % 16, keyOf(v) - 12 + v / 64, velocity / 127.0f, 0);
        for (int b = 0; b < blocksPerIteration; ++b)
        {
            pool.renderAdd(left.data(), right.data(), blockSize);
            benchmark::DoNotOptimize(left.data());
        }
        voiceFrames += static_cast<int64_t>(pool.getActiveVoiceCount()) * blockSize * blocksPerIteration;
        pool.reset();
    }
    report(state, voiceFrames, voices);
}

void singleSampleTone(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    NativeSampler sampler;
    SampleBufferPtr buffer =
        bench::makeBuffer(bench::makeWave(toneFrames, 42), bench::makeWave(toneFrames, 42), deviceRate);
    // Installs the buffer on as many tracks as the voices need, rounded up, so the track index in
    // the note loop always has a sample.
    for (int t = 0; t * NativeSampler::voicesPerTrack < voices; ++t)
        sampler.installSample(t, buffer, 60);
    std::vector<float> left(blockSize), right(blockSize);
    float* outputs[2] = {left.data(), right.data()};
    int64_t voiceFrames = 0;
    for (auto _ : state)
    {
        for (int v = 0; v < voices; ++v)
            sampler.noteOn(v / NativeSampler::voicesPerTrack, keyOf(v) - 12 + v / 64, velocity / 127.0f,
                           deviceRate);
        for (int b = 0; b < blocksPerIteration; ++b)
        {
            renderSampler(sampler, outputs, 2, blockSize);
            benchmark::DoNotOptimize(left.data());
        }
        // Counts every voice for the whole iteration, which needs a sample that outlasts it. The
        // highest key, 86, reads about 4.49 * 48128 = 216000 of the 960000 frames.
        voiceFrames += static_cast<int64_t>(voices) * blockSize * blocksPerIteration;
        sampler.allVoicesOff();
    }
    report(state, voiceFrames, voices);
}
} // namespace

// Without the bank the piano runs are reported as skipped, while the tone runs need no file.
BENCHMARK(wholeInstrumentPiano)->ArgName("notes")->Arg(16)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(fluidSynthPiano)->ArgName("notes")->Arg(16)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(wholeInstrumentTone)->ArgName("voices")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(singleSampleTone)->ArgName("voices")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
