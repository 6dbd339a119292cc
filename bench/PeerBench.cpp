// A peer on the same work: FluidSynth and the engine render the same notes
// from the same sample. The sample is one 16-bit mono tone at 48000 Hz,
// written as a WAV file and as a minimal SoundFont 2 bank made from the same
// points; the engine loads the bank through its SF2 reader, FluidSynth through
// its own. Both render at 48000 Hz in 256-sample blocks, FluidSynth with
// linear interpolation, reverb and chorus off, on one core; the engine
// through its BlockRenderer (live queue, sampler, mixer) without a device.
//
// Run with --callgrind=engine or --callgrind=fluidsynth under
// valgrind --tool=callgrind --collect-atstart=no to count the
// instructions of one fixed piece of work instead of timing it.

#include "BenchSupport.h"

#include "loaders/InstrumentLoader.h"
#include "render/BlockRenderer.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/sampler/NativeSampler.h"

#include <fluidsynth.h>
#include <valgrind/callgrind.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

constexpr int deviceRate = 48000;
constexpr int blockSize = 256;
constexpr int rootKey = 60;
constexpr size_t toneFrames = 20 * deviceRate;      // lasts 10 s even an octave up
constexpr int framesPerIteration = 188 * blockSize; // about one second

// The bank the peers load: the 20 s tone of the first workload, or (wide
// ratios) a 10 s or 60 s tone.
int wideSeconds = 0;

std::string soundFontPath()
{
    if (wideSeconds > 0)
        return bench::benchFile(wideSeconds == 10 ? "peer-tone-10s.sf2" : "peer-tone-60s.sf2");
    return bench::benchFile("peer-tone.sf2");
}

bool prepareFiles()
{
    static const bool ready = []
    {
        const std::vector<int16_t> tone = bench::makeTone16(toneFrames, 42);
        return bench::writeSf2(soundFontPath(), tone, deviceRate, rootKey);
    }();
    return ready;
}

bool prepareWideFiles()
{
    static const bool ready = []
    {
        bool ok = true;
        for (int seconds : {10, 60})
        {
            wideSeconds = seconds;
            const std::vector<int16_t> tone =
                bench::makeTone16(static_cast<size_t>(seconds) * deviceRate, 43);
            ok = ok && bench::writeSf2(soundFontPath(), tone, deviceRate, rootKey);
        }
        wideSeconds = 0;
        return ok;
    }();
    return ready;
}

// The notes: voice i plays key 48 + (7 i mod 25), so pitch ratios spread
// from 0.5 to 2 around the root, at velocity 100 of 127. With wide ratios,
// key 28 + (i mod 64): 64 keys from 32 semitones below the root to 31 above
// (ratios 0.16 to 6).
int keyOf(int voice)
{
    if (wideSeconds > 0)
        return rootKey - 32 + voice % 64;
    return 48 + (voice * 7) % 25;
}
constexpr int velocity = 100;

// ---------------------------------------------------------------------------

struct FluidPeer
{
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    int soundFont = -1;
    std::vector<float> left, right;

    explicit FluidPeer(int voices) : left(blockSize), right(blockSize)
    {
        settings = new_fluid_settings();
        fluid_settings_setnum(settings, "synth.sample-rate", deviceRate);
        fluid_settings_setint(settings, "synth.polyphony", voices + 64);
        fluid_settings_setint(settings, "synth.reverb.active", 0);
        fluid_settings_setint(settings, "synth.chorus.active", 0);
        fluid_settings_setint(settings, "synth.cpu-cores", 1);
        fluid_settings_setint(settings, "synth.verbose", 0);
        fluid_settings_setnum(settings, "synth.gain", 0.2);
        synth = new_fluid_synth(settings);
        soundFont = fluid_synth_sfload(synth, soundFontPath().c_str(), 1);
        for (int channel = 0; channel < 16; ++channel)
        {
            // Channel 10 is a drum channel by default; here it plays the tone too.
            fluid_synth_set_channel_type(synth, channel, CHANNEL_TYPE_MELODIC);
            fluid_synth_program_select(synth, channel, soundFont, 0, 0);
        }
        fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_LINEAR);
    }
    ~FluidPeer()
    {
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
    bool ok() const { return synth != nullptr && soundFont >= 0; }

    // Voices are started directly, not through note-on, which would release
    // an earlier voice of the same key and channel.
    void start(int voices)
    {
        for (int v = 0; v < voices; ++v)
        {
            const int channel = v % 16;
            fluid_synth_start(synth, static_cast<unsigned>(v + 1),
                              fluid_synth_get_channel_preset(synth, channel), 0, channel, keyOf(v), velocity);
        }
    }
    void render(int frames)
    {
        for (int done = 0; done < frames; done += blockSize)
            fluid_synth_write_float(synth, blockSize, left.data(), 0, 1, right.data(), 0, 1);
    }
    void stop()
    {
        fluid_synth_all_sounds_off(synth, -1);
        // The voices switched off are handed back by the next rendering.
        render(blockSize);
    }
    int sounding() const { return fluid_synth_get_active_voice_count(synth); }
};

struct EnginePeer
{
    MidiEventQueue queue;
    NativeSampler sampler;
    Mixer mixer;
    BlockRenderer renderer;
    bench::Outputs out{2, blockSize};
    bool loaded = false;

    explicit EnginePeer(int voices)
    {
        LoadedInstrument instrument;
        std::string error;
        loaded = loadInstrumentFile(soundFontPath().c_str(), rootKey, instrument, error) && instrument.sample;
        // 64 voices a track; every track plays the one loaded sample.
        for (int t = 0; loaded && t * NativeSampler::voicesPerTrack < voices; ++t)
            sampler.installSample(t, instrument.sample, instrument.rootKey);
        renderer.setMidiQueue(&queue);
        renderer.setSampler(&sampler);
        renderer.setMixer(&mixer);
        renderer.prepare(deviceRate, blockSize);
    }
    bool ok() const { return loaded; }
    void start(int voices)
    {
        for (int v = 0; v < voices; ++v)
            queue.pushNoteOn(v / NativeSampler::voicesPerTrack, 0, keyOf(v), velocity / 127.0f);
    }
    void render(int frames)
    {
        for (int done = 0; done < frames; done += blockSize)
            renderer.renderBlock(out.get(), 2, blockSize);
    }
    void stop() { sampler.allVoicesOff(); }
    int sounding() const
    {
        int n = 0;
        NativeSampler::TrackState state;
        for (int t = 0; sampler.getTrackState(t, state); ++t)
            for (const auto& v : state.voices)
                n += v.active ? 1 : 0;
        return n;
    }
};

template <class Peer> void renderSameNotes(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    if (!prepareFiles())
    {
        state.SkipWithError("cannot write the sound font");
        return;
    }
    Peer peer(voices);
    if (!peer.ok())
    {
        state.SkipWithError("peer could not load the sound font");
        return;
    }
    int sounding = 0;
    for (auto _ : state)
    {
        peer.start(voices);
        peer.render(framesPerIteration);
        state.PauseTiming();
        sounding = peer.sounding();
        peer.stop();
        state.ResumeTiming();
    }
    const double voiceFrames = static_cast<double>(voices) * framesPerIteration;
    state.counters["voice_frames_per_s"] =
        benchmark::Counter(voiceFrames, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        voiceFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] = benchmark::Counter(
        static_cast<double>(framesPerIteration) / deviceRate, benchmark::Counter::kIsIterationInvariantRate);
    // Voices still sounding at the end of the second: both must hold all.
    state.counters["voices_sounding"] = sounding;
}

void voiceCounts(benchmark::internal::Benchmark* b)
{
    b->ArgName("voices")->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_TEMPLATE(renderSameNotes, FluidPeer)->Apply(voiceCounts);
BENCHMARK_TEMPLATE(renderSameNotes, EnginePeer)->Apply(voiceCounts);

// Wide ratios beyond the caches: one 16-bit mono tone of 10 s (inside the
// last-level cache as 16-bit points) or 60 s (beyond it), voices held on 64
// keys at ratios 0.16 to 6, for one second (even the highest key lasts
// 1.6 s of the short tone). Two voice counts, so that the difference of the
// two removes the fixed costs of a block.
template <class Peer> void renderWideRatios(benchmark::State& state)
{
    wideSeconds = static_cast<int>(state.range(0));
    const int voices = static_cast<int>(state.range(1));
    if (!prepareWideFiles())
    {
        state.SkipWithError("cannot write the sound fonts");
        return;
    }
    wideSeconds = static_cast<int>(state.range(0));
    {
        Peer peer(voices);
        if (!peer.ok())
        {
            state.SkipWithError("peer could not load the sound font");
            wideSeconds = 0;
            return;
        }
        int sounding = 0;
        for (auto _ : state)
        {
            peer.start(voices);
            peer.render(framesPerIteration);
            state.PauseTiming();
            sounding = peer.sounding();
            peer.stop();
            state.ResumeTiming();
        }
        const double voiceFrames = static_cast<double>(voices) * framesPerIteration;
        state.counters["ns_per_voice_frame"] = benchmark::Counter(
            voiceFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        state.counters["voices_sounding"] = sounding;
    }
    wideSeconds = 0;
}
void wideArguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"seconds", "voices"});
    for (int seconds : {10, 60})
        for (int voices : {480, 960})
            b->Args({seconds, voices});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_TEMPLATE(renderWideRatios, FluidPeer)->Apply(wideArguments);
BENCHMARK_TEMPLATE(renderWideRatios, EnginePeer)->Apply(wideArguments);

// One fixed piece of work with only its rendering counted by callgrind.
template <class Peer> int countInstructions(int voices, int frames)
{
    if (!prepareFiles())
        return 1;
    Peer peer(voices);
    if (!peer.ok())
        return 1;
    peer.start(voices);
    peer.render(blockSize); // the notes start; not counted
    CALLGRIND_TOGGLE_COLLECT;
    peer.render(frames);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("voices %d frames %d sounding %d\n", voices, frames, peer.sounding());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // 256 voices for a quarter of a second: the same work for both peers.
    constexpr int countedVoices = 256;
    constexpr int countedFrames = 48 * blockSize;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--callgrind=engine") == 0)
            return countInstructions<EnginePeer>(countedVoices, countedFrames);
        if (std::strcmp(argv[i], "--callgrind=fluidsynth") == 0)
            return countInstructions<FluidPeer>(countedVoices, countedFrames);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
