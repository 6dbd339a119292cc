// orvanel-plugin-host
//
// Runs one plug-in for the engine in a process of its own, so that a plug-in
// that crashes or hangs takes only this process with it. The engine talks to
// it over the control socket on descriptor 3 (create, prepare, state,
// parameter texts; see src/plugins/sandbox/SandboxProtocol.h) and hands it
// each block through the shared block area it passes with "prepare": a
// thread of this process waits on the area's request word, processes the
// block and wakes the engine. Ends when the engine closes the socket (or
// ends itself).

#include "plugins/host/Vst3ClassChoice.h"
#include "plugins/lv2/Lv2Instances.h"
#include "plugins/sandbox/SandboxChannel.h"
#include "plugins/sandbox/SandboxFutex.h"
#include "plugins/sandbox/SandboxProtocol.h"
#include "plugins/scan/PluginPathAlias.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace juce
{
// JUCE's own Linux dispatch step (juce_linux_Messaging.cpp): runs what is
// ready on the message thread's descriptors (posted messages, timers); true
// when something ran. MessageManager offers it only through modal loops.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
// How often the message thread looks at JUCE's queue while no request waits.
constexpr int messageTickMs = 5;

// The playhead the plug-in reads: the engine's, as each block carries it.
class BlockPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        const double rate = sampleRate > 0.0 ? sampleRate : 44100.0;
        info.setTimeInSamples(timelineSample);
        info.setTimeInSeconds(static_cast<double>(timelineSample) / rate);
        info.setBpm(bpm);
        info.setPpqPosition(static_cast<double>(timelineSample) / rate * bpm / 60.0);
        info.setTimeSignature(juce::AudioPlayHead::TimeSignature{});
        info.setIsPlaying(playing);
        return info;
    }
    int64_t timelineSample = 0;
    double bpm = 120.0;
    double sampleRate = 44100.0;
    bool playing = false;
};

struct Sandbox
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::PluginDescription description;
    std::unique_ptr<Lv2Instances> lv2;
    std::string lv2Uri;
    bool prepared = false;     // prepared and not released since
    bool everPrepared = false; // an LV2 instance that has processed is renewed, not prepared again
    // After an LV2 plug-in's renewal, as in the engine's own process: its
    // state goes back in after the first block (the host's warm-up), and in
    // an offline render its worker's jobs are settled then.
    juce::MemoryBlock pendingState;
    bool settlePending = false;
    int blockSize = 512;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> replaced; // LV2 instances renewed
    std::mutex processLock;
    std::atomic<sandbox::BlockHeader*> area{nullptr};
    sandbox::BlockLayout layout;
    std::atomic<uint32_t> handled{0}; // the block thread's last request
    BlockPlayHead playHead;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer;
    std::vector<float*> channels;
};

std::vector<char> frameOf(const juce::MemoryOutputStream& stream)
{
    const char* data = static_cast<const char*>(stream.getData());
    return std::vector<char>(data, data + stream.getDataSize());
}

void replyFailure(SandboxChannel& channel, const juce::String& error)
{
    juce::MemoryOutputStream out;
    out.writeBool(false);
    out.writeString(error);
    std::string ignored;
    channel.send(frameOf(out), -1, ignored);
}

juce::MemoryOutputStream& success(juce::MemoryOutputStream& out)
{
    out.writeBool(true);
    out.writeString({});
    return out;
}

void processOne(Sandbox& s, sandbox::BlockHeader& block)
{
    char* const base = reinterpret_cast<char*>(&block);
    const int samples = static_cast<int>(std::min(block.numSamples, block.maxSamples));
    const int count = static_cast<int>(std::min(block.numChannels, block.maxChannels));
    float* const audio = reinterpret_cast<float*>(base + s.layout.audio);
    const auto& parameters = s.instance->getParameters();
    const auto* changes = reinterpret_cast<const sandbox::ParameterChangeEntry*>(base + s.layout.changes);
    for (uint32_t i = 0; i < std::min(block.changeCount, sandbox::maxBlockChanges); ++i)
        if (changes[i].index >= 0 && changes[i].index < parameters.size())
            parameters.getUnchecked(changes[i].index)->setValue(changes[i].value);
    s.midi.clear();
    const uint8_t* midiArea = reinterpret_cast<const uint8_t*>(base + s.layout.midi);
    for (uint32_t at = 0; at + 6 <= std::min(block.midiBytes, sandbox::midiCapacityBytes);)
    {
        int32_t position = 0;
        uint16_t size = 0;
        std::memcpy(&position, midiArea + at, 4);
        std::memcpy(&size, midiArea + at + 4, 2);
        if (at + 6 + size > sandbox::midiCapacityBytes)
            break;
        s.midi.addEvent(midiArea + at + 6, size, std::clamp(position, 0, std::max(samples - 1, 0)));
        at += 6 + size;
    }
    s.playHead.timelineSample = block.timelineSample;
    s.playHead.bpm = block.bpm;
    s.playHead.sampleRate = block.sampleRate;
    s.playHead.playing = block.playing != 0;
    for (int c = 0; c < count; ++c)
        s.channels[static_cast<size_t>(c)] = audio + static_cast<size_t>(c) * block.maxSamples;
    s.buffer.setDataToReferTo(s.channels.data(), count, samples);
    try
    {
        s.instance->processBlock(s.buffer, s.midi);
    }
    catch (...)
    {
        s.buffer.clear();
    }
    float* values = reinterpret_cast<float*>(base + s.layout.values);
    for (int i = 0; i < parameters.size() && i < static_cast<int>(block.maxParameters); ++i)
        values[i] = parameters.getUnchecked(i)->getValue();
    block.latencySamples.store(s.instance->getLatencySamples(), std::memory_order_relaxed);
}

void afterFirstBlock(Sandbox& s, int size);

// The block thread: one block at a time, as the engine sends them.
void serveBlocks(Sandbox& s)
{
    for (;;)
    {
        sandbox::BlockHeader* block = s.area.load(std::memory_order_acquire);
        if (block == nullptr)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const uint32_t request = block->request.load(std::memory_order_acquire);
        if (request == s.handled.load(std::memory_order_acquire))
        {
            // Bounded, so that a new area given meanwhile is taken up.
            sandboxFutex::waitWhileEqual(block->request, request, 50000000);
            continue;
        }
        {
            const std::lock_guard<std::mutex> lock(s.processLock);
            if (s.area.load(std::memory_order_acquire) != block)
                continue;
            if (s.instance != nullptr && s.prepared)
            {
                processOne(s, *block);
                if (request == 1)
                    afterFirstBlock(s, s.blockSize);
            }
            s.handled.store(request, std::memory_order_release);
        }
        block->done.store(request, std::memory_order_release);
        sandboxFutex::wake(block->done);
    }
}

void writeParameters(juce::MemoryOutputStream& out, juce::AudioPluginInstance& instance)
{
    const auto& parameters = instance.getParameters();
    out.writeInt(parameters.size());
    for (auto* parameter : parameters)
    {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
        out.writeString(hosted != nullptr ? hosted->getParameterID()
                                          : juce::String(parameter->getParameterIndex()));
        out.writeString(parameter->getName(1024));
        out.writeString(parameter->getLabel());
        out.writeFloat(parameter->getDefaultValue());
        out.writeFloat(parameter->getValue());
        out.writeInt(parameter->getNumSteps());
        out.writeBool(parameter->isDiscrete());
        out.writeBool(parameter->isBoolean());
        out.writeBool(parameter->isAutomatable());
    }
}

std::unique_ptr<juce::AudioPluginInstance> createVst3(const std::string& path, double rate, int size,
                                                      juce::PluginDescription& description,
                                                      juce::String& error)
{
    static juce::VST3PluginFormat format;
    static std::vector<std::unique_ptr<PluginPathAlias>> aliases;
    aliases.push_back(std::make_unique<PluginPathAlias>(path, PluginPathAlias::Kind::vst3));
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile(descriptions, juce::String::fromUTF8(aliases.back()->path().c_str()));
    if (descriptions.isEmpty())
    {
        error = "No VST3 plugin description was found for the requested file or package.";
        return nullptr;
    }
    const int chosen = chooseDescription(descriptions);
    if (chosen < 0)
    {
        error = "No compatible VST3 class was found for the requested plugin.";
        return nullptr;
    }
    description = *descriptions.getUnchecked(chosen);
    auto instance = format.createInstanceFromDescription(description, rate, size, error);
    if (instance == nullptr && error.isEmpty())
        error = "JUCE could not create the VST3 plugin instance.";
    return instance;
}

void create(Sandbox& s, SandboxChannel& channel, juce::MemoryInputStream& in)
{
    const std::string format = in.readString().toStdString();
    const std::string identifier = in.readString().toStdString();
    const std::string bundle = in.readString().toStdString();
    const double rate = in.readDouble();
    const int size = in.readInt();
    const bool nonRealtime = in.readBool();
    juce::String error;
    if (format == "vst3")
        s.instance = createVst3(identifier, rate, size, s.description, error);
    else
    {
        s.lv2 = std::make_unique<Lv2Instances>();
        if (!bundle.empty())
            s.lv2->addBundles({bundle});
        std::string failure;
        s.instance = s.lv2->create(identifier, rate, size, s.description, failure);
        error = juce::String::fromUTF8(failure.c_str());
        s.lv2Uri = identifier;
    }
    if (s.instance == nullptr)
    {
        replyFailure(channel, error.isNotEmpty() ? error : juce::String("The plug-in could not be created."));
        return;
    }
    const BusLayoutResult layout = negotiateBusLayout(*s.instance, s.description, rate, size);
    s.instance->setPlayHead(&s.playHead);
    s.instance->setNonRealtime(nonRealtime);
    juce::MemoryOutputStream out;
    success(out);
    out.writeString(s.description.createXml()->toString(juce::XmlElement::TextFormat().singleLine()));
    out.writeInt(layout.inputChannels);
    out.writeInt(layout.outputChannels);
    out.writeBool(s.instance->acceptsMidi());
    out.writeInt(s.instance->getLatencySamples());
    writeParameters(out, *s.instance);
    std::string ignored;
    channel.send(frameOf(out), -1, ignored);
}

// JUCE prepares an LV2 plug-in again by replacing its instance in place
// under work it may still have queued: a prepared one is renewed instead,
// with its state, and the old one kept.
void processSilence(Sandbox& s, int size)
{
    juce::AudioBuffer<float> silence(
        std::max({2, s.instance->getTotalNumInputChannels(), s.instance->getTotalNumOutputChannels()}), size);
    silence.clear();
    juce::MidiBuffer none;
    s.instance->processBlock(silence, none);
}

void renewLv2(Sandbox& s, double rate, int size)
{
    // Parameter values the host set reach the plug-in's state in a block.
    processSilence(s, size);
    juce::MemoryBlock state;
    s.instance->getStateInformation(state);
    juce::PluginDescription description;
    std::string error;
    auto fresh = s.lv2->create(s.lv2Uri, rate, size, description, error);
    if (fresh == nullptr)
        return;
    negotiateBusLayout(*fresh, description, rate, size);
    fresh->setPlayHead(&s.playHead);
    fresh->setNonRealtime(s.instance->isNonRealtime());
    s.instance->releaseResources();
    fresh->prepareToPlay(rate, size);
    s.pendingState = std::move(state);
    s.replaced.push_back(std::move(s.instance));
    s.instance = std::move(fresh);
}

// What an LV2 plug-in asked its worker for as it was prepared (a drum kit
// loaded from disk) is done, and one block has handed it the results, before
// the engine's first block, as the engine does for one in process.
void settleLv2Work(Sandbox& s, int size)
{
    constexpr double waitMs = 3000.0;
    for (int round = 0; round < 2; ++round)
    {
        if (!s.lv2->worker().waitUntilIdle(waitMs))
            return;
        processSilence(s, size);
    }
}

// The block thread, after the first block since a preparation.
void afterFirstBlock(Sandbox& s, int size)
{
    if (s.pendingState.getSize() > 0)
        s.instance->setStateInformation(s.pendingState.getData(), static_cast<int>(s.pendingState.getSize()));
    s.pendingState.reset();
    if (s.settlePending)
        settleLv2Work(s, size);
    s.settlePending = false;
}

// The host's parameter changes that no block has carried yet, which come
// with a preparation or a state read: the plug-in takes them first.
void applyChanges(Sandbox& s, juce::MemoryInputStream& in)
{
    const int count = in.readInt();
    const auto& parameters = s.instance->getParameters();
    for (int i = 0; i < count && !in.isExhausted(); ++i)
    {
        const int index = in.readInt();
        const float value = in.readFloat();
        if (index >= 0 && index < parameters.size())
            parameters.getUnchecked(index)->setValue(value);
    }
}

void prepare(Sandbox& s, SandboxChannel& channel, juce::MemoryInputStream& in, int memory)
{
    const double rate = in.readDouble();
    const int size = in.readInt();
    const bool nonRealtime = in.readBool();
    const auto bytes = static_cast<size_t>(in.readInt64());
    void* mapped =
        memory >= 0 ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0) : MAP_FAILED;
    if (memory >= 0)
        ::close(memory);
    if (mapped == MAP_FAILED || s.instance == nullptr)
    {
        replyFailure(channel, "The sandbox could not map its block area.");
        return;
    }
    auto* block = static_cast<sandbox::BlockHeader*>(mapped);
    {
        const std::lock_guard<std::mutex> lock(s.processLock);
        applyChanges(s, in);
        s.instance->setNonRealtime(nonRealtime);
        const bool renew = s.everPrepared && !s.lv2Uri.empty();
        if (renew)
            renewLv2(s, rate, size);
        else
            s.instance->prepareToPlay(rate, size);
        s.prepared = true;
        s.everPrepared = true;
        s.settlePending = renew && nonRealtime;
        s.blockSize = size;
        s.layout = sandbox::layoutFor(block->maxChannels, block->maxSamples, block->maxParameters);
        s.channels.assign(block->maxChannels, nullptr);
        s.midi.ensureSize(sandbox::midiCapacityBytes * 2);
        // Earlier areas stay mapped: the block thread may still look at one.
        s.handled.store(0, std::memory_order_release);
        s.area.store(block, std::memory_order_release);
    }
    juce::MemoryOutputStream out;
    success(out).writeInt(s.instance->getLatencySamples());
    std::string ignored;
    channel.send(frameOf(out), -1, ignored);
}

void serve(Sandbox& s, SandboxChannel& channel)
{
    std::thread(serveBlocks, std::ref(s)).detach();
    for (;;)
    {
        // This is the message thread: what the plug-in or JUCE's hosting
        // posts to it (a restored LV2 state's port values, timers) runs
        // while no request waits.
        pollfd waiting{channel.socket(), POLLIN, 0};
        if (::poll(&waiting, 1, messageTickMs) == 0)
        {
            while (juce::dispatchNextMessageOnSystemQueue(true))
            {
            }
            continue;
        }
        std::vector<char> frame;
        std::string error;
        int memory = -1;
        if (!channel.receive(frame, -1, error, &memory))
            return; // the engine has gone
        juce::MemoryInputStream in(frame.data(), frame.size(), false);
        const juce::String op = in.readString();
        if (op == "create")
        {
            create(s, channel, in);
            continue;
        }
        if (op == "prepare")
        {
            prepare(s, channel, in, memory);
            continue;
        }
        if (memory >= 0)
            ::close(memory);
        if (s.instance == nullptr)
        {
            replyFailure(channel, "No plug-in was created.");
            continue;
        }
        juce::MemoryOutputStream out;
        const std::lock_guard<std::mutex> lock(s.processLock);
        if (op == "release")
        {
            // An LV2 plug-in is renewed at its next preparation instead.
            if (s.lv2Uri.empty())
                s.instance->releaseResources();
            s.prepared = false;
            success(out);
        }
        else if (op == "getState")
        {
            applyChanges(s, in);
            if (!s.lv2Uri.empty() && s.prepared)
                processSilence(s, s.blockSize); // an LV2 plug-in's state holds what its ports took
            juce::MemoryBlock state;
            s.instance->getStateInformation(state);
            success(out).writeInt64(static_cast<juce::int64>(state.getSize()));
            out.write(state.getData(), state.getSize());
        }
        else if (op == "setState")
        {
            const auto size = in.readInt64();
            if (size > 0 && size <= in.getNumBytesRemaining())
                s.instance->setStateInformation(static_cast<const char*>(in.getData()) + in.getPosition(),
                                                static_cast<int>(size));
            success(out);
            const auto& parameters = s.instance->getParameters();
            out.writeInt(parameters.size());
            for (auto* parameter : parameters)
                out.writeFloat(parameter->getValue());
        }
        else if (op == "text")
        {
            const int index = in.readInt();
            const float value = in.readFloat();
            const auto& parameters = s.instance->getParameters();
            success(out).writeString(index >= 0 && index < parameters.size()
                                         ? parameters.getUnchecked(index)->getText(value, 1024)
                                         : juce::String());
        }
        else if (op == "valueForText")
        {
            const int index = in.readInt();
            const juce::String text = in.readString();
            const auto& parameters = s.instance->getParameters();
            success(out).writeFloat(index >= 0 && index < parameters.size()
                                        ? parameters.getUnchecked(index)->getValueForText(text)
                                        : 0.0f);
        }
        else
        {
            out.writeBool(false);
            out.writeString("Unknown request " + op + ".");
        }
        channel.send(frameOf(out), -1, error);
    }
}
} // namespace

int main()
{
    // Not tied to the engine by a parent-death signal: that follows the
    // thread that started this process, which may end long before the
    // engine. The control socket's end is the engine's end (see serve).
    // JUCE stays up to the end: shutting it down unloads the modules, which
    // is no part of a sandbox's work.
    new juce::ScopedJuceInitialiser_GUI();
    auto* s = new Sandbox();
    SandboxChannel channel(sandbox::controlDescriptor);
    serve(*s, channel);
    (void)channel.release();
    ::_exit(0);
}
