// The sampler and clip kernels: cost per voice-frame (clip-frame) across
// pitch ratios, block sizes and voice counts, with the sample data in the
// caches and far beyond them.

#include "BenchSupport.h"
#include "SamplerBlock.h"

#include "render/AudioClipStore.h"
#include "render/sampler/NativeSampler.h"

#include <cmath>
#include <memory>

namespace
{

using bench::Outputs;

constexpr int32_t sampleRate = 48000;
constexpr int rootKey = 60;
constexpr int voicesPerTrack = NativeSampler::voicesPerTrack;
// Sample data far beyond the caches: 64 MiB of two float channels (twice
// the last-level cache) divided among the tracks, every voice streaming a
// stretch of its own.
constexpr size_t memoryFrames = size_t{1} << 23;
// Sample data in the caches: one 16 Ki-frame sample (128 KiB) that every
// voice reads.
constexpr size_t cacheFrames = size_t{1} << 14;

void setVoiceFrameCounters(benchmark::State& state, double perIteration)
{
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        perIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["voice_frames_per_s"] =
        benchmark::Counter(perIteration, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: data far beyond the caches (1) or inside (0), pitch ratio in
// percent, block size, voices. The note plays at the root key, so the ratio
// comes from the device rate.
//
// In cache the voices sit 64 to a track on one shared sample, all starting
// together. Beyond the caches every track has a sample of its own: with
// fewer than 64 voices each voice has its own track, otherwise the 64 voices
// of a track are spread evenly over its sample by stealing: one note-on per
// track every 1/64 of the sample's length takes over the oldest voice, so
// every voice reads a different stretch of memory and none reaches the end.
struct KernelRig
{
    bool memory = false;
    double ratio = 1.0;
    int block = 0;
    int voices = 0;
    double deviceRate = 48000.0;
    bool spread = false;
    int tracks = 0;
    int voicesOnTrack = 0;
    size_t frames = 0;
    int64_t stealEvery = 0;
    int64_t sinceSteal = 0;
    int64_t blocksPerRound = 0;
    int64_t blocksLeft = 0;
    NativeSampler sampler;
    Outputs out;

    bool sixteenBit = false;

    // A sample of the rig: two float channels, or (sixteenBit) 16-bit mono
    // points as SoundFonts and most WAV files hold them.
    SampleBufferPtr makeSample(size_t length, uint32_t seed) const
    {
        if (sixteenBit)
            return makeInt16Buffer(bench::makeTone16(length, seed), {}, sampleRate);
        return bench::makeBuffer(bench::makeWave(length, seed), bench::makeWave(length, seed + 1),
                                 sampleRate);
    }

    KernelRig(bool memory_, double ratio_, int block_, int voices_, bool sixteenBit_ = false)
        : memory(memory_), ratio(ratio_), block(block_), voices(voices_), out(2, block_),
          sixteenBit(sixteenBit_)
    {
        deviceRate = sampleRate / ratio;
        spread = memory && voices >= voicesPerTrack;
        tracks = memory && !spread ? voices : (voices + voicesPerTrack - 1) / voicesPerTrack;
        voicesOnTrack = voices / tracks;
        // 16-bit mono beyond the caches: four times the frames in the same
        // 64 MiB, so the data stays beyond the last-level cache.
        frames = memory ? memoryFrames * (sixteenBit ? 4 : 1) / static_cast<size_t>(tracks) : cacheFrames;
        SampleBufferPtr shared;
        if (!memory)
            shared = makeSample(frames, 1);
        for (int t = 0; t < tracks; ++t)
        {
            sampler.installSample(t, memory ? makeSample(frames, 2 * t + 1) : shared, rootKey);
            sampler.setTrackPan(t, 0.25f);
            sampler.setTrackVolume(t, 0.8f);
        }
        // Samples between two steals of a spread track: 1/64 of the time the
        // sample lasts, less a margin so that no voice reaches the end.
        stealEvery = static_cast<int64_t>(static_cast<double>(frames) * 0.95 / ratio / voicesPerTrack);
        // Blocks that every voice plays before it would reach its sample's end.
        blocksPerRound =
            static_cast<int64_t>(std::floor(static_cast<double>(frames - 2) / (ratio * block))) - 1;
        if (spread)
        {
            // One whole cycle of steals spreads the voices over the sample.
            startAll();
            for (int64_t done = 0; done < stealEvery * voicesPerTrack; done += block)
            {
                renderSampler(sampler, out.get(), 2, block);
                stealIfDue();
            }
            out.clear();
        }
    }

    bool matches(bool memory_, double ratio_, int block_, int voices_, bool sixteenBit_ = false) const
    {
        return memory == memory_ && ratio == ratio_ && block == block_ && voices == voices_ &&
               sixteenBit == sixteenBit_;
    }

    void startAll()
    {
        sampler.allVoicesOff();
        for (int t = 0; t < tracks; ++t)
            for (int v = 0; v < voicesOnTrack; ++v)
                sampler.noteOn(t, rootKey, 0.5f + v / 256.0f, deviceRate);
    }

    void stealIfDue()
    {
        sinceSteal += block;
        if (sinceSteal < stealEvery)
            return;
        sinceSteal -= stealEvery;
        for (int t = 0; t < tracks; ++t)
            sampler.noteOn(t, rootKey, 0.6f, deviceRate);
    }

    // One block, with the upkeep that keeps every voice sounding.
    void renderBlock()
    {
        if (spread)
            stealIfDue();
        else if (blocksLeft-- <= 0)
        {
            startAll();
            out.clear();
            blocksLeft = blocksPerRound;
        }
        renderSampler(sampler, out.get(), 2, block);
        benchmark::DoNotOptimize(out.data[0].data());
    }
};

// Arguments: data far beyond the caches (1) or inside (0), pitch ratio in
// percent, block size, voices. The note plays at the root key, so the ratio
// comes from the device rate.
//
// In cache the voices sit 64 to a track on one shared sample, all starting
// together. Beyond the caches every track has a sample of its own: with
// fewer than 64 voices each voice has its own track, otherwise the 64 voices
// of a track are spread evenly over its sample by stealing: one note-on per
// track every 1/64 of the sample's length takes over the oldest voice, so
// every voice reads a different stretch of memory and none reaches the end.
// The rig of the last case is kept, so repeated runs of one case (Google
// Benchmark's estimation and repetitions) spread the voices only once.
void samplerKernel(benchmark::State& state)
{
    static std::unique_ptr<KernelRig> rig;
    const bool memory = state.range(0) != 0;
    const double ratio = static_cast<double>(state.range(1)) / 100.0;
    const int block = static_cast<int>(state.range(2));
    const int voices = static_cast<int>(state.range(3));
    if (!rig || !rig->matches(memory, ratio, block, voices))
    {
        rig.reset();
        rig = std::make_unique<KernelRig>(memory, ratio, block, voices);
    }
    for (auto _ : state)
        rig->renderBlock();
    setVoiceFrameCounters(state, static_cast<double>(voices) * block);
    state.SetLabel(memory ? "beyond caches" : "in cache");
}

void samplerKernelArguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"memory", "ratio_pct", "block", "voices"});
    for (int memory : {0, 1})
        for (int ratio : {50, 100, 150, 200})
            for (int block : {64, 128, 256, 512, 1024})
                for (int voices : {1, 16, 64, 256, 1024})
                    b->Args({memory, ratio, block, voices});
}
BENCHMARK(samplerKernel)->Apply(samplerKernelArguments);

// The same on 16-bit mono samples, what a SoundFont or a 16-bit WAV file
// plays: in cache the same frames in a quarter of the bytes, beyond the
// caches the same 64 MiB holding four times the frames.
void samplerKernel16(benchmark::State& state)
{
    static std::unique_ptr<KernelRig> rig;
    const bool memory = state.range(0) != 0;
    const double ratio = static_cast<double>(state.range(1)) / 100.0;
    const int block = static_cast<int>(state.range(2));
    const int voices = static_cast<int>(state.range(3));
    if (!rig || !rig->matches(memory, ratio, block, voices, true))
    {
        rig.reset();
        rig = std::make_unique<KernelRig>(memory, ratio, block, voices, true);
    }
    for (auto _ : state)
        rig->renderBlock();
    setVoiceFrameCounters(state, static_cast<double>(voices) * block);
    state.SetLabel(memory ? "beyond caches, 16-bit mono" : "in cache, 16-bit mono");
}
void samplerKernel16Arguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"memory", "ratio_pct", "block", "voices"});
    for (int memory : {0, 1})
        for (int ratio : {50, 100, 150, 200, 300})
            for (int voices : {64, 1024})
                b->Args({memory, ratio, 256, voices});
}
BENCHMARK(samplerKernel16)->Apply(samplerKernel16Arguments);

// 64 voices of one track at pitches around the root, mono or stereo device,
// held or releasing: the paths besides the stereo held one.
void samplerVariant(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const bool releasing = state.range(1) != 0;
    constexpr int spanLength = 512;
    constexpr int spansPerRound = 8;
    NativeSampler sampler;
    sampler.installSample(1, bench::makeBuffer(bench::makeWave(8192, 1), bench::makeWave(8192, 2), 48000),
                          60);
    sampler.setTrackPan(1, 0.25f);
    sampler.setTrackVolume(1, 0.8f);
    Outputs out(channels, spanLength);
    const double releaseRate = 1.0e6; // a release longer than the round
    for (auto _ : state)
    {
        sampler.allVoicesOff();
        for (int v = 0; v < 64; ++v)
            sampler.noteOn(1, 59 + v % 3, 0.5f + v / 256.0f, 48000.0);
        if (releasing)
            for (int note = 59; note < 62; ++note)
                sampler.noteOff(1, note, releaseRate);
        for (int s = 0; s < spansPerRound; ++s)
            renderSampler(sampler, out.get(), channels, spanLength);
        benchmark::DoNotOptimize(out.data[0].data());
    }
    setVoiceFrameCounters(state, 64.0 * spanLength * spansPerRound);
}
BENCHMARK(samplerVariant)->ArgNames({"channels", "releasing"})->Args({2, 0})->Args({1, 0})->Args({2, 1});

// Arguments: clips, file rate (48000 equals the device's, 44100 does not),
// block size. Every clip has its own 32 Ki-frame file, all overlapping.
void clipRendering(benchmark::State& state)
{
    const int clips = static_cast<int>(state.range(0));
    const int32_t fileRate = static_cast<int32_t>(state.range(1));
    const int block = static_cast<int>(state.range(2));
    constexpr double deviceRate = 48000.0;
    constexpr int64_t frames = 32768;
    AudioClipStore store;
    for (int c = 0; c < clips; ++c)
        store.addClipBuffer(
            c, 0, bench::makeBuffer(bench::makeWave(frames, 3 + c), bench::makeWave(frames, 4 + c), fileRate),
            0, 0, 0);
    // Spans inside the shortest window (a 44100 Hz file at 48000 Hz lasts
    // 35665 device samples, an equal-rate one 32768).
    const int64_t spansPerRound = (frames - 1) / block;
    Outputs out(2, block);
    int64_t span = 0;
    for (auto _ : state)
    {
        store.render(out.get(), 2, block, span * block, deviceRate);
        benchmark::DoNotOptimize(out.data[0].data());
        if (++span == spansPerRound)
        {
            span = 0;
            out.clear();
        }
    }
    state.counters["ns_per_clip_frame"] =
        benchmark::Counter(static_cast<double>(clips) * block,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(fileRate == 48000 ? "equal rates" : "44100 Hz files");
}
void clipArguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"clips", "file_rate", "block"});
    for (int rate : {48000, 44100})
        for (int clips : {1, 4, 16, 64, 256})
            b->Args({clips, rate, 256});
}
BENCHMARK(clipRendering)->Apply(clipArguments);

} // namespace

BENCHMARK_MAIN();
