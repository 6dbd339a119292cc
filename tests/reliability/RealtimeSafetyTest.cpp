// Real-time safety of the audio callback in steady state. The engine runs on
// a real device (the virtual device, and JACK when a server runs) with every
// renderer busy: sampler voices from live and scheduled notes, timeline clips,
// the test tone, meters with mixer channels and, when built, the test synth
// plug-in. The engine's own callback is wrapped so that the probe flag is set
// exactly while the engine renders a block; after a warm-up, a counted window
// of blocks must show no allocation, no release, no blocking system call, and
// locks only from the components the design names, each reported as such.

#include "RealtimeProbe.h"

#include "AudioEngineInternals.h"
#include "engine/EngineEvents.h"
#include "loaders/SampleStreamer.h"
#include "render/RenderWorkerPool.h"

#include "SoundFontFixture.h"
#include "WavFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// The locks the design lets the audio thread take, by the function that
// takes them: none. The audio thread owns what it renders and shares only
// atomics and lock-free queues with the host.
const std::vector<std::pair<std::string, std::string>> namedLocks = {};

std::string namedLockOf(const std::string& function)
{
    for (const auto& [prefix, name] : namedLocks)
        if (function.find(prefix) != std::string::npos)
            return name;
    return {};
}

// The render workers count too: each sets the probe flag while it takes the
// jobs of a block.
std::atomic<long> workerTurns{0};
void probeWorker(bool working) noexcept
{
    if (working)
    {
        workerTurns.fetch_add(1, std::memory_order_relaxed);
        rtprobe::enter();
    }
    else
    {
        rtprobe::leave();
    }
}

// The pool's wake-up of the workers and the waits for them (futex calls,
// made for the pool alone by the platform's address wait) are the system
// calls a block may make.
bool isPoolWakeOrWait(const rtprobe::Site& site)
{
    return site.kind == rtprobe::Kind::blocking && site.call == "syscall" &&
           (site.function.find("RenderWorkerPool") != std::string::npos ||
            site.function.rfind("platform::waitWhileEqual(", 0) == 0 ||
            site.function.rfind("platform::wakeWaiters(", 0) == 0);
}

// Forwards every device notification to the engine's callback and sets the
// probe flag around each block.
class ProbedCallback final : public juce::AudioIODeviceCallback
{
public:
    explicit ProbedCallback(juce::AudioIODeviceCallback& inner) : engine(inner) {}

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                          float* const* outputs, int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override
    {
        rtprobe::enter();
        engine.audioDeviceIOCallbackWithContext(inputs, numInputChannels, outputs, numOutputChannels,
                                                numSamples, context);
        rtprobe::leave();
        blocks.fetch_add(1, std::memory_order_relaxed);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        engine.audioDeviceAboutToStart(device);
    }
    void audioDeviceStopped() override { engine.audioDeviceStopped(); }
    void audioDeviceError(const juce::String& message) override { engine.audioDeviceError(message); }

    std::atomic<long> blocks{0};

private:
    juce::AudioIODeviceCallback& engine;
};

// A 16-bit PCM WAV of a sawtooth-like pattern.
std::vector<uint8_t> wavBytes(int frames, int channels, uint32_t rate)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<int>(i * 131 % 30000) - 15000);
    return fixtures::wav16(samples, channels, rate);
}

std::string writeTemp(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = "/tmp/orvanel-rt-" + std::to_string(getpid()) + "-" + name;
    fixtures::writeFileBytes(path, bytes);
    return path;
}

void runSteadyState(const char* driver)
{
    AudioEngine& e = theEngine();
    ASSERT_TRUE(AudioEngineInternals::devices(e).setDriverType(driver));
    ASSERT_TRUE(e.initAudioEngine()) << e.getLastError();
    ASSERT_EQ(std::string(AudioEngineInternals::devices(e).getCurrentDriverType()), driver);
    // Tracks render on workers beside the audio thread, whatever the machine.
    e.setRenderThreads(4);
    RenderWorkerPool::setWorkerObserver(&probeWorker);

    // Long samples, so voices sound for the whole window; all of them
    // stream from their files (a short preload keeps the reader busy while
    // the window is counted).
    setSamplePreloadFrames(minSamplePreloadFrames);
    const std::string mono = writeTemp("mono.wav", wavBytes(48000 * 4, 1, 48000));
    const std::string stereo = writeTemp("stereo.wav", wavBytes(44100 * 6, 2, 44100));
    ASSERT_TRUE(e.loadInstrumentToTrack(1, mono.c_str(), 60)) << e.getLastError();
    ASSERT_TRUE(e.loadSampleToInstrument(2, stereo.c_str(), 60)) << e.getLastError();
    ASSERT_TRUE(e.addAudioClip(1, 5, stereo.c_str(), 0, 0, 0)) << e.getLastError();
    ASSERT_TRUE(e.addAudioClip(2, 5, mono.c_str(), 1000, 500, 0)) << e.getLastError();
    // A whole instrument of streamed samples on track 8, whose level, pan,
    // width, cutoff and envelope follow controllers, with an LFO on its pan
    // and pitch (SFZ).
    const auto fileName = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    const std::string controlled =
        " amplitude_oncc20=100 pan_oncc21=50 xfin_locc22=0 xfin_hicc22=100 width_oncc23=-50 "
        "ampeg_release_oncc24=1 ampeg_dynamic=1 note_polyphony=4 amp_velcurve_64=0.7 fil_type=lpf_2p "
        "cutoff=3000 cutoff_oncc25=1200 amplitude_oncc130=100 locc26=0 hicc26=120 lfo01_freq=5 "
        "lfo01_pan=30 lfo01_pitch=20 pan=-20 pan_keytrack=1\n";
    const std::string regions = "<control> set_cc20=100 set_cc22=100\n<region> sample=" + fileName(mono) +
                                " hikey=59" + controlled + "<region> sample=" + fileName(stereo) +
                                " lokey=60" + controlled;
    const std::string sfz = writeTemp("streamed.sfz", std::vector<uint8_t>(regions.begin(), regions.end()));
    ASSERT_TRUE(e.loadInstrumentPresetToTrack(8, sfz.c_str(), 0, 0)) << e.getLastError();
    // A SoundFont preset whose held notes follow live modulators (the
    // default ones, and controller, pressure and pitch-wheel sources on
    // pitch, cutoff, pan and attenuation) on track 21.
    {
        SoundFontFixture bank;
        SoundFontFixture::Sample sample;
        sample.name = "loop";
        for (int i = 0; i < 48000; ++i)
            sample.points.push_back(static_cast<int16_t>((i * 131 % 30000) - 15000));
        sample.loopStart = 100;
        sample.loopEnd = 47900;
        bank.samples = {sample};
        bank.instruments = {{"held",
                             {{SoundFontFixture::gen(54, 1), SoundFontFixture::gen(9, 120),
                               SoundFontFixture::gen(8, 9000), SoundFontFixture::gen(53, 0)}}}};
        bank.instrumentModulators = {{{{0x00CA, 8, 2400, 0, 0},
                                       {0x000A, 52, 50, 0, 0},
                                       {0x0295, 17, 300, 0x000D, 0},
                                       {0x020E, 48, 100, 0, 2},
                                       {0x0581, 9, 100, 0, 0}}}};
        bank.presets = {{"Held", 0, 0, {{SoundFontFixture::gen(41, 0)}}}};
        const std::vector<uint8_t> bytes = bank.build();
        const std::string sf2 = writeTemp("held.sf2", bytes);
        ASSERT_TRUE(e.loadInstrumentPresetToTrack(21, sf2.c_str(), 0, 0)) << e.getLastError();
    }
    for (int channel = 0; channel < 6; ++channel)
        AudioEngineInternals::mixer(e).setChannel(channel, 0.8f, -0.25f, channel % 2 == 0, false);
    bool withPlugin = false;
#ifdef ORVANEL_TEST_SYNTH
    if (access(ORVANEL_TEST_SYNTH, F_OK) == 0)
    {
        ASSERT_TRUE(e.loadVst3(1, ORVANEL_TEST_SYNTH, 3)) << e.getLastError();
        withPlugin = true;
    }
#endif
    // A real LV2 instrument (a drum sampler) beside it, and an LV2 effect.
    const char* const drums = "http://gareus.org/oss/lv2/avldrums#BlackPearl";
    // Not under the sanitizers, which see Debian's uninstrumented plug-in
    // code (its own threads and allocations) as they see DPF's and Mesa's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool withLv2 = false;
#else
    const bool withLv2 = access("/usr/lib/lv2/avldrums.lv2", F_OK) == 0;
#endif
    if (withLv2)
    {
        ASSERT_TRUE(e.loadLv2(3, drums, 7)) << e.getLastError();
        if (access("/usr/lib/lv2/balance.lv2", F_OK) == 0)
        {
            ASSERT_TRUE(e.loadLv2Effect(4, "http://gareus.org/oss/lv2/balance", 7, 0)) << e.getLastError();
        }
    }
    // Insert chains on several tracks (sampler tracks and the plug-in's),
    // and on the master bus.
    bool withEffects = false;
#ifdef ORVANEL_TEST_GAIN
    if (access(ORVANEL_TEST_GAIN, F_OK) == 0)
    {
        ASSERT_TRUE(e.loadVst3Effect(10, ORVANEL_TEST_GAIN, 1, 0)) << e.getLastError();
        ASSERT_TRUE(e.loadVst3Effect(11, ORVANEL_TEST_GAIN, 1, 1)) << e.getLastError();
        ASSERT_TRUE(e.loadVst3Effect(12, ORVANEL_TEST_GAIN, 2, 0)) << e.getLastError();
        ASSERT_TRUE(e.loadVst3Effect(13, ORVANEL_TEST_GAIN, 3, 0)) << e.getLastError();
        ASSERT_TRUE(e.loadMasterVst3Effect(14, ORVANEL_TEST_GAIN, 0)) << e.getLastError();
        if (access("/usr/lib/vst3/ZamComp.vst3", F_OK) == 0)
        {
            ASSERT_TRUE(e.loadVst3Effect(15, "/usr/lib/vst3/ZamComp.vst3", 2, 1)) << e.getLastError();
        }
        for (int i = 0; i < 2000; ++i)
            e.scheduleVst3ParameterSamples(10 + i % 5, 0, 0.3f + 0.0002f * static_cast<float>(i),
                                           1500 + i * 173);
        withEffects = true;
    }
#endif
    // The master reverb and chorus, fed by track sends and by the whole
    // instrument's channels (CC 91, CC 93).
    ASSERT_TRUE(e.setMasterEffectsJson("{\"reverb\":{\"enabled\":true},\"chorus\":{\"enabled\":true}}"))
        << e.getLastError();
    ASSERT_TRUE(e.setTrackSends(1, 0.3f, 0.2f)) << e.getLastError();
    ASSERT_TRUE(e.setTrackSends(2, 0.1f, 0.0f)) << e.getLastError();
    for (int channel = 0; channel < 16; ++channel)
    {
        ASSERT_TRUE(e.scheduleMidiMessageSamples(8, 0xB0 | channel, 91, 40 + channel, 0));
        ASSERT_TRUE(e.scheduleMidiMessageSamples(8, 0xB0 | channel, 93, channel * 8, 0));
    }
#ifdef ORVANEL_TEST_LATENCY_LV2
    // An LV2 effect whose latency follows its automated gain: each change
    // reaches the engine on the audio thread, which posts its event there.
    ASSERT_TRUE(e.scanLv2Plugins(ORVANEL_TEST_LATENCY_LV2)) << e.getLastError();
    ASSERT_TRUE(e.loadLv2Effect(17, "urn:orvanel:test:latency", 4, 0)) << e.getLastError();
    for (int i = 0; i < 200; ++i)
        e.scheduleVst3ParameterSamples(17, 0, i % 2 == 0 ? 0.25f : 0.75f, 3000 + i * 4000);
#endif
    // Notes every few hundred samples over the whole run, on all tracks.
    for (int i = 0; i < 2000; ++i)
        e.scheduleMidiNoteSamples(1 + i % 3, i % 16, 40 + i % 40, 0.6f, 2000 + i * 311, 900 + i % 5000);
    for (int i = 0; i < 400; ++i)
        e.scheduleMidiNoteSamples(8, 0, 40 + i % 40, 0.6f, 1000 + i * 1200, 20000 + i % 7 * 9000);
    // A whole instrument holding far more voices than one part: its voices
    // render in parts on the workers.
    ASSERT_TRUE(e.loadInstrumentPresetToTrack(9, sfz.c_str(), 0, 0)) << e.getLastError();
    for (int i = 0; i < 160; ++i)
        e.scheduleMidiNoteSamples(9, i % 16, 30 + i % 60, 0.5f, 500 + i * 7, 400000);
    // A dense controller stream on the timeline: a pitch-bend sweep and
    // volume, expression and pan changes on all 16 channels, one message
    // every 8 samples, on the two sampler tracks. (Not on the plug-in's
    // track: JUCE's VST3 hosting turns controllers into parameter changes
    // through the plug-in's MIDI mapping, which notify the parameter's
    // listeners on the audio thread and may wait there for the message
    // manager's thread-id mutex.)
    for (int i = 0; i < 60000; ++i)
    {
        const int channel = i % 16;
        const int value = (i * 97) % 16384;
        const int status = i % 4 == 0 ? 0xB0 : 0xE0;
        const int data1 = status == 0xE0 ? value & 0x7F : (i / 4) % 3 == 0 ? 7 : (i / 4) % 3 == 1 ? 11 : 10;
        const int data2 = status == 0xE0 ? value >> 7 : (i * 13) % 128;
        ASSERT_TRUE(e.scheduleMidiMessageSamples(1 + i % 2, status | channel, data1, data2, 1000 + i * 8));
    }
    // Held SoundFont notes on track 21, and the controllers, pressures,
    // bends, NRPNs and RPNs their modulators follow, every 16 samples.
    for (int i = 0; i < 40; ++i)
        e.scheduleMidiNoteSamples(21, i % 4, 40 + i, 0.7f, 500 + i * 1000, 400000);
    for (int i = 0; i < 30000; ++i)
    {
        static const int sources[][3] = {{0xB0, 1, -1},  {0xB0, 74, -1}, {0xD0, -1, 0},   {0xA0, 45, -1},
                                         {0xE0, -1, -1}, {0xB0, 21, -1}, {0xB0, 99, 120}, {0xB0, 98, 8},
                                         {0xB0, 6, -1},  {0xB0, 101, 0}, {0xB0, 100, 1},  {0xB0, 38, -1},
                                         {0xB0, 84, -1}, {0xB0, 5, -1},  {0xB0, 65, -1},  {0xB0, 10, -1}};
        const int* m = sources[i % 16];
        const int value = (i * 53) % 128;
        const int data1 = m[1] < 0 ? value : m[1];
        const int data2 = m[2] < 0 ? (i * 29) % 128 : m[2];
        ASSERT_TRUE(e.scheduleMidiMessageSamples(21, m[0] | (i / 16) % 4, data1, data2, 1000 + i * 16));
    }
    // Controllers and polyphonic aftertouch the SFZ instrument follows.
    for (int i = 0; i < 20000; ++i)
    {
        const bool pressure = i % 5 == 0;
        ASSERT_TRUE(e.scheduleMidiMessageSamples(
            8, pressure ? 0xA0 : 0xB0, pressure ? 40 + i % 40 : 20 + i % 7, (i * 29) % 128, 1000 + i * 24));
    }
    // A MIDI clip the host builds note by note while it plays.
    ASSERT_TRUE(e.addMidiClip(20, 1, 0, 0));
    // Two tracks record their device inputs (silence where the device has
    // none) while the transport plays, one of them monitored.
    const std::string takeOne = writeTemp("take1.wav", {});
    const std::string takeTwo = writeTemp("take2.wav", {});
    ASSERT_TRUE(e.armTrackRecording(1, 0, takeOne.c_str())) << e.getLastError();
    ASSERT_TRUE(e.armTrackRecording(9, 1, takeTwo.c_str())) << e.getLastError();
    ASSERT_TRUE(e.setTrackInputMonitoring(9, true)) << e.getLastError();
    AudioEngineInternals::transport(e).play();
    e.playTestTone(330.0f, 0.05f);

    ProbedCallback probed(AudioEngineInternals::callback(e));
    AudioEngineInternals::commands(e).setRendererActive(true);
    ASSERT_TRUE(AudioEngineInternals::devices(e).start(&probed));

    // Warm-up: first blocks may still size what they keep.
    auto sendNotes = [&](double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int n = 0;
        while (std::chrono::steady_clock::now() < end)
        {
            e.sendMidiNoteOn(1 + n % 3, n % 16, 50 + n % 30, 0.7f);
            e.sendMidiNoteOff(1 + (n + 7) % 3, (n + 7) % 16, 50 + (n + 7) % 30);
            // Live channel messages of every kind on the sampler tracks:
            // pedals, bends, controllers, program changes, pressure, the
            // reset messages.
            static const int controllers[] = {64,  66, 67, 1, 7,  10,  11,  101,
                                              100, 6,  38, 0, 32, 120, 121, 123};
            const int channel = n % 16;
            e.sendMidiMessage(1 + n % 2, 0xB0 | channel, controllers[n % 16], (n * 37) % 128);
            e.sendMidiMessage(1 + n % 2, 0xE0 | channel, n % 128, (n * 5) % 128);
            e.sendMidiMessage(1 + n % 2, 0xC0 | channel, n % 128, 0);
            e.sendMidiMessage(1 + n % 2, 0xD0 | channel, n % 128, 0);
            e.scheduleMidiMessageSamples(1 + n % 2, 0xB0 | channel, 64, n % 2 == 0 ? 127 : 0,
                                         AudioEngineInternals::transport(e).getPositionSamples() + 2048);
            // Host edits meanwhile: settings, loads and unloads of samples and
            // plug-ins, parameters, a burst of scheduled notes, and the
            // meters and status read many times a second.
            if (withLv2)
            {
                e.sendMidiNoteOn(7, 9, 36 + n % 12, 0.8f);
                e.setVst3Parameter(4, 0, 0.01f * static_cast<float>(n % 100));
            }
            e.setTrackVolume(1 + n % 3, 0.5f + 0.01f * static_cast<float>(n % 50));
            if (n % 25 == 0)
            {
                e.setTrackSends(1 + n % 3, 0.01f * static_cast<float>(n % 60), 0.2f);
                e.setMasterEffectsJson(n % 50 == 0
                                           ? "{\"reverb\":{\"roomSize\":0.6},\"chorus\":{\"voices\":5}}"
                                           : "{\"reverb\":{\"roomSize\":0.2},\"chorus\":{\"voices\":3}}");
            }
            e.addMidiClipNote(20, n % 16, 40 + n % 40, 0.5f,
                              AudioEngineInternals::transport(e).getPositionSamples() + 1024 + n % 4096, 700);
            // Now and then a seek back: clips and automation replay, chased.
            if (n % 150 == 149)
                e.setTimelinePositionSamples(
                    std::max<int64_t>(0, AudioEngineInternals::transport(e).getPositionSamples() - 24000));
            AudioEngineInternals::mixer(e).setChannel(n % 6, 0.8f, -0.25f, n % 2 == 0, false);
            e.setAudioClipGain(1, 0.9f);
            if (n % 30 == 0)
                e.getRecordingStatusJson();
            e.scheduleMidiNoteSamples(2, 0, 70, 0.5f,
                                      AudioEngineInternals::transport(e).getPositionSamples() + 4096, 512);
            if (n % 40 == 0)
                e.loadInstrumentToTrack(4, n % 80 == 0 ? mono.c_str() : stereo.c_str(), 60);
            if (n % 60 == 0)
                e.addAudioClip(3, 5, mono.c_str(), AudioEngineInternals::transport(e).getPositionSamples(), 0,
                               0);
            if (n == 100)
                for (int i = 0; i < 100000; ++i)
                    e.scheduleMidiNoteSamples(
                        3, i % 16, 40 + i % 40, 0.5f,
                        AudioEngineInternals::transport(e).getPositionSamples() + 48000 + i * 7, 300);
#ifdef ORVANEL_TEST_SYNTH
            if (withPlugin)
            {
                e.setVst3Parameter(1, 0, 0.01f * static_cast<float>(n % 100));
                if (n % 50 == 25)
                    e.loadVst3(2, ORVANEL_TEST_SYNTH, 6);
                if (n % 50 == 45)
                    e.unloadVst3ForTrack(6);
            }
#endif
#ifdef ORVANEL_TEST_GAIN
            if (withEffects)
            {
                e.setVst3Parameter(12, 0, 0.4f + 0.001f * static_cast<float>(n % 100));
                e.scheduleVst3ParameterSamples(
                    13, 0, 0.45f, AudioEngineInternals::transport(e).getPositionSamples() + 2048 + n % 300);
                e.getVst3ParametersJson(14);
                if (n % 50 == 10)
                    e.loadVst3Effect(16, ORVANEL_TEST_GAIN, 6, 0);
                if (n % 50 == 30)
                    e.unloadVst3Slot(16);
                if (n % 50 == 40)
                    e.setVst3StateBase64(11, e.getVst3StateBase64(11));
            }
#endif
            for (int read = 0; read < 3; ++read)
            {
                e.getMixerMetersJson();
                e.getEngineStatusJson();
            }
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return n;
    };
    sendNotes(1.0);
    const long before = probed.blocks.load();
    ASSERT_GT(before, 10) << "the device does not call the callback";

    rtprobe::reset();
    workerTurns.store(0);
    const long start = probed.blocks.load();
    const int notes = sendNotes(2.0);
    const long counted = probed.blocks.load() - start;
    const long allocations = rtprobe::total(rtprobe::Kind::allocation);
    const long releases = rtprobe::total(rtprobe::Kind::release);
    const long blocking = rtprobe::total(rtprobe::Kind::blocking);
    const long locks = rtprobe::total(rtprobe::Kind::lock);
    const long waits = rtprobe::total(rtprobe::Kind::wait);
    AudioEngineInternals::devices(e).stop();
    AudioEngineInternals::commands(e).setRendererActive(false);
    const auto sites = rtprobe::sites();
#ifdef ORVANEL_TEST_LATENCY_LV2
    // The latency changes came out as events.
    std::string polled;
    for (int wait = 0; wait < 200 && polled.find("pluginLatencyChanged") == std::string::npos; ++wait)
    {
        polled += EngineEvents::instance().pollJson();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(polled.find("\"type\":\"pluginLatencyChanged\",\"trackId\":4,\"slotId\":17"), std::string::npos)
        << polled;
#endif

    std::printf("[realtime %s] %ld blocks of %d samples counted (%s%s), %d live note pairs sent meanwhile\n",
                driver, counted, AudioEngineInternals::devices(e).getCurrentBufferSize(),
                withPlugin ? (withLv2 ? "with the test synth and avldrums.lv2" : "with the test synth")
                           : "no plug-in",
                withEffects ? ", insert chains on four tracks and the master bus" : "", notes);
    std::printf("  %zu streamed samples, %llu stream underruns so far\n", sampleStreamer().streamCount(),
                static_cast<unsigned long long>(sampleStreamer().underrunCount()));
    std::printf("  allocations %ld, releases %ld, blocking calls %ld, locks %ld (%.1f a block), waits %ld\n",
                allocations, releases, blocking, locks, counted > 0 ? double(locks) / double(counted) : 0.0,
                waits);
    std::map<std::string, long> lockTotals, waitTotals, frameworkLocks;
    long poolCalls = 0;
    long lazyTls = 0;
    long pluginAllocations = 0;
    long pluginReleases = 0;
    long engineAllocations = 0; // from the sites, as the plug-ins' counts are
    long engineReleases = 0;
    std::map<std::string, long> pluginMemory;
    for (const auto& site : sites)
    {
        const std::string named = namedLockOf(site.function);
        const std::string where = named + " (" + site.function.substr(0, site.function.find('(')) + ")";
        const bool inPlugin =
            site.module.find(".vst3/") != std::string::npos || site.module.find(".lv2/") != std::string::npos;
        const bool inJuce =
            site.function.rfind("juce::", 0) == 0 || site.function.find(" juce::") != std::string::npos;
        if (isPoolWakeOrWait(site))
        {
            poolCalls += site.count;
            continue;
        }
        if ((site.kind == rtprobe::Kind::lock || site.kind == rtprobe::Kind::wait) && !named.empty())
        {
            (site.kind == rtprobe::Kind::lock ? lockTotals : waitTotals)[where] += site.count;
            continue;
        }
        if (site.kind == rtprobe::Kind::allocation && site.function == "tls_get_addr_tail")
        {
            // glibc sets up a loaded module's thread-local storage lazily, on
            // each thread's first touch: a plug-in loaded while audio runs
            // (here one instance after another of the test synth) may do that
            // once on the audio thread. Reported, and counted apart.
            lazyTls += site.count;
            continue;
        }
        if ((site.kind == rtprobe::Kind::allocation || site.kind == rtprobe::Kind::release) && inPlugin)
        {
            // A plug-in's own code that allocates while it processes (JUCE
            // 7.0.5's VST3 plug-in wrapper copies a channel map with a
            // vector in it on every process call of an effect built with
            // it, the test effect among them): the plug-in's design, not
            // the engine's; reported here and counted apart.
            (site.kind == rtprobe::Kind::allocation ? pluginAllocations : pluginReleases) += site.count;
            pluginMemory[std::string(rtprobe::kindName(site.kind)) +
                         " inside the plug-in: " + site.function.substr(0, site.function.find('('))] +=
                site.count;
            continue;
        }
        if ((site.kind == rtprobe::Kind::lock && (inPlugin || inJuce)) ||
            ((site.kind == rtprobe::Kind::wait || site.kind == rtprobe::Kind::blocking) && inPlugin) ||
            (site.kind == rtprobe::Kind::wait && inJuce))
        {
            // Uncontended locks of JUCE's VST3 hosting inside a plug-in call,
            // and the plug-in's own locks (a wait there is between the
            // plug-in's processing and its parameter changes, its own
            // design): reported here; any other wait fails below.
            // A plug-in's own blocking calls (avldrums.lv2's sampler logs
            // with fflush as it plays) are its design too. With tracks on
            // several threads, two plug-ins' process calls may meet at a lock
            // of JUCE's VST3 hosting (its message-thread check): JUCE's design
            // as well, reported.
            frameworkLocks[std::string(inPlugin
                                           ? (site.kind == rtprobe::Kind::wait ? "waited inside the plug-in: "
                                              : site.kind == rtprobe::Kind::blocking
                                                  ? "blocked inside the plug-in: "
                                                  : "inside the plug-in: ")
                                       : site.kind == rtprobe::Kind::wait ? "waited in JUCE's VST3 hosting: "
                                                                          : "JUCE's VST3 hosting: ") +
                           site.function.substr(0, site.function.find('('))] += site.count;
            continue;
        }
        if (site.kind == rtprobe::Kind::allocation)
            engineAllocations += site.count;
        if (site.kind == rtprobe::Kind::release)
            engineReleases += site.count;
        ADD_FAILURE() << rtprobe::kindName(site.kind) << " on a rendering thread: " << site.count << " x "
                      << site.call << " from " << site.function << " in " << site.module;
    }
    for (const auto& [name, count] : lockTotals)
        std::printf("  lock   %-75s %8ld (%.2f a block)\n", name.c_str(), count,
                    double(count) / double(counted));
    for (const auto& [name, count] : frameworkLocks)
        std::printf("  lock   %-75s %8ld\n", name.c_str(), count);
    for (const auto& [name, count] : waitTotals)
        std::printf("  waited %-75s %8ld\n", name.c_str(), count);
    for (const auto& [name, count] : pluginMemory)
        std::printf("  %-82s %8ld\n", name.c_str(), count);
    std::fflush(stdout);

    if (lazyTls > 0)
        std::printf("  thread-local storage set up on first touch: %ld\n", lazyTls);
    std::printf("  render workers: %ld turns, wake-ups and waits of the pool %ld (%.2f a block)\n",
                workerTurns.load(), poolCalls, counted > 0 ? double(poolCalls) / double(counted) : 0.0);
    RenderWorkerPool::setWorkerObserver(nullptr);
    // The workers rendered in the window, under the same probe.
    EXPECT_GT(workerTurns.load(), 0);
    // A block wakes the workers once and each hands back once; the audio
    // thread's waits for them come in slices of a millisecond.
    EXPECT_LE(poolCalls, counted * 12);
    EXPECT_LE(lazyTls, 2);
    EXPECT_GT(counted, 50);
    EXPECT_TRUE(lockTotals.empty());
    EXPECT_TRUE(waitTotals.empty());
    // Counted from the sites, read together after the device stopped: the
    // totals above were read a moment earlier, while plug-ins still ran.
    EXPECT_EQ(engineAllocations, 0) << allocations << " allocations in all, " << pluginAllocations
                                    << " inside plug-ins, " << lazyTls << " thread-local set-ups";
    EXPECT_EQ(engineReleases, 0) << releases << " releases in all, " << pluginReleases << " inside plug-ins";
    // Read from the sites, which are taken after the device stopped (the
    // totals above a moment before): only the plug-ins' own may block.
    long engineBlocking = 0;
    for (const auto& site : sites)
        if (site.kind == rtprobe::Kind::blocking && !isPoolWakeOrWait(site) &&
            site.module.find(".vst3/") == std::string::npos && site.module.find(".lv2/") == std::string::npos)
            engineBlocking += site.count;
    EXPECT_EQ(engineBlocking, 0) << blocking << " blocking calls in all";
    // The takes went on all the while.
    const std::string takes = e.getRecordingStatusJson();
    EXPECT_EQ(takes.find("\"state\":\"failed\""), std::string::npos) << takes;
    EXPECT_NE(takes.find("\"state\":\"recording\""), std::string::npos) << takes;
    e.armTrackRecording(1, -1, nullptr);
    e.armTrackRecording(9, -1, nullptr);
    e.shutdownAudioEngine();
    std::remove(mono.c_str());
    std::remove(stereo.c_str());
    std::remove(takeOne.c_str());
    std::remove(takeTwo.c_str());
}

// The device's blocks while offline renders take the renderer from it and
// give it back, one render after another, with host edits meanwhile: held
// blocks (silence) and the blocks around each hold and release are as
// real-time safe as any other.
void runAroundOfflineRenders()
{
    AudioEngine& e = theEngine();
    ASSERT_TRUE(AudioEngineInternals::devices(e).setDriverType("Virtual"));
    ASSERT_TRUE(e.initAudioEngine()) << e.getLastError();
    const std::string mono = writeTemp("bounce-mono.wav", wavBytes(48000 * 4, 1, 48000));
    const std::string target = writeTemp("bounce-target.wav", {});
    ASSERT_TRUE(e.loadInstrumentToTrack(1, mono.c_str(), 60)) << e.getLastError();
    ASSERT_TRUE(e.addAudioClip(1, 5, mono.c_str(), 0, 0, 0)) << e.getLastError();
    for (int i = 0; i < 500; ++i)
        e.scheduleMidiNoteSamples(1, i % 16, 40 + i % 40, 0.6f, i * 97, 900 + i % 3000);
    AudioEngineInternals::transport(e).play();

    ProbedCallback probed(AudioEngineInternals::callback(e));
    AudioEngineInternals::commands(e).setRendererActive(true);
    ASSERT_TRUE(AudioEngineInternals::devices(e).start(&probed));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    rtprobe::reset();
    workerTurns.store(0);
    const long start = probed.blocks.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int renders = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        ASSERT_TRUE(e.startOfflineRender(target.c_str(), 0, 48000, 48000.0, 16)) << e.getLastError();
        for (int n = 0;
             std::string(e.getOfflineRenderStatusJson()).find("\"rendering\"") != std::string::npos; ++n)
        {
            e.setTrackVolume(1, 0.5f + 0.01f * static_cast<float>(n % 50));
            e.scheduleMidiNoteSamples(1, 0, 70, 0.5f,
                                      AudioEngineInternals::transport(e).getPositionSamples() + 4096, 512);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++renders;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // live blocks between renders
    }
    const long counted = probed.blocks.load() - start;
    const long allocations = rtprobe::total(rtprobe::Kind::allocation);
    const long releases = rtprobe::total(rtprobe::Kind::release);
    const long blocking = rtprobe::total(rtprobe::Kind::blocking);
    const long locks = rtprobe::total(rtprobe::Kind::lock);
    const long waits = rtprobe::total(rtprobe::Kind::wait);
    AudioEngineInternals::devices(e).stop();
    AudioEngineInternals::commands(e).setRendererActive(false);
    // Heavy blocks wake the render workers: those calls are the design's.
    long poolCalls = 0;
    for (const auto& site : rtprobe::sites())
    {
        if (isPoolWakeOrWait(site))
        {
            poolCalls += site.count;
            continue;
        }
        ADD_FAILURE() << rtprobe::kindName(site.kind) << " on a rendering thread: " << site.count << " x "
                      << site.call << " from " << site.function << " in " << site.module;
    }
    std::printf("[realtime around offline renders] %d renders, %ld device blocks counted\n", renders,
                counted);
    std::printf("  allocations %ld, releases %ld, blocking calls %ld, locks %ld, waits %ld\n", allocations,
                releases, blocking, locks, waits);
    EXPECT_GT(renders, 3);
    EXPECT_GT(counted, 50);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(blocking - poolCalls, 0);
    EXPECT_LE(poolCalls, counted * 12);
    EXPECT_EQ(locks, 0);
    EXPECT_EQ(waits, 0);
    e.shutdownAudioEngine();
    std::remove(mono.c_str());
    std::remove(target.c_str());
}

bool jackServerRuns()
{
    return std::system("jack_lsp >/dev/null 2>&1") == 0;
}
} // namespace

// The probe itself: it must see what it is there to see.
TEST(RealtimeSafety, ProbeSeesAllocationsLocksAndBlockingCalls)
{
    rtprobe::reset();
    std::mutex mutex;
    rtprobe::enter();
    // Called as functions: a new-expression may be optimised away.
    void* block = ::operator new(64);
    ::operator delete(block);
    {
        const std::lock_guard<std::mutex> lock(mutex);
    }
    usleep(0);
    rtprobe::leave();
    ::operator delete(::operator new(64));
    EXPECT_EQ(rtprobe::total(rtprobe::Kind::allocation), 1);
    EXPECT_EQ(rtprobe::total(rtprobe::Kind::release), 1);
    EXPECT_EQ(rtprobe::total(rtprobe::Kind::lock), 1);
    EXPECT_EQ(rtprobe::total(rtprobe::Kind::blocking), 1);
    bool named = false;
    for (const auto& site : rtprobe::sites())
        named = named || site.function.find("ProbeSeesAllocationsLocksAndBlockingCalls") != std::string::npos;
    EXPECT_TRUE(named) << "call sites are not symbolised";
}

TEST(RealtimeSafety, SteadyStateCallbackOnTheVirtualDevice)
{
    runSteadyState("Virtual");
}

TEST(RealtimeSafety, SteadyStateCallbackOnJack)
{
    if (!jackServerRuns())
        GTEST_SKIP() << "no JACK server runs (tools/test-services.sh starts one)";
    runSteadyState("JACK");
}

TEST(RealtimeSafety, DeviceBlocksAroundOfflineRendersOnTheVirtualDevice)
{
    runAroundOfflineRenders();
}
