/*
 * Runs a plug-in in a child process and presents it to the host as a JUCE instance. Creation
 * spawns the child with one end of a socket pair, builds the parameters from its reply and starts
 * a watch thread. Each preparation makes a new shared memory area and hands it over the socket; a
 * block is then written there, announced by a number and awaited up to a deadline. Host calls
 * share the socket one at a time under the control lock, while parameter changes leave with
 * whichever comes first, a block or a control message that carries them. The watch thread turns
 * late blocks and the child's end into events.
 */
#include "plugins/sandbox/SandboxedPluginInstance.h"

#include "core/JsonText.h"
#include "engine/EngineEvents.h"
#include "plugins/sandbox/PluginSandbox.h"
#include "plugins/sandbox/SandboxFutex.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

extern char** environ;

namespace
{
// How long a sandbox may take to answer a control exchange; one that does
// not answer is ended.
constexpr int controlTimeoutMs = 5000;
// An offline render waits this long for a block before it is silence.
constexpr int64_t offlineDeadlineNs = 2000000000;
// How often the watch thread reports blocks that came late.
constexpr int watchTickMs = 100;

// Copies the payload written so far; no length is put in front here.
std::vector<char> toFrame(const juce::MemoryOutputStream& stream)
{
    const char* data = static_cast<const char*>(stream.getData());
    return std::vector<char>(data, data + stream.getDataSize());
}

// Nanoseconds on a clock that setting the system time does not move, so a deadline taken from it
// keeps its length.
int64_t monotonicNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now); // the vDSO: no system call
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A process sent SIGKILL ends at once; it is collected within a bound all
// the same (waitpid may wait for every child in a host that ignores
// SIGCHLD).
void collectKilled(pid_t pid)
{
    // About two seconds at most: 2000 looks, 1 ms apart. An interrupted call is tried again;
    // another error, such as no such child, means nothing is left to collect.
    int status = 0;
    for (int look = 0; look < 2000; ++look)
    {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Puts a waitpid status into words for error texts and events: a process ended by SIGKILL gives
// "signal 9" with the system's name for it, one that returned 1 gives "exit status 1".
std::string endedText(int status)
{
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    return "ended";
}
} // namespace

// A parameter of the plug-in in the sandbox. The host's value is kept here:
// set by the host thread or (the rack's automation) the audio thread, sent
// with the next block; after each block the plug-in's own value comes back.
class SandboxedPluginInstance::Parameter final : public juce::HostedAudioProcessorParameter
{
public:
    // Reads one parameter's record from the creation reply and leaves the stream at the next one.
    // The fields carry no tags, so these reads must keep the order in which they were written.
    Parameter(SandboxedPluginInstance& owner, int index, juce::MemoryInputStream& in)
        : owner(owner), index(index)
    {
        identifier = in.readString();
        name = in.readString();
        label = in.readString();
        defaultValue = in.readFloat();
        current.store(in.readFloat());
        steps = in.readInt();
        discrete = in.readBool();
        boolean = in.readBool();
        automatable = in.readBool();
    }

    float getValue() const override { return current.load(std::memory_order_relaxed); }
    void setValue(float newValue) override
    {
        // The value goes in before the flag is raised, so whoever takes the flag also sees the
        // value. Several sets before the next block merge: the last one is sent.
        current.store(newValue, std::memory_order_relaxed);
        dirty.store(true, std::memory_order_release);
    }
    float getDefaultValue() const override { return defaultValue; }
    juce::String getName(int maximumLength) const override { return name.substring(0, maximumLength); }
    juce::String getLabel() const override { return label; }
    int getNumSteps() const override { return steps; }
    bool isDiscrete() const override { return discrete; }
    bool isBoolean() const override { return boolean; }
    bool isAutomatable() const override { return automatable; }
    juce::String getParameterID() const override { return identifier; }
    // Asks the plug-in itself for the text, so the caller may wait for the control lock and the
    // sandbox. When the exchange fails, the bare number stands in: 0.5 becomes "0.5000".
    juce::String getText(float value, int maximumLength) const override
    {
        juce::MemoryOutputStream request;
        request.writeString("text");
        request.writeInt(index);
        request.writeFloat(value);
        std::vector<char> reply;
        std::string error;
        if (!owner.exchange(toFrame(request), reply, controlTimeoutMs, error))
            return juce::String(value, 4);
        juce::MemoryInputStream in(reply.data(), reply.size(), false);
        // Success flag and error text come first even in a good reply and must be read past to
        // reach the answer.
        in.readBool();
        in.readString();
        return in.readString().substring(0, maximumLength);
    }
    // The reverse question to getText, over the same exchange; when it fails the parameter's
    // present value is returned, so that the text changes nothing.
    float getValueForText(const juce::String& text) const override
    {
        juce::MemoryOutputStream request;
        request.writeString("valueForText");
        request.writeInt(index);
        request.writeString(text);
        std::vector<char> reply;
        std::string error;
        if (!owner.exchange(toFrame(request), reply, controlTimeoutMs, error))
            return getValue();
        juce::MemoryInputStream in(reply.data(), reply.size(), false);
        in.readBool();
        in.readString();
        return in.readFloat();
    }

    // Audio thread: the host's change, if one waits.
    bool takeChange(float& value) noexcept
    {
        // The flag is cleared before the value is read. A set that lands in between raises it
        // again, so its value may be sent twice but is not lost; reading first could clear the
        // flag of a value not seen.
        if (!dirty.exchange(false, std::memory_order_acq_rel))
            return false;
        value = current.load(std::memory_order_relaxed);
        return true;
    }
    // The plug-in's value, unless the host has set another meanwhile.
    void takePluginValue(float value) noexcept
    {
        // If a block carried 0.3 and the host set 0.7 while it ran, the 0.3 that comes back is
        // dropped and 0.7 goes out with the next block.
        if (!dirty.load(std::memory_order_acquire))
            current.store(value, std::memory_order_relaxed);
    }

private:
    SandboxedPluginInstance& owner;
    const int index;
    juce::String identifier, name, label;
    float defaultValue = 0.0f;
    std::atomic<float> current{0.0f};
    // Up while current holds a host value that no block or control message has taken yet.
    std::atomic<bool> dirty{false};
    int steps = 0x7fffffff;
    bool discrete = false, boolean = false, automatable = true;
};

// Takes over a process already running and its connected socket. The watch thread and its
// descriptors are added by create, once the parameters are in place.
SandboxedPluginInstance::SandboxedPluginInstance(const BusesProperties& buses, int processId, int socket,
                                                 int slotId)
    : juce::AudioPluginInstance(buses), child(processId), slot(slotId), channel(socket)
{
}

std::unique_ptr<SandboxedPluginInstance> SandboxedPluginInstance::create(const Request& request,
                                                                         juce::PluginDescription& description,
                                                                         std::string& error)
{
    // sockets[0] stays with the host and sockets[1] goes to the child. Close-on-exec keeps both
    // from other programs the host starts.
    int sockets[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    {
        error = std::string("The plug-in sandbox could not be started: ") + std::strerror(errno) + ".";
        return nullptr;
    }
    const std::string program = pluginSandbox::hostProgram();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets empty standard streams, so what a plug-in prints does not mix with the host's
    // output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child's end must be on its fixed descriptor before everything above that is closed,
    // since the number it had in the host may be among those.
    posix_spawn_file_actions_adddup2(&actions, sockets[1], sandbox::controlDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, sandbox::controlDescriptor + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A signal mask and ignored signals survive exec. Without this reset the sandbox would start
    // with whatever the host thread had blocked or the host ignores.
    sigset_t noSignals, allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The arguments point into program, which must live until the spawn returns. Which plug-in to
    // load is told over the socket, not here.
    std::vector<char*> args{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(sockets[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0)
    {
        ::close(sockets[0]);
        error = "The plug-in sandbox " + program + " could not be started: " + std::strerror(spawned) + ".";
        return nullptr;
    }

    // The host's copy of the child's end is closed by now; kept open, it would hide the child's
    // death from a read on this socket.
    SandboxChannel starting(sockets[0]);
    // Until the instance exists nothing else ends the process, so each failing path below must
    // call this or have collected the process itself.
    auto abandon = [pid]()
    {
        ::kill(pid, SIGKILL);
        collectKilled(pid);
    };
    juce::MemoryOutputStream ask;
    ask.writeString("create");
    ask.writeString(juce::String::fromUTF8(request.format.c_str()));
    ask.writeString(juce::String::fromUTF8(request.identifier.c_str()));
    ask.writeString(juce::String::fromUTF8(request.bundle.c_str()));
    ask.writeDouble(request.sampleRate);
    ask.writeInt(request.blockSize);
    ask.writeBool(request.nonRealtime);
    std::vector<char> reply;
    std::string failure;
    if (!starting.send(toFrame(ask), controlTimeoutMs, failure) ||
        !starting.receive(reply, request.timeoutMs, failure))
    {
        // The socket closes as the process ends; its status follows shortly.
        int status = 0;
        bool gone = false;
        // Looks for about a second, 100 times 10 ms. After a timeout the process is presumably
        // still busy, so it is not waited for but killed below.
        for (int look = 0; look < 100 && failure != "timeout" && !gone; ++look)
        {
            gone = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A process already collected must not be signalled: its number may belong to another by
        // now.
        if (!gone)
            abandon();
        error = failure == "timeout" ? "The plug-in did not answer within " +
                                           std::to_string(request.timeoutMs) + " ms in its sandbox."
                                     : "The plug-in's sandbox ended while it created the plug-in (" +
                                           (gone ? endedText(status) : failure) + ").";
        return nullptr;
    }
    juce::MemoryInputStream in(reply.data(), reply.size(), false);
    if (!in.readBool())
    {
        error = in.readString().toStdString();
        if (error.empty())
            error = "The plug-in could not be created in its sandbox.";
        abandon();
        return nullptr;
    }
    // The error text, present after success too; the description follows it.
    in.readString();
    const juce::String descriptionXml = in.readString();
    const int inputs = in.readInt();
    const int outputs = in.readInt();
    const bool midi = in.readBool();
    const int latency = in.readInt();
    const int parameterCount = in.readInt();
    // Text that does not parse leaves the caller's description as it was, apart from the channel
    // counts and format name set below.
    if (auto xml = juce::parseXML(descriptionXml))
        description.loadFromXml(*xml);
    description.numInputChannels = inputs;
    description.numOutputChannels = outputs;
    // The host's in-process LV2 handling (instances renewed in this process,
    // its worker thread) is no part of a sandboxed plug-in.
    description.pluginFormatName = "Sandboxed " + description.pluginFormatName;

    // No inputs means no input bus, as for an instrument. The output bus is always made and has at
    // least one channel, so 0 outputs still gives mono; 6 gives six discrete channels.
    BusesProperties buses;
    if (inputs > 0)
        buses = buses.withInput("Input", inputs == 1   ? juce::AudioChannelSet::mono()
                                         : inputs == 2 ? juce::AudioChannelSet::stereo()
                                                       : juce::AudioChannelSet::discreteChannels(inputs));
    buses = buses.withOutput("Output", outputs <= 1   ? juce::AudioChannelSet::mono()
                                       : outputs == 2 ? juce::AudioChannelSet::stereo()
                                                      : juce::AudioChannelSet::discreteChannels(outputs));
    // From here on the instance's destructor ends the process and closes the socket.
    std::unique_ptr<SandboxedPluginInstance> instance(
        new SandboxedPluginInstance(buses, pid, sockets[0], request.slotId));
    (void)starting.release(); // the instance's channel owns the socket now
    instance->description = description;
    instance->midiIn = midi;
    instance->setLatencySamples(latency);
    // The index is the parameter's number in every message and block, so the order must stay that
    // of the reply. A reply that runs out early ends the list. JUCE owns the parameters;
    // parameterList holds plain pointers to them.
    for (int i = 0; i < parameterCount && !in.isExhausted(); ++i)
    {
        auto parameter = std::make_unique<Parameter>(*instance, i, in);
        instance->parameterList.push_back(parameter.get());
        instance->addHostedParameter(std::move(parameter));
    }
    // Gives -1 where the kernel has no such call; watch then asks waitpid at each tick instead.
    // Both descriptors must be set before the thread starts, as it reads them without a lock.
    instance->pidDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    instance->stopDescriptor = ::eventfd(0, EFD_CLOEXEC);
    instance->watcher = std::thread([raw = instance.get()] { raw->watch(); });
    return instance;
}

SandboxedPluginInstance::~SandboxedPluginInstance()
{
    if (stopDescriptor >= 0)
    {
        // Makes the event descriptor readable, which ends the poll in watch without waiting for
        // its tick.
        const uint64_t one = 1;
        (void)::write(stopDescriptor, &one, sizeof one);
    }
    if (watcher.joinable())
        watcher.join();
    // Only after the join is it settled who collects the child: if the watch thread has not, it is
    // killed and collected here. The sandbox is not asked to quit first.
    if (child > 0 && !reaped.load(std::memory_order_acquire))
    {
        ::kill(child, SIGKILL);
        collectKilled(child);
    }
    channel.close();
    if (pidDescriptor >= 0)
        ::close(pidDescriptor);
    if (stopDescriptor >= 0)
        ::close(stopDescriptor);
    unmapArea();
}

void SandboxedPluginInstance::markEnded()
{
    // The flag must be up before the wake, because the woken audio thread checks it before waiting
    // again. One that begins to wait just after the wake is released by its deadline.
    ended.store(true, std::memory_order_release);
    if (sandbox::BlockHeader* block = header.load(std::memory_order_acquire))
        sandboxFutex::wake(block->done); // an audio thread waiting gives up now
}

// Each pass begins when a stop is asked for, the process ends or the tick runs out. Late blocks
// are looked at first, so they are reported even in the pass that ends the thread.
void SandboxedPluginInstance::watch()
{
    uint64_t reported = 0;
    for (;;)
    {
        pollfd entries[2] = {{stopDescriptor, POLLIN, 0}, {pidDescriptor, POLLIN, 0}};
        // Without a process descriptor only the stop entry is polled, and the timeout sets the
        // pace of the waitpid looks.
        const int ready = ::poll(entries, pidDescriptor >= 0 ? 2 : 1, watchTickMs);
        if (ready < 0 && errno != EINTR)
            return;
        const uint64_t lateNow = late.load(std::memory_order_relaxed);
        // One event covers all blocks lost since the last pass and gives the running total: 4
        // reported earlier and 3 more since make a single event with 7.
        if (lateNow != reported)
        {
            reported = lateNow;
            // The in-process event's keys, and how many blocks were lost.
            EngineEvents::instance().post(
                "{\"type\":\"pluginLate\",\"slotId\":" + std::to_string(slot) +
                ",\"reason\":\"The plug-in's sandbox did not answer within the block's time: its sound is "
                "silent.\",\"lateBlocks\":" +
                std::to_string(lateNow) + "}");
        }
        if (ready > 0 && (entries[0].revents & POLLIN) != 0)
            return;
        // The process has ended when its descriptor says so (a host that
        // ignores SIGCHLD has it collected by the system, so waitpid finds
        // nothing), or without a descriptor when waitpid collects it.
        int status = 0;
        bool collected = false;
        bool gone = false;
        if (pidDescriptor >= 0)
        {
            gone = ready > 0 && (entries[1].revents & POLLIN) != 0;
            collected = gone && ::waitpid(child, &status, WNOHANG) == child;
        }
        else
            gone = collected = ::waitpid(child, &status, WNOHANG) == child;
        if (gone)
        {
            // Set before the end is made known: from now on the process number may be used again,
            // and exchange and the destructor check this before they send a signal.
            reaped.store(true, std::memory_order_release);
            endReason = collected ? endedText(status) : std::string("ended");
            markEnded();
            EngineEvents::instance().post("{\"type\":\"pluginCrashed\",\"slotId\":" + std::to_string(slot) +
                                          ",\"reason\":\"The plug-in's sandbox ended (" +
                                          escapeJsonString(endReason) + ").\"}");
            return;
        }
    }
}

// Sends one frame and waits for its answer. On success reply still holds the whole frame, so
// callers read past the flag and error text again. passed is a descriptor to hand over with the
// frame, -1 for none.
bool SandboxedPluginInstance::exchange(const std::vector<char>& request, std::vector<char>& reply,
                                       int timeoutMs, std::string& error, int passed)
{
    // Held from the send to the reply, so that the reply read is the one to this request.
    const std::lock_guard<std::mutex> lock(controlLock);
    if (hasEnded())
    {
        error = "The plug-in's sandbox has ended.";
        return false;
    }
    std::string failure;
    // The time limit applies to the send and to the receive separately, so the call may take
    // nearly twice timeoutMs, besides the wait for the lock.
    if (channel.send(request, timeoutMs, failure, passed) && channel.receive(reply, timeoutMs, failure))
    {
        juce::MemoryInputStream in(reply.data(), reply.size(), false);
        if (in.readBool())
            return true;
        // The sandbox answered but refused; it lives on and the next exchange may succeed.
        error = in.readString().toStdString();
        return false;
    }
    // After a timeout the answer could still arrive and be taken for the reply to the next
    // request, another reason not to go on with this sandbox.
    if (failure == "timeout" && !reaped.load(std::memory_order_acquire))
    {
        // A sandbox that holds a host call is ended: the watch thread
        // reports it and the slot may be loaded again.
        ::kill(child, SIGKILL);
        error = "The plug-in did not answer within " + std::to_string(timeoutMs) + " ms in its sandbox.";
        return false;
    }
    error = "The plug-in's sandbox has ended.";
    return false;
}

void SandboxedPluginInstance::writePendingChanges(juce::MemoryOutputStream& out)
{
    // Gathered first because the count goes ahead of the entries. Changes to parameters 2 and 5
    // are written as 2, then 2 and its value, then 5 and its value. Taking them clears their
    // flags, so no block sends them again.
    std::vector<std::pair<int, float>> pending;
    for (size_t i = 0; i < parameterList.size(); ++i)
    {
        float value = 0.0f;
        if (parameterList[i]->takeChange(value))
            pending.emplace_back(static_cast<int>(i), value);
    }
    out.writeInt(static_cast<int>(pending.size()));
    for (const auto& [index, value] : pending)
    {
        out.writeInt(index);
        out.writeFloat(value);
    }
}

// Builds the new area and has the sandbox accept it before the old one is given up; on failure the
// old area is still mapped and the caller decides what becomes of it.
bool SandboxedPluginInstance::mapArea(uint32_t channels, uint32_t samples, std::string& error)
{
    // With 2 channels, 512 samples and 10 parameters the changes begin at byte 128, the values at
    // 4224, the audio at 4288 and the MIDI at 8384; the total is 73920.
    const sandbox::BlockLayout layout =
        sandbox::layoutFor(channels, samples, static_cast<uint32_t>(parameterList.size()));
    const int memory = ::memfd_create("orvanel-sandbox-block", MFD_CLOEXEC);
    if (memory < 0 || ::ftruncate(memory, static_cast<off_t>(layout.total)) != 0)
    {
        error = std::string("The sandbox's block area could not be made: ") + std::strerror(errno) + ".";
        if (memory >= 0)
            ::close(memory);
        return false;
    }
    void* mapped = ::mmap(nullptr, layout.total, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapped == MAP_FAILED)
    {
        error = std::string("The sandbox's block area could not be mapped: ") + std::strerror(errno) + ".";
        ::close(memory);
        return false;
    }
    // Constructed before the sandbox hears of the area, so both block numbers start at 0, as
    // sequence does below.
    auto* fresh = new (mapped) sandbox::BlockHeader();
    fresh->maxChannels = channels;
    fresh->maxSamples = samples;
    fresh->maxParameters = static_cast<uint32_t>(parameterList.size());
    juce::MemoryOutputStream ask;
    ask.writeString("prepare");
    ask.writeDouble(preparedRate);
    ask.writeInt(static_cast<int>(samples));
    ask.writeBool(offline.load());
    ask.writeInt64(static_cast<juce::int64>(layout.total));
    writePendingChanges(ask);
    std::vector<char> reply;
    // The descriptor is needed only for the hand-over: the mapping keeps the memory alive after it
    // is closed.
    const bool prepared = exchange(toFrame(ask), reply, controlTimeoutMs, error, memory);
    ::close(memory);
    if (!prepared)
    {
        ::munmap(mapped, layout.total);
        return false;
    }
    // Must run before mappedBytes changes, since it unmaps by the old size. The layout and block
    // state below are plain values set after the header, so no block may run during this swap.
    unmapArea();
    header.store(fresh, std::memory_order_release);
    area = layout;
    mappedBytes = layout.total;
    // Matches the new area's done of 0. A block still unfinished in the old area is forgotten with
    // it.
    sequence = 0;
    awaiting = false;
    warmUp = true;
    juce::MemoryInputStream in(reply.data(), reply.size(), false);
    in.readBool();
    in.readString();
    setLatencySamples(in.readInt());
    return true;
}

void SandboxedPluginInstance::unmapArea() noexcept
{
    // The pointer is cleared before the memory goes, so a later look at header finds no area. With
    // nothing mapped this does nothing, and it may be called twice.
    sandbox::BlockHeader* const old = header.exchange(nullptr, std::memory_order_acq_rel);
    if (old != nullptr)
        ::munmap(old, mappedBytes);
    mappedBytes = 0;
}

void SandboxedPluginInstance::prepareToPlay(double sampleRate, int blockSize)
{
    // A rate of zero or less would break the deadline, which divides by it.
    preparedRate = sampleRate > 0.0 ? sampleRate : 44100.0;
    // At least two channels, even for a mono plug-in, so that a stereo buffer fits.
    const int channels = std::max({2, getTotalNumInputChannels(), getTotalNumOutputChannels()});
    std::string error;
    // A sandbox that cannot be prepared plays silence (its blocks find no area).
    if (!mapArea(static_cast<uint32_t>(channels), static_cast<uint32_t>(std::max(blockSize, 1)), error))
        unmapArea();
}

// Tells the sandbox only; the area stays mapped until the next preparation or the destructor. A
// failure is of no consequence to the caller.
void SandboxedPluginInstance::releaseResources()
{
    juce::MemoryOutputStream ask;
    ask.writeString("release");
    std::vector<char> reply;
    std::string error;
    exchange(toFrame(ask), reply, controlTimeoutMs, error);
}

void SandboxedPluginInstance::setNonRealtime(bool isNonRealtime) noexcept
{
    // The longer offline deadline holds from the next block on, before the sandbox itself knows of
    // the mode.
    offline.store(isNonRealtime);
    juce::AudioPluginInstance::setNonRealtime(isNonRealtime);
    // The sandbox takes the mode with its next preparation.
}

bool SandboxedPluginInstance::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    // The sandbox settled the plug-in's layout: that one alone.
    return layouts.getMainInputChannels() == getTotalNumInputChannels() &&
           layouts.getMainOutputChannels() == getTotalNumOutputChannels();
}

void SandboxedPluginInstance::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int samples = buffer.getNumSamples();
    sandbox::BlockHeader* const block = header.load(std::memory_order_acquire);
    // A block longer than the prepared size would run past its channel's row in the area, so it is
    // silenced rather than cut.
    if (hasEnded() || block == nullptr || samples <= 0 || static_cast<uint32_t>(samples) > block->maxSamples)
    {
        buffer.clear();
        return;
    }
    // The block sent last has not finished: the area is still the sandbox's.
    if (awaiting)
    {
        // If block 7 missed its deadline, calls are silent while done is still 6, and their input
        // is dropped. Once done is 7 the area is the host's again and this call sends block 8; the
        // late output of 7 is not played.
        if (block->done.load(std::memory_order_acquire) != sequence)
        {
            late.fetch_add(1, std::memory_order_relaxed);
            buffer.clear();
            return;
        }
        awaiting = false;
    }
    char* const base = reinterpret_cast<char*>(block);
    float* const audio = reinterpret_cast<float*>(base + area.audio);
    // Buffer channels beyond the area's are not sent, and are cleared at the end.
    const int channels = std::min(buffer.getNumChannels(), static_cast<int>(block->maxChannels));
    // Rows lie maxSamples apart however short the block: with 512 prepared, channel 1 starts at
    // float 512 even when 128 samples are sent.
    for (int c = 0; c < channels; ++c)
        std::memcpy(audio + static_cast<size_t>(c) * block->maxSamples, buffer.getReadPointer(c),
                    sizeof(float) * static_cast<size_t>(samples));
    block->numSamples = static_cast<uint32_t>(samples);
    block->numChannels = static_cast<uint32_t>(channels);

    uint8_t* const midiArea = reinterpret_cast<uint8_t*>(base + area.midi);
    uint32_t used = 0;
    for (const juce::MidiMessageMetadata event : midi)
    {
        // Four bytes of position, two of size, then the event: a three-byte note-on takes 9.
        // Entries are packed without padding, hence the memcpy for the numbers too.
        const uint32_t need = 6 + static_cast<uint32_t>(event.numBytes);
        // The size must fit 16 bits and the entry the room left. One that does not is skipped, and
        // a smaller one after it may still go in.
        if (event.numBytes <= 0 || event.numBytes > 0xffff || used + need > sandbox::midiCapacityBytes)
            continue;
        const int32_t position = event.samplePosition;
        const uint16_t size = static_cast<uint16_t>(event.numBytes);
        std::memcpy(midiArea + used, &position, 4);
        std::memcpy(midiArea + used + 4, &size, 2);
        std::memcpy(midiArea + used + 6, event.data, size);
        used += need;
    }
    block->midiBytes = used;

    auto* const changes = reinterpret_cast<sandbox::ParameterChangeEntry*>(base + area.changes);
    uint32_t changeCount = 0;
    // The limit is tested before a change is taken, so those left over keep their flags: of 600
    // changed parameters 512 go now and 88 with the next block.
    for (size_t i = 0; i < parameterList.size() && changeCount < sandbox::maxBlockChanges; ++i)
    {
        float value = 0.0f;
        if (parameterList[i]->takeChange(value))
            changes[changeCount++] = {static_cast<int32_t>(i), value};
    }
    block->changeCount = changeCount;

    // Without a play head or a position, the header keeps what the last block had, or its initial
    // 120 bpm and stopped transport.
    if (juce::AudioPlayHead* playHead = getPlayHead())
        if (const auto position = playHead->getPosition())
        {
            block->timelineSample = position->getTimeInSamples().orFallback(0);
            block->bpm = position->getBpm().orFallback(120.0);
            block->playing = position->getIsPlaying() ? 1 : 0;
        }
    block->sampleRate = preparedRate;

    // The number is stored last, with release order, so that whoever sees it also sees everything
    // written above; the wake must follow the store. Numbers are compared only for equality, so
    // wrapping round to 0 does no harm.
    ++sequence;
    block->request.store(sequence, std::memory_order_release);
    sandboxFutex::wake(block->request);
    // The block after a preparation is the host's warm-up (on its own
    // thread), in which the plug-in may set itself up: it has longer.
    int64_t allowed = static_cast<int64_t>(1.0e9 * samples / preparedRate);
    // 512 samples at 48000 Hz allow 10666666 ns. The first block gets 5 seconds instead, offline
    // or not, and later offline blocks get 2.
    if (warmUp)
        allowed = int64_t{controlTimeoutMs} * 1000000;
    else if (offline.load(std::memory_order_relaxed))
        allowed = offlineDeadlineNs;
    warmUp = false;
    // A fixed end point, so that waits which return early do not lengthen the whole.
    const int64_t deadline = monotonicNs() + allowed;
    for (;;)
    {
        // The value seen here is the one the wait compares with: if the sandbox finishes between
        // this load and the wait, the word differs and the wait returns at once.
        const uint32_t seen = block->done.load(std::memory_order_acquire);
        if (seen == sequence)
            break;
        const int64_t left = deadline - monotonicNs();
        // Also keeps the time passed to the wait above zero; a negative one would mean no limit.
        if (left <= 0 || hasEnded())
        {
            // The sandbox may still be using the area, so the next call must check before it
            // writes there.
            awaiting = true;
            late.fetch_add(1, std::memory_order_relaxed);
            buffer.clear();
            return;
        }
        sandboxFutex::waitWhileEqual(block->done, seen, left);
    }
    // Reached only after done was read with acquire order as this block's number, so the output is
    // complete.
    for (int c = 0; c < channels; ++c)
        std::memcpy(buffer.getWritePointer(c), audio + static_cast<size_t>(c) * block->maxSamples,
                    sizeof(float) * static_cast<size_t>(samples));
    for (int c = channels; c < buffer.getNumChannels(); ++c)
        buffer.clear(c, 0, samples);
    // The array was sized by the parameter count at preparation, hence the second bound.
    const float* values = reinterpret_cast<const float*>(base + area.values);
    for (size_t i = 0; i < parameterList.size() && i < block->maxParameters; ++i)
        parameterList[i]->takePluginValue(values[i]);
}

void SandboxedPluginInstance::getStateInformation(juce::MemoryBlock& state)
{
    juce::MemoryOutputStream ask;
    ask.writeString("getState");
    // Changes not yet sent go along, so a state taken while no block runs can include the host's
    // latest values.
    writePendingChanges(ask);
    std::vector<char> reply;
    std::string error;
    if (!exchange(toFrame(ask), reply, controlTimeoutMs, error))
        return;
    juce::MemoryInputStream in(reply.data(), reply.size(), false);
    in.readBool();
    in.readString();
    const int64_t size = in.readInt64();
    // The size comes from the other process and is checked against the bytes that arrived. If it
    // does not fit, or the exchange failed, state is left as it was.
    if (size > 0 && size <= static_cast<int64_t>(in.getNumBytesRemaining()))
        state.append(static_cast<const char*>(in.getData()) + in.getPosition(), static_cast<size_t>(size));
}

void SandboxedPluginInstance::setStateInformation(const void* data, int size)
{
    if (data == nullptr || size <= 0)
        return;
    juce::MemoryOutputStream ask;
    ask.writeString("setState");
    ask.writeInt64(size);
    ask.write(data, static_cast<size_t>(size));
    std::vector<char> reply;
    std::string error;
    if (!exchange(toFrame(ask), reply, controlTimeoutMs, error))
        return;
    juce::MemoryInputStream in(reply.data(), reply.size(), false);
    in.readBool();
    in.readString();
    // The reply brings the parameters' values, so the host sees them without waiting for a block.
    // A change the host has still to send keeps its own value.
    const int count = in.readInt();
    for (int i = 0; i < count && i < static_cast<int>(parameterList.size()); ++i)
        parameterList[static_cast<size_t>(i)]->takePluginValue(in.readFloat());
}
