#pragma once
// A plug-in that runs in a sandbox process of its own (orvanel-plugin-host),
// seen by the host as any other JUCE plug-in instance: the rack, chains,
// parameters and state code use it unchanged.
//
// Each block crosses through the shared block area (SandboxProtocol.h) with
// one wake-up each way, waited for at most the block's deadline (its length
// in real time; longer in an offline render). A block the sandbox has not
// finished in time is silence, and so is every block until it has; a
// sandbox that died gives silence for ever (the slot may be loaded again).
// Both are reported as events ("pluginLate", "pluginCrashed") by the
// instance's watch thread, never by the audio thread.
//
// Threads: processBlock on the audio thread (no allocation, no lock, the
// futex wake and wait only); everything else on host threads, serialised
// by the control lock, each exchange with the sandbox bounded.

#include "plugins/sandbox/SandboxChannel.h"
#include "plugins/sandbox/SandboxProtocol.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SandboxedPluginInstance final : public juce::AudioPluginInstance
{
public:
    struct Request
    {
        std::string format;     // "vst3" or "lv2"
        std::string identifier; // the VST3 bundle's path or the LV2 URI
        std::string bundle;     // the LV2 plug-in's bundle folder
        double sampleRate = 44100.0;
        int blockSize = 512;
        bool nonRealtime = false;
        int slotId = 0;
        int timeoutMs = 30000; // for the plug-in's creation
    };

    // Starts a sandbox and creates the plug-in there; null with the reason in
    // error when either fails. description is the sandbox's, with the
    // channel counts it settled on.
    static std::unique_ptr<SandboxedPluginInstance>
    create(const Request& request, juce::PluginDescription& description, std::string& error);
    ~SandboxedPluginInstance() override;

    // Any thread.
    bool hasEnded() const noexcept { return ended.load(std::memory_order_acquire); }
    uint64_t lateBlocks() const noexcept { return late.load(std::memory_order_relaxed); }
    int processId() const noexcept { return child; }

    const juce::String getName() const override { return description.name; }
    void fillInPluginDescription(juce::PluginDescription& into) const override { into = description; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioPluginInstance::processBlock;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return midiIn; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& state) override;
    void setStateInformation(const void* data, int size) override;
    void setNonRealtime(bool isNonRealtime) noexcept override;

    // Host thread: a control exchange; false with error set when the sandbox
    // did not answer within timeoutMs or has ended.
    bool exchange(const std::vector<char>& request, std::vector<char>& reply, int timeoutMs,
                  std::string& error, int passed = -1);

    class Parameter;

private:
    SandboxedPluginInstance(const BusesProperties& buses, int processId, int socket, int slotId);
    void watch();
    void markEnded();
    bool mapArea(uint32_t channels, uint32_t samples, std::string& error);
    void unmapArea() noexcept;
    // Host thread: the host's parameter changes no block has carried yet.
    void writePendingChanges(juce::MemoryOutputStream& out);

    juce::PluginDescription description;
    bool midiIn = false;
    int child = -1;
    int pidDescriptor = -1;
    int stopDescriptor = -1;
    int slot = 0;
    std::mutex controlLock;
    SandboxChannel channel;
    std::thread watcher;
    std::atomic<bool> ended{false};
    std::atomic<bool> reaped{false}; // the watch thread has collected the ended process
    std::string endReason;           // watch thread

    // The block area; replaced only while the audio thread does not process
    // this instance (prepare).
    std::atomic<sandbox::BlockHeader*> header{nullptr};
    sandbox::BlockLayout area;
    size_t mappedBytes = 0;
    uint32_t sequence = 0; // audio thread: the last block number sent
    bool awaiting = false; // audio thread: that block is not finished
    bool warmUp = false;   // the next block is the first since the preparation
    double preparedRate = 44100.0;
    std::atomic<bool> offline{false};
    std::atomic<uint64_t> late{0};
    std::vector<Parameter*> parameterList;
};
