// What a block costs on the "Host" driver (the host's thread calls the
// engine's render through RenderAudioBlock's path) against the device path
// (a device's audio thread calls JUCE's AudioDeviceManager, which takes its
// callback lock, measures the load and calls the engine's callback), side by
// side on one engine with the same work: 8 sampler tracks of 8 held voices
// each, 256-frame blocks at 48000 Hz. The device here is one of the
// benchmark's own that renders when asked, so both paths run on this thread
// and only the path differs.

#include "WavFiles.h"

#include "AudioEngineInternals.h"
#include "devices/DeviceController.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// The two benchmarks share one engine, which preparedEngine builds on first use and leaves
// sounding. hostDriverBlock pulls blocks straight through renderHostBlock. devicePathBlock stops
// the engine's audio, hangs the engine's callback on a local AudioDeviceManager that drives
// SteppedDevice, pulls blocks through that device, then undoes the wiring and starts the engine
// again. Both call retrigger before each measured block, so its cost sits in both timings alike.
constexpr int blockFrames = 256;
constexpr double rate = 48000.0;

// A device of the benchmark's own: keeps the callback the device manager
// gives it (the manager's own handler) and renders one block when asked.
class SteppedDevice final : public juce::AudioIODevice
{
public:
    SteppedDevice() : juce::AudioIODevice("Stepped Output", "Stepped") {}
    juce::StringArray getOutputChannelNames() override { return {"Left", "Right"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {rate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {blockFrames}; }
    int getDefaultBufferSize() override { return blockFrames; }
    // The requested channels, rate and size are ignored, since the getters report fixed values.
    // The empty string is JUCE's sign for success.
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        opened = true;
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }
    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        // The callback is prepared before it is stored, so renderBlock cannot reach one that has
        // not yet seen the rate and block size.
        if (newCallback != nullptr)
            newCallback->audioDeviceAboutToStart(this);
        callback = newCallback;
    }
    void stop() override
    {
        // The pointer is cleared before the callback is told, and a second stop finds null and
        // does nothing. So close may call stop whether or not the device was started.
        if (auto* old = callback)
        {
            callback = nullptr;
            old->audioDeviceStopped();
        }
    }
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return blockFrames; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    // A bit mask: 3 sets bits 0 and 1, the two channels renderBlock hands over.
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    // Runs the callback on the caller's thread, with no inputs and an empty context. Without a
    // callback the outputs keep what they held.
    void renderBlock(float* const* outputs) noexcept
    {
        if (callback != nullptr)
            callback->audioDeviceIOCallbackWithContext(nullptr, 0, outputs, 2, blockFrames, {});
    }

    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
};

// Offers one output and no input to the device manager, and remembers the device it made so that
// the benchmark can step it by hand.
class SteppedType final : public juce::AudioIODeviceType
{
public:
    SteppedType() : juce::AudioIODeviceType("Stepped") {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool input) const override
    {
        return input ? juce::StringArray() : juce::StringArray("Stepped Output");
    }
    int getDefaultDeviceIndex(bool input) const override { return input ? -1 : 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool input) const override
    {
        return !input && device != nullptr ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String&) override
    {
        if (output != "Stepped Output")
            return nullptr;
        device = new SteppedDevice();
        return device;
    }
    // Not owned: the manager deletes the device when it closes it, so this must not be used after
    // closeAudioDevice. It stays null until createDevice has been asked for the known name.
    SteppedDevice* device = nullptr;
};

// The samples last 60 s: every 2000 blocks (10.7 s) the voices start again,
// the same in both paths.
void retrigger(AudioEngine& e, long block)
{
    // Callers count from 1, so the first restart falls on block 2000 and not on the first measured
    // one. With root key 60, the highest key, 69, reads the sample 2^(9/12) = 1.68 times as fast
    // and uses up its 60 s in about 35.7 s, well after the restart.
    if (block % 2000 != 0)
        return;
    for (int track = 1; track <= 8; ++track)
        for (int voice = 0; voice < 8; ++voice)
        {
            // Off comes before on with the same track, second argument and key, so the held note
            // is released before its successor starts. The keys run 48, 51 and so on up to 69.
            e.sendMidiNoteOff(track, voice, 48 + voice * 3);
            e.sendMidiNoteOn(track, voice, 48 + voice * 3, 0.6f);
        }
}

// The engine on the Host driver with the work loaded and sounding.
AudioEngine& preparedEngine()
{
    // The initialiser runs once, so later calls and repetitions get the engine as the last user
    // left it. Failures in here are printed and the setup goes on.
    static AudioEngine& engine = []() -> AudioEngine&
    {
        AudioEngine& e = theEngine();
        AudioEngineInternals::devices(e).setDriverType("Host");
        AudioEngineInternals::devices(e).setSampleRate(rate);
        AudioEngineInternals::devices(e).setBufferSize(blockFrames);
        std::vector<int16_t> samples(static_cast<size_t>(rate) * 60);
        // A ramp of about 52 samples that stays inside 16 bits: i = 0 gives -15000, i = 51 gives
        // 14427, and i = 52 wraps to -14996.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(static_cast<int>(i * 577 % 30000) - 15000);
        // The process id keeps two runs at the same time from writing the same file.
        const std::string path =
            std::string(ORVANEL_BENCH_DIR) + "/host-driver-" + std::to_string(getpid()) + ".wav";
        fixtures::writeFileBytes(path, fixtures::wav16(samples, 1, static_cast<uint32_t>(rate)));
        for (int track = 1; track <= 8; ++track)
            if (!e.loadSampleToInstrument(track, path.c_str(), 60))
                std::fprintf(stderr, "load failed: %s\n", e.getLastError());
        if (!e.initAudioEngine())
            std::fprintf(stderr, "Host driver did not open: %s\n", e.getLastError());
        e.setRenderThreads(1);
        if (!e.startAudio())
            std::fprintf(stderr, "start failed: %s\n", e.getLastError());
        // With 8 tracks of 8 voices the printed count is 64 when every note was accepted.
        int queued = 0;
        for (int track = 1; track <= 8; ++track)
            for (int voice = 0; voice < 8; ++voice)
                queued += e.sendMidiNoteOn(track, voice, 48 + voice * 3, 0.6f) ? 1 : 0;
        std::fprintf(stderr, "%d notes queued, driver %s\n", queued,
                     AudioEngineInternals::devices(e).getCurrentDriverType().c_str());
        AudioEngineInternals::transport(e).play();
        // Setting the variable is enough, even to an empty value.
        if (std::getenv("ORVANEL_BENCH_TONE"))
            e.playTestTone(440.0f, 0.5f);
        return e;
    }();
    return engine;
}

void hostDriverBlock(benchmark::State& state)
{
    AudioEngine& e = preparedEngine();
    std::vector<float> left(blockFrames), right(blockFrames);
    float* outputs[2] = {left.data(), right.data()};
    bool rendered = true;
    // The render call stands before "&& rendered", so all 100 blocks are rendered even after a
    // refusal, and a single refusal still leaves the flag false. The queued notes are also taken
    // in here, outside the timing.
    for (int warm = 0; warm < 100; ++warm)
        rendered = e.renderHostBlock(outputs, 2, blockFrames) && rendered;
    if (!rendered)
    {
        state.SkipWithError(e.takeHostBlockRefusal());
        return;
    }
    long block = 0;
    for (auto _ : state)
    {
        retrigger(e, ++block);
        e.renderHostBlock(outputs, 2, blockFrames);
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["blockFrames"] = blockFrames;
    // The highest sample of the last left block, so a silent engine shows as 0 beside its timing.
    state.counters["peak"] = *std::max_element(left.begin(), left.end());
}

void devicePathBlock(benchmark::State& state)
{
    AudioEngine& e = preparedEngine();
    e.stopAudio(); // the Host device lets go of the callback
    // The manager takes ownership below; the raw pointer is kept to reach the device that the type
    // creates.
    auto* type = new SteppedType();
    juce::AudioDeviceManager manager;
    // JUCE fills in the platform's own device types only while its list is empty, so adding this
    // one first keeps them out.
    manager.addAudioDeviceType(std::unique_ptr<juce::AudioIODeviceType>(type));
    manager.setCurrentAudioDeviceType("Stepped", true);
    manager.initialiseWithDefaultDevices(0, 2);
    // The device is already open here, so adding the callback also prepares it for 48000 Hz and
    // 256 frames.
    manager.addAudioCallback(&AudioEngineInternals::callback(e));
    AudioEngineInternals::commands(e).setRendererActive(true);
    std::vector<float> left(blockFrames), right(blockFrames);
    float* outputs[2] = {left.data(), right.data()};
    SteppedDevice* device = type->device;
    if (device == nullptr)
    {
        state.SkipWithError("the stepped device did not open");
        return;
    }
    for (int warm = 0; warm < 100; ++warm)
        device->renderBlock(outputs);
    long block = 0;
    for (auto _ : state)
    {
        retrigger(e, ++block);
        device->renderBlock(outputs);
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["blockFrames"] = blockFrames;
    state.counters["peak"] = *std::max_element(left.begin(), left.end());
    // The engine's callback leaves before the device closes and the local manager is destroyed, as
    // the engine outlives both.
    manager.removeAudioCallback(&AudioEngineInternals::callback(e));
    manager.closeAudioDevice();
    // preparedEngine does not repeat its setup, so the engine has to be running again for
    // whichever run comes next.
    e.startAudio();
}
} // namespace

// The library may enter a function several times while it looks for an iteration count that fills
// 2 s, and again for each repetition. Whatever a benchmark changes on the shared engine must
// therefore be put back before it returns.
BENCHMARK(hostDriverBlock)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Repetitions(3);
BENCHMARK(devicePathBlock)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Repetitions(3);

int main(int argc, char** argv)
{
    // JUCE's message manager has to exist before a device manager is made, and declared first it
    // lasts until the benchmarks are done.
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
