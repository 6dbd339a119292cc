#include "vst3/OrvanelVST3Host.h"

#include "devices/ForkedChild.h"
#include "engine/JsonText.h"
#include "loaders/LoadDetail.h"
#include "render/DelayLine.h"
#include "render/MidiEventQueue.h"
#include "render/ParameterTimeline.h"
#include "render/RenderCommandQueue.h"
#include "vst3/Lv2Instances.h"
#include "vst3/Lv2PluginUri.h"
#include "vst3/MessageThreadTurn.h"
#include "vst3/PluginCallBound.h"
#include "vst3/PluginCatalogue.h"
#include "vst3/PluginParameterFacts.h"
#include "vst3/PluginPathAlias.h"
#include "vst3/PluginScanner.h"
#include "vst3/Vst3ClassChoice.h"
#include "vst3/Vst3Paths.h"
#include "vst3/X11ConnectionWatch.h"
#include "vst3/X11DisplayProbe.h"
#include "vst3/X11ErrorTrap.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace juce
{
// JUCE's own Linux dispatch step (juce_linux_Messaging.cpp): runs what is
// ready on the message thread's file descriptors (X events, posted messages,
// timers). True when something was dispatched. MessageManager only offers it
// through runDispatchLoopUntil, which needs modal loops enabled.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

// The desktop window that holds a plug-in's editor. The close button only
// hides it; the window stays with its plug-in until the plug-in goes.
class OrvanelVST3Host::PluginEditorWindow : public juce::DocumentWindow
{
public:
    explicit PluginEditorWindow(const juce::String& title)
        : DocumentWindow(title, juce::Colours::black,
                         juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
    {
    }

    void closeButtonPressed() override { setVisible(false); }
};

namespace
{
// The least time the editor loop gives the X server to answer its ping.
constexpr std::chrono::milliseconds answerMoment{250};

// Editor windows are at least this large, whatever the editor's size.
constexpr int minimumEditorWidth = 480;
constexpr int minimumEditorHeight = 320;

// The window's content: owns the plug-in's editor and keeps the window at
// least the minimum size. A window sized to fit a fixed-size editor directly
// would shrink back to the editor (JUCE resizes the window to its content
// when the plug-in refuses the larger size), so the editor sits in this
// holder: centred at its own size when it is fixed, filling the holder when
// it is resizable. When the plug-in resizes its editor, the holder grows.
class EditorHolder : public juce::Component
{
public:
    explicit EditorHolder(juce::AudioProcessorEditor* editorToOwn) : editor(editorToOwn)
    {
        addAndMakeVisible(*editor);
        setSize(std::max(editor->getWidth(), minimumEditorWidth),
                std::max(editor->getHeight(), minimumEditorHeight));
    }

    void resized() override { layOut(); }

    void childBoundsChanged(juce::Component* child) override
    {
        if (child != editor.get() || layingOut)
            return;
        const int width = std::max(getWidth(), editor->getWidth());
        const int height = std::max(getHeight(), editor->getHeight());
        if (width != getWidth() || height != getHeight())
            setSize(width, height); // the window follows, its content being resized to fit
        else
            layOut();
    }

private:
    void layOut()
    {
        const juce::ScopedValueSetter<bool> guard(layingOut, true);
        if (editor->isResizable())
            editor->setBounds(getLocalBounds());
        else
            editor->setTopLeftPosition((getWidth() - editor->getWidth()) / 2,
                                       (getHeight() - editor->getHeight()) / 2);
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor;
    bool layingOut = false;
};

const char* const emptyCatalogue = "{\"plugins\":[]}";

// Scratch buffers have room for at least this many device channels, the most
// the callback hands to renderPlugins.
constexpr int scratchDeviceChannels = 8;
// MIDI storage reserved per plug-in: a full live queue (4096 events) plus as
// many scheduled notes, at about ten bytes per short message.
constexpr int reservedMidiBytes = 8192 * 12;
// Events in the block each plug-in processes once after its set-up.
constexpr int warmUpEvents = 4096;

// Where a plug-in sits: a track's instrument, one of a track's insert
// effects, or one of the master bus inserts.
enum class PluginRole
{
    instrument,
    effect,
    masterEffect
};

// The playhead every hosted plug-in reads while it processes: the timeline
// position of the piece being processed. Written by the audio thread just
// before each process call (and by the host thread before the warm-up call),
// so its fields are atomics.
class TimelinePlayHead final : public juce::AudioPlayHead
{
public:
    void set(const BlockTiming& timing, int offset) noexcept
    {
        timelineSample.store(timing.timelineSample + offset, std::memory_order_relaxed);
        bpm.store(timing.bpm, std::memory_order_relaxed);
        rate.store(timing.sampleRate > 0.0 ? timing.sampleRate : 44100.0, std::memory_order_relaxed);
        playing.store(timing.playing, std::memory_order_relaxed);
    }

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        const int64_t sample = timelineSample.load(std::memory_order_relaxed);
        const double samplesPerSecond = rate.load(std::memory_order_relaxed);
        const double beatsPerMinute = bpm.load(std::memory_order_relaxed);
        info.setTimeInSamples(sample);
        info.setTimeInSeconds(static_cast<double>(sample) / samplesPerSecond);
        info.setBpm(beatsPerMinute);
        info.setPpqPosition(static_cast<double>(sample) / samplesPerSecond * beatsPerMinute / 60.0);
        info.setTimeSignature(juce::AudioPlayHead::TimeSignature{});
        info.setIsPlaying(playing.load(std::memory_order_relaxed));
        return info;
    }

private:
    std::atomic<int64_t> timelineSample{0};
    std::atomic<double> bpm{120.0};
    std::atomic<double> rate{44100.0};
    std::atomic<bool> playing{false};
};

struct HostedPlugin
{
    int32_t slotId = 0;
    int32_t trackId = 0;
    int32_t effectPosition = -1; // -1: the track's instrument
    PluginRole role = PluginRole::instrument;
    int uniqueId = 0;   // of the class, to tell a state of this plug-in from another's
    std::string lv2Uri; // "" for a VST3 plug-in
    juce::String name;
    int inputChannels = 0;
    int outputChannels = 1;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::MidiBuffer midiBuffer; // the events of the next block, at their offsets
    juce::MidiBuffer pieceMidi;  // those of one piece of a block longer than prepared
    // Each plug-in its own: tracks may render on several threads at once.
    TimelinePlayHead playHead;
    // Declared after the instance: the editor inside goes first.
    std::unique_ptr<OrvanelVST3Host::PluginEditorWindow> editorWindow;

    // The buffer each sub-block is processed in, allocated whenever the
    // plug-in is prepared, with room for scratchChannels x scratchSamples.
    juce::AudioBuffer<float> scratch;
    int scratchChannels = 0;
    int scratchSamples = 0;
    // The block size the instance was last prepared for; 0 before that.
    int preparedBlockSize = 0;
    // Set by the audio thread when a render gave up on this plug-in inside
    // its processing: it never plays again (the host may unload it).
    std::atomic<bool> givenUp{false};
    // Track jobs given up while they held this record: until they have
    // returned it is neither prepared, released nor destroyed.
    std::atomic<int> heldBy{0};

    HostedPlugin() = default;
    HostedPlugin(const HostedPlugin&) = delete;
    HostedPlugin& operator=(const HostedPlugin&) = delete;

    // Host thread (the message thread: JUCE's VST3 hosting sets a plug-in up
    // there, under the message-manager lock).
    void prepare(double sampleRate, int blockSize)
    {
        // JUCE skips the set-up of an active instance when its stored rate and
        // block size already match, and setPlayConfigDetails stores them; an
        // instance that must change is therefore released first, or it would
        // go on running with buffers for its old block size.
        if (preparedBlockSize > 0 &&
            (instance->getSampleRate() != sampleRate || preparedBlockSize != blockSize))
            instance->releaseResources();
        instance->setPlayConfigDetails(inputChannels, outputChannels, sampleRate, blockSize);
        instance->prepareToPlay(sampleRate, blockSize);
        preparedBlockSize = blockSize;

        const int channels = std::max({1, scratchDeviceChannels, inputChannels, outputChannels});
        if (channels > scratchChannels || blockSize > scratchSamples)
        {
            scratch.setSize(channels, blockSize, false, true, false);
            scratchChannels = channels;
            scratchSamples = blockSize;
        }
        midiBuffer.ensureSize(reservedMidiBytes);
        pieceMidi.ensureSize(reservedMidiBytes);

        // One silent block here, on the host thread: the framework's VST3
        // hosting sizes its per-bus channel tables in the first process call
        // after a set-up, and its event lists grow to the most events a block
        // has brought; neither may happen on the audio thread. Note-offs of
        // keys that do not sound change nothing in a plug-in.
        scratch.setSize(channels, blockSize, false, false, true);
        scratch.clear();
        midiBuffer.clear();
        for (int i = 0; i < warmUpEvents; ++i)
            midiBuffer.addEvent(juce::MidiMessage::noteOff(1 + i % 16, i % 128),
                                i * std::max(blockSize - 1, 0) / warmUpEvents);
        try
        {
            instance->processBlock(scratch, midiBuffer);
        }
        catch (...)
        {
        }
        midiBuffer.clear();
    }
};

// Buses hold at least this many samples, so that device blocks of common
// sizes render in one piece whatever block size the plug-ins are prepared
// for.
constexpr int minimumBusSamples = 4096;
// Where JUCE's LV2 worker thread cannot be watched, how long a retired LV2
// instance outlives its last block. The worker runs jobs in the order they
// came, and an instance out of the audio thread's list queues none, so this
// covers the jobs queued before (a kit or sample set loaded from disk) and
// the block that hands their responses back.
constexpr double lv2WorkerGraceMs = 1000.0;
// How long a host call looks for the worker to be idle before it leaves
// retired instances for a later call, and the most a shutdown or an offline
// render's start waits for it.
constexpr double lv2WorkerLookMs = 5.0;
constexpr double lv2WorkerWaitMs = 3000.0;
// Parameter changes taken from the timeline in one block; more wait for the
// next block.
constexpr size_t maxBlockChanges = 4096;

// A track's plug-ins in the order they process its bus, the bus, and the
// delay that lines the chain up with the longest one.
struct TrackChain
{
    int32_t trackId = 0;
    // The bus a given-up chain's track renders into meanwhile: the job
    // still owns left and right until it returns.
    std::vector<float> spareLeft;
    std::vector<float> spareRight;
    std::vector<HostedPlugin*> instruments; // the engine gives a track one; they add up
    std::vector<HostedPlugin*> effects;
    int latency = 0;
    std::vector<float> left;
    std::vector<float> right;
    DelayLine alignLeft;
    DelayLine alignRight;
};

// What the audio thread processes, built on the host thread and handed over
// as a whole.
// Where a chain's job is, for the audio thread to give it up only inside a
// plug-in's processing, never while it writes the bus.
enum ChainState : int
{
    chainIdle = 0,
    chainInPlugin = 1,
    chainInHost = 2,
    chainGivenUp = 3,  // the audio thread gave the job up: the job owns the chain
    chainReturned = 4, // the given-up job has returned: the audio thread takes the chain back
};

struct RackLayout
{
    std::vector<TrackChain> chains; // in track order
    // One per chain (atomics do not move with the chains).
    std::unique_ptr<std::atomic<int>[]> chainStates;
    std::unique_ptr<std::atomic<int>[]> chainPlugin; // the index of the plug-in being processed
    // Chains given up whose jobs have not returned: the layout lives until 0.
    std::atomic<int> heldChains{0};
    std::vector<TrackBus> buses; // one per chain, same order
    std::vector<HostedPlugin*> master;
    DelayLine directLeft;
    DelayLine directRight;
    int busSamples = minimumBusSamples;
    int trackLatency = 0;
    int masterLatency = 0;
};

// A track job's view of its chain's state around each plug-in call.
struct ChainGuard
{
    std::atomic<int>& state;
    std::atomic<int>& plugin;
    int index = 0;

    void enter() noexcept
    {
        plugin.store(index, std::memory_order_relaxed);
        state.store(chainInPlugin, std::memory_order_seq_cst);
    }
    // False when the job was given up meanwhile: it must touch nothing more.
    bool leave() noexcept
    {
        int expected = chainInPlugin;
        return state.compare_exchange_strong(expected, chainInHost, std::memory_order_seq_cst);
    }
};

// True when no probe of the scan could be started (none ran but from the
// cache when false): the scan learnt nothing. Notes the places the probe was
// looked for in the load detail and gives the message.
bool probeNeverStarted(const PluginScanner::Result& result, std::string& message)
{
    if (result.probesRun == 0 || result.probesNotStarted < result.probesRun)
        return false;
    const std::vector<std::string> candidates = PluginScanner::probeCandidates();
    std::string places;
    std::string reasons; // after the first place: "reason; place: reason; ..."
    for (const std::string& candidate : candidates)
    {
        if (!places.empty())
            reasons += "; " + candidate + ": ";
        places += places.empty() ? "" : ", ";
        places += candidate;
        reasons += ::access(candidate.c_str(), X_OK) != 0 ? std::generic_category().message(errno)
                   : result.probeStartFailure.empty()
                       ? std::string("found, but it could not be started")
                       : "found, but it could not be started: " + result.probeStartFailure;
    }
    noteLoadDetail(candidates.front(), reasons);
    message = "The plug-in probe orvanel-plugin-probe could not be started (looked for: " + places + ").";
    return true;
}

// True when the walk found nothing and some folder could not be read though
// it was there (no descriptor left, no permission): the scan could not look,
// which is not the same as there being no bundle. Notes the folder and the
// system's reason in the load detail.
bool foldersUnread(const PluginScanner::Result& result, const char* what, std::string& message)
{
    if (result.bundlesFound != 0 || result.unreadError == 0)
        return false;
    noteLoadDetail(result.unreadFolder, std::generic_category().message(result.unreadError));
    message = std::string("The ") + what + " could not be read.";
    return true;
}

// Notes "path: reason" with the host's path whole when it could be one (at
// most PATH_MAX bytes) and shortened when not, so that a hostile text is not
// echoed in full.
void noteHostPath(const char* path, const std::string& reason)
{
    const std::string text = path;
    noteLoadDetail(text.size() <= PATH_MAX ? text : shortenedForMessage(text), reason);
}

// True (and the system's reason noted for path) when this process cannot
// open another file: the process's or the system's descriptor limit.
bool outOfDescriptors(const std::string& path)
{
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0)
    {
        ::close(probe);
        return false;
    }
    const int error = errno;
    if (error != EMFILE && error != ENFILE)
        return false;
    noteLoadDetail(path, std::generic_category().message(error));
    return true;
}

std::string toUtf8(const juce::String& text)
{
    return text.toStdString();
}

bool isMessageThread()
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->isThisTheMessageThread();
}

// Releasing everything at process exit (or when the library is unloaded).
//
// The engine is a function-local static, so it is destroyed after every
// static made later: JUCE's (the destructor of an embedded editor reads one)
// and those of the plug-in modules loaded since (unloading a module whose
// statics are gone corrupts the heap, seen with ZamComp). Releasing in the
// engine's destructor is too late. So every time the host starts JUCE's GUI
// layer, loads modules or makes a window or an instance, it registers an exit
// handler, which therefore runs before those statics are destroyed, and does
// what shutdown does for every live host: plug-ins, windows, then the GUI
// layer with the module cache. JUCE destroys a VST3 instance on the message
// thread only, waiting for it otherwise: on another thread nothing is
// released at exit.
class ExitRelease
{
public:
    virtual void releaseAtExit() = 0;

    static void add(ExitRelease* host)
    {
        const std::lock_guard<std::mutex> lock(registryLock);
        for (auto*& slot : hosts)
            if (slot == nullptr)
            {
                slot = host;
                return;
            }
    }
    static void remove(ExitRelease* host)
    {
        // An exit from inside the release (see releaseAll) destroys the hosts
        // while the release holds the registry: nothing is taken out then.
        if (releasing.load())
            return;
        const std::lock_guard<std::mutex> lock(registryLock);
        for (auto*& slot : hosts)
            if (slot == host)
                slot = nullptr;
    }
    // After the GUI layer started, modules were loaded, or a window or an
    // instance was made. Bounded, so a host that loads without end does not
    // grow the exit list without end.
    static void registerHandler()
    {
        if (registrations.fetch_add(1) < maxRegistrations)
            std::atexit(releaseAll);
    }

    // True once the release at exit began: an exit from inside it must not
    // release again what the first one is in the middle of releasing.
    static bool running() noexcept { return releasing.load(); }

protected:
    ~ExitRelease() = default;

private:
    static void releaseAll()
    {
        // A forked child shares the parent's X connection and plug-in threads.
        if (!isMessageThread() || ForkedChild::isForkedChild())
            return;
        // An exit from inside the release (a library that exits on an error
        // it meets there) finds it running: the first one finishes it.
        if (releasing.exchange(true))
            return;
        const std::lock_guard<std::mutex> lock(registryLock);
        for (auto* host : hosts)
            if (host != nullptr)
                host->releaseAtExit();
    }

    static constexpr int maxRegistrations = 4096;
    static inline std::mutex registryLock;
    static inline ExitRelease* hosts[16] = {};
    static inline std::atomic<int> registrations{0};
    static inline std::atomic<bool> releasing{false};
};
} // namespace

struct OrvanelVST3Host::Impl final : ExitRelease
{
    juce::AudioPluginFormatManager formatManager;
    std::map<int32_t, std::unique_ptr<HostedPlugin>> plugins;
    bool formatRegistered = false;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> guiInitialiser;
    // Among host threads only: the audio thread never takes it.
    std::recursive_mutex hostLock;
    // The audio thread's own list of the track plug-ins it sends MIDI to, in
    // slot order, and its layout of what it processes; both replaced
    // together by command.
    std::vector<HostedPlugin*> rack;
    std::unique_ptr<RackLayout> layout;
    RenderCommandQueue* commands = nullptr;
    // Host side: each track's insert effects and the master inserts, by
    // slot, in chain order.
    std::map<int32_t, std::vector<int32_t>> trackEffects;
    std::vector<int32_t> masterEffects;
    // The latency the published layout compensates (tracks, master).
    std::atomic<int> trackLatency{0};
    std::atomic<int> masterLatency{0};
    // Owned by the audio thread while a renderer runs, like the layout.
    ParameterTimeline parameterTimeline;
    std::vector<ParameterChange> blockChanges = std::vector<ParameterChange>(maxBlockChanges);
    size_t blockChangeCount = 0;
    // Engine-owned result texts.
    std::string parametersJson;
    std::string stateText;
    std::string catalogueJson = emptyCatalogue;
    // Scanning and LV2 creation; the scans' failures by format.
    PluginScanner scanner;
    std::string lv2CatalogueJson = emptyCatalogue;
    std::vector<PluginScanner::Failure> vst3Failures;
    std::vector<PluginScanner::Failure> lv2Failures;
    std::string failuresJson = "{\"failures\":[]}";
    Lv2Instances lv2;
    // LV2 instances taken out of use, with the host-thread time (ms) they
    // left it: JUCE runs LV2 work on one shared worker thread and checks that
    // an instance lives only when its work is queued, not when it runs, so an
    // instance that has processed is destroyed only once its queued work has
    // had time to run. Declared after lv2: destroyed before the format.
    std::vector<std::pair<double, std::unique_ptr<juce::AudioPluginInstance>>> retiredLv2;
    // Slots whose shown editor window went with a retired instance.
    std::vector<int32_t> editorsToReopen;
    std::vector<std::unique_ptr<PluginPathAlias>> aliases; // of bundles loaded by a path JUCE cannot spell
    std::string lastError;
    double sampleRate = 44100.0;
    int blockSize = 512;
    bool nonRealtime = false; // given to every plug-in as it is loaded

    // Set with guiInitialiser; read by dispatchEditorMessages, which may be
    // called from any thread and must not wait for hostLock.
    std::atomic<bool> guiReady{false};

    juce::AudioPluginFormat* firstFormat()
    {
        return formatManager.getNumFormats() > 0 ? formatManager.getFormat(0) : nullptr;
    }

    // With hostLock held (the message thread). False when the X server does
    // not answer or the connection is lost: destroying the window would wait
    // for the server or fail in Xlib, so the window is left as it is, and so
    // must the instance its editor belongs to be.
    bool closeEditorWindow(HostedPlugin& record)
    {
        if (record.editorWindow == nullptr)
            return true;
        const X11ConnectionWatch::QuietBrokenPipe quietPipe;
        // Once the server failed to answer, a window after it is given only
        // a moment to see whether it woke up.
        const auto limit = X11ConnectionWatch::unresponsive() ? std::chrono::milliseconds(50)
                                                              : X11DisplayProbe::defaultLimit;
        // On a lost connection Xlib's requests fail without a request to
        // fill (some then crash): the window is left alone as well.
        if (X11ConnectionWatch::lost() || !X11ConnectionWatch::answersWithin(limit))
        {
            (void)record.editorWindow.release();
            return false;
        }
        std::unique_ptr<PluginEditorWindow> window = std::move(record.editorWindow);
        X11ErrorTrap trap;
        if (isMessageThread())
        {
            // Granted at once on the message thread.
            const juce::MessageManagerLock messageLock;
            if (messageLock.lockWasGained())
            {
                window->setVisible(false);
                // JUCE's X11 embedding answers some window events later, by a
                // message that points at itself: those run while it lives.
                const double end = juce::Time::getMillisecondCounterHiRes() + 50.0;
                while (juce::dispatchNextMessageOnSystemQueue(true) &&
                       juce::Time::getMillisecondCounterHiRes() < end)
                {
                }
                window.reset();
                return true;
            }
        }
        // Off the message thread nobody else serves the window while the
        // host application makes this one call (calls come one at a time),
        // so it is destroyed here: the editor must go before the instance.
        window.reset();
        return true;
    }

    HostedPlugin* playable(int32_t slotId)
    {
        const auto found = plugins.find(slotId);
        if (found == plugins.end() || found->second->instance == nullptr ||
            found->second->preparedBlockSize <= 0 || found->second->givenUp.load(std::memory_order_acquire))
            return nullptr;
        return found->second.get();
    }

    // With hostLock held. Builds the layout of the plug-ins in `plugins`:
    // a bus and chain for every track with an instrument plug-in or
    // effects, the master inserts, and the delays that line the chains up.
    std::unique_ptr<RackLayout> buildLayout()
    {
        auto next = std::make_unique<RackLayout>();
        next->busSamples = std::max(blockSize, minimumBusSamples);
        std::map<int32_t, TrackChain> chains;
        for (auto& [slotId, record] : plugins)
            if (record->role == PluginRole::instrument && playable(slotId) != nullptr)
                chains[record->trackId].instruments.push_back(record.get());
        for (const auto& [trackId, slots] : trackEffects)
            for (int32_t slot : slots)
                if (HostedPlugin* record = playable(slot))
                    chains[trackId].effects.push_back(record);
        int longest = 0;
        for (auto& [trackId, chain] : chains)
        {
            chain.trackId = trackId;
            int instrumentLatency = 0;
            for (HostedPlugin* instrument : chain.instruments)
                instrumentLatency = std::max(instrumentLatency, instrument->instance->getLatencySamples());
            // (getLatencySamples measures the same way.)
            chain.latency = instrumentLatency;
            for (HostedPlugin* effect : chain.effects)
                chain.latency += effect->instance->getLatencySamples();
            chain.latency = std::max(chain.latency, 0);
            longest = std::max(longest, chain.latency);
        }
        next->chains.reserve(chains.size());
        for (auto& [trackId, chain] : chains)
        {
            chain.left.assign(static_cast<size_t>(next->busSamples), 0.0f);
            chain.right.assign(static_cast<size_t>(next->busSamples), 0.0f);
            chain.alignLeft.setDelay(longest - chain.latency);
            chain.alignRight.setDelay(longest - chain.latency);
            next->chains.push_back(std::move(chain));
        }
        for (TrackChain& chain : next->chains)
        {
            chain.spareLeft.assign(static_cast<size_t>(next->busSamples), 0.0f);
            chain.spareRight.assign(static_cast<size_t>(next->busSamples), 0.0f);
            next->buses.push_back({chain.trackId, chain.left.data(), chain.right.data()});
        }
        next->chainStates = std::make_unique<std::atomic<int>[]>(next->chains.size());
        next->chainPlugin = std::make_unique<std::atomic<int>[]>(next->chains.size());
        for (size_t i = 0; i < next->chains.size(); ++i)
        {
            next->chainStates[i].store(chainIdle, std::memory_order_relaxed);
            next->chainPlugin[i].store(0, std::memory_order_relaxed);
        }
        next->directLeft.setDelay(longest);
        next->directRight.setDelay(longest);
        int master = 0;
        for (int32_t slot : masterEffects)
            if (HostedPlugin* record = playable(slot))
            {
                next->master.push_back(record);
                master += std::max(record->instance->getLatencySamples(), 0);
            }
        next->trackLatency = longest;
        next->masterLatency = master;
        return next;
    }

    // With hostLock held. Hands the audio thread the plug-ins in `plugins`
    // (or none) and returns once it renders with them, so that a plug-in
    // left out may be prepared or destroyed; the layout it let go is freed
    // here.
    void publishRack(bool empty = false)
    {
        std::vector<HostedPlugin*> next;
        std::unique_ptr<RackLayout> nextLayout;
        if (!empty)
        {
            next.reserve(plugins.size());
            for (auto& [slotId, record] : plugins)
                if (record->role != PluginRole::masterEffect && playable(slotId) != nullptr)
                    next.push_back(record.get());
            nextLayout = buildLayout();
        }
        trackLatency = nextLayout != nullptr ? nextLayout->trackLatency : 0;
        masterLatency = nextLayout != nullptr ? nextLayout->masterLatency : 0;
        sweepRetired();
        if (commands == nullptr)
        {
            rack.swap(next);
            layout.swap(nextLayout);
            retireLayout(std::move(nextLayout));
            return;
        }
        // The layout let go is freed where the spent command is, on the host
        // side; one that a given-up job still renders in is retired instead.
        commands->postAndWait(
            [this, list = std::move(next),
             built = LayoutHandover{this, std::move(nextLayout)}]() mutable noexcept
            {
                rack.swap(list);
                layout.swap(built.layout);
            });
    }

    // What given-up track jobs still hold, freed once they have returned.
    std::mutex retiredLock;
    std::vector<std::unique_ptr<RackLayout>> retiredLayouts;
    std::vector<std::unique_ptr<HostedPlugin>> retiredPlugins;
    // Track jobs given up (the status reports them).
    std::atomic<uint64_t> chainsGivenUp{0};

    struct LayoutHandover
    {
        Impl* owner = nullptr;
        std::unique_ptr<RackLayout> layout;
        LayoutHandover(Impl* host, std::unique_ptr<RackLayout> held) : owner(host), layout(std::move(held)) {}
        LayoutHandover(LayoutHandover&&) = default;
        LayoutHandover& operator=(LayoutHandover&&) = delete;
        ~LayoutHandover()
        {
            if (owner != nullptr)
                owner->retireLayout(std::move(layout));
        }
    };

    // Host side: frees a layout no job holds, keeps one that a job does.
    void retireLayout(std::unique_ptr<RackLayout> old) noexcept
    {
        if (old == nullptr || old->heldChains.load(std::memory_order_acquire) == 0)
            return;
        const std::lock_guard<std::mutex> lock(retiredLock);
        try
        {
            retiredLayouts.push_back(std::move(old));
        }
        catch (...)
        {
            (void)old.release(); // kept for good rather than freed under the job
        }
    }

    // With hostLock held: a record out of the audio thread's hands is
    // released, or retired while a given-up job still holds it.
    void releaseOrRetire(std::unique_ptr<HostedPlugin> record)
    {
        if (record == nullptr)
            return;
        if (record->heldBy.load(std::memory_order_acquire) > 0)
        {
            const std::lock_guard<std::mutex> lock(retiredLock);
            retiredPlugins.push_back(std::move(record));
            return;
        }
        X11ErrorTrap trap;
        releaseRecord(*record);
    }

    // With hostLock held: frees what the jobs given up have let go of.
    void sweepRetired()
    {
        std::vector<std::unique_ptr<HostedPlugin>> done;
        {
            const std::lock_guard<std::mutex> lock(retiredLock);
            for (auto it = retiredLayouts.begin(); it != retiredLayouts.end();)
                it = (*it)->heldChains.load(std::memory_order_acquire) == 0 ? retiredLayouts.erase(it)
                                                                            : std::next(it);
            for (auto it = retiredPlugins.begin(); it != retiredPlugins.end();)
                if ((*it)->heldBy.load(std::memory_order_acquire) == 0)
                {
                    done.push_back(std::move(*it));
                    it = retiredPlugins.erase(it);
                }
                else
                    ++it;
        }
        X11ErrorTrap trap;
        for (auto& record : done)
            releaseRecord(*record);
    }

    // Any thread: track jobs given up that have not returned.
    int heldJobs()
    {
        int held = 0;
        const std::lock_guard<std::mutex> lock(retiredLock);
        for (const auto& old : retiredLayouts)
            held += old->heldChains.load(std::memory_order_acquire);
        return held;
    }

    // With hostLock held. Takes slotId out of every place it held.
    std::unique_ptr<HostedPlugin> takeSlot(int32_t slotId)
    {
        std::unique_ptr<HostedPlugin> taken;
        const auto found = plugins.find(slotId);
        if (found != plugins.end())
        {
            taken = std::move(found->second);
            plugins.erase(found);
            // Its automation goes with it: a plug-in loaded into the slot
            // later does not inherit it.
            if (commands == nullptr)
                parameterTimeline.removeSlots(&slotId, 1);
            else
                commands->post([this, slotId]() noexcept { parameterTimeline.removeSlots(&slotId, 1); });
        }
        for (auto it = trackEffects.begin(); it != trackEffects.end();)
        {
            auto& slots = it->second;
            slots.erase(std::remove(slots.begin(), slots.end(), slotId), slots.end());
            it = slots.empty() ? trackEffects.erase(it) : std::next(it);
        }
        masterEffects.erase(std::remove(masterEffects.begin(), masterEffects.end(), slotId),
                            masterEffects.end());
        return taken;
    }

    // With hostLock held. The framework hands parameter values set from the
    // host to the plug-in's processor in its next process call, and the
    // processor's state holds what it has taken: so before a state is read,
    // two blocks pass (the one that processes the plug-in, and the one that
    // shows it finished), or, with nothing rendering, one silent block is
    // processed here.
    void deliverParameterChanges(HostedPlugin& record)
    {
        // One given up may still be inside its processing: never a second call.
        if (record.givenUp.load(std::memory_order_acquire))
            return;
        if (commands != nullptr && commands->isRendererActive())
        {
            commands->postAndWait([]() noexcept {});
            commands->postAndWait([]() noexcept {});
            return;
        }
        auto processSilence = [&record] { processSilentBlock(record); };
        if (commands != nullptr)
            commands->runExclusive(processSilence);
        else
            processSilence();
    }

    // Host thread, the audio thread not processing the record.
    static void processSilentBlock(HostedPlugin& record)
    {
        const int channels =
            std::min(std::max({2, record.inputChannels, record.outputChannels}), record.scratchChannels);
        const int length = std::min(record.preparedBlockSize, record.scratchSamples);
        record.scratch.setSize(channels, length, false, false, true);
        record.scratch.clear();
        juce::MidiBuffer none;
        try
        {
            record.instance->processBlock(record.scratch, none);
        }
        catch (...)
        {
        }
    }

    // Removes every plug-in chosen(record) picks, out of the audio thread's
    // hands first.
    template <typename Chosen> void unloadWhere(Chosen chosen)
    {
        const std::lock_guard<std::recursive_mutex> lock(hostLock);
        std::vector<int32_t> slots;
        for (const auto& [slotId, record] : plugins)
            if (chosen(*record))
                slots.push_back(slotId);
        if (slots.empty())
            return;
        std::vector<std::unique_ptr<HostedPlugin>> removed;
        for (int32_t slot : slots)
            removed.push_back(takeSlot(slot));
        publishRack();
        if (ForkedChild::isForkedChild())
        {
            for (auto& record : removed)
                leaveAsItIs(std::move(record));
            return;
        }
        for (auto& record : removed)
            releaseOrRetire(std::move(record));
        removed.clear();
        reapRetired(false);
    }

    // A forked child has none of the parent's threads: a plug-in's own
    // message thread among them (a JUCE-made plug-in waits for it as it is
    // destroyed), nor the X connection's. What the child takes out of its
    // rack is left as it is, never released or destroyed; so is what an exit
    // off the message thread finds (see shutdown).
    static void leaveAsItIs(std::unique_ptr<HostedPlugin> record) noexcept
    {
        if (record == nullptr)
            return;
        (void)record->editorWindow.release();
        (void)record->instance.release();
        (void)record.release();
    }

    // Audio thread. Runs one plug-in over numSamples samples of a pair of
    // channels (right may be null: one channel), cut at its own parameter
    // changes of the block; an instrument adds its output, an effect
    // replaces the audio with it.
    // With a guard (a track job), false when the job was given up inside the
    // plug-in: then nothing else may be touched.
    bool runPlugin(HostedPlugin& record, float* left, float* right, int numSamples, const BlockTiming& timing,
                   bool adds, ChainGuard* guard = nullptr) noexcept;
    bool processRange(HostedPlugin& record, float* left, float* right, int start, int length, int numSamples,
                      const BlockTiming& timing, bool adds, bool lastRange, ChainGuard* guard) noexcept;

    // With hostLock held, the record out of the audio thread's list.
    void releaseRecord(HostedPlugin& record)
    {
        if (!closeEditorWindow(record))
        {
            // Its editor window stays with the silent X server: the instance
            // is left too (never destroyed), so the editor never outlives it.
            (void)record.instance.release();
            return;
        }
        if (record.instance != nullptr)
        {
            record.instance->releaseResources();
            if (!record.lv2Uri.empty())
                retire(std::move(record.instance));
        }
    }

    // With hostLock held. Keeps an LV2 instance out of use until its worker
    // jobs cannot run any more (reapRetired destroys it).
    void retire(std::unique_ptr<juce::AudioPluginInstance> instance)
    {
        if (instance != nullptr)
            retiredLv2.emplace_back(juce::Time::getMillisecondCounterHiRes(), std::move(instance));
    }

    // With hostLock held. Destroys the retired LV2 instances whose worker
    // jobs can no longer run: all of them once the worker has been seen idle
    // since they were retired (a short look, or with waitForAll a wait of at
    // most lv2WorkerWaitMs, after which they go anyway); where the worker
    // cannot be watched, those retired lv2WorkerGraceMs ago (waitForAll
    // waits that out).
    void reapRetired(bool waitForAll)
    {
        if (retiredLv2.empty())
            return;
        Lv2WorkerWatch& worker = lv2.worker();
        size_t due = 0;
        if (worker.knowsWorker())
        {
            if (worker.waitUntilIdle(waitForAll ? lv2WorkerWaitMs : lv2WorkerLookMs) || waitForAll)
                due = retiredLv2.size();
        }
        else
        {
            if (waitForAll)
            {
                const double left =
                    retiredLv2.back().first + lv2WorkerGraceMs - juce::Time::getMillisecondCounterHiRes();
                if (left > 0.0)
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(static_cast<int64_t>(left * 1000.0) + 1));
            }
            const double now = juce::Time::getMillisecondCounterHiRes();
            // Retired in order, so the ones due come first.
            while (due < retiredLv2.size() && (waitForAll || now - retiredLv2[due].first >= lv2WorkerGraceMs))
                ++due;
        }
        if (due == 0)
            return;
        // A finished job's response waits in the worker's shared queue for
        // the next block of any LV2 instance, which hands it to the instance
        // that queued the job: one block of a live instance passes first.
        // With none, the worker and its queue end with the last instance, so
        // the retired ones go all together.
        if (HostedPlugin* live = liveLv2())
        {
            deliverParameterChanges(*live);
            // A response may have queued more work.
            if (worker.knowsWorker() &&
                !worker.waitUntilIdle(waitForAll ? lv2WorkerWaitMs : lv2WorkerLookMs) && !waitForAll)
                return;
        }
        else if (due < retiredLv2.size())
            return;
        X11ErrorTrap trap;
        for (size_t i = 0; i < due; ++i)
            retiredLv2[i].second.reset();
        retiredLv2.erase(retiredLv2.begin(), retiredLv2.begin() + static_cast<std::ptrdiff_t>(due));
        if (retiredLv2.empty() && liveLv2() == nullptr)
            worker.forget(); // ended with the last instance
    }

    // With hostLock held. A hosted LV2 plug-in that has been prepared.
    HostedPlugin* liveLv2()
    {
        for (auto& [slotId, record] : plugins)
            if (!record->lv2Uri.empty() && record->instance != nullptr && record->preparedBlockSize > 0)
                return record.get();
        return nullptr;
    }

    // With hostLock held, nothing rendering. An offline render runs faster
    // than the worker loads what LV2 plug-ins asked for as they were
    // prepared (a drum kit, say): the jobs run, and one block hands their
    // results to the plug-ins, before the render starts.
    void settleLv2Work()
    {
        for (int round = 0; round < 2; ++round)
        {
            HostedPlugin* live = liveLv2();
            if (live == nullptr || !lv2.worker().waitUntilIdle(lv2WorkerWaitMs))
                return;
            deliverParameterChanges(*live);
        }
    }

    // With hostLock held, the record out of the audio thread's list.
    // Prepares it for the rate and block size. JUCE re-prepares an LV2
    // plug-in by destroying its instance in place, under work the instance
    // may still have queued on the shared worker thread; so an LV2 plug-in
    // that has been prepared (and so processed) gets a fresh instance
    // instead, with the old one's state, and the old one is retired.
    void prepareRecord(HostedPlugin& record, double rate, int size)
    {
        if (record.lv2Uri.empty() || record.preparedBlockSize <= 0 || !renewLv2(record, rate, size))
        {
            if (!record.lv2Uri.empty() && record.preparedBlockSize > 0)
                return; // no fresh instance: plays on at the rate it has
            record.prepare(rate, size);
        }
    }

    bool renewLv2(HostedPlugin& record, double rate, int size)
    {
        try
        {
            // The framework hands parameter values set from the host to the
            // plug-in in its next block, and the state holds what it has taken.
            // (No LV2 instance is processed elsewhere now: every one is out of
            // the audio thread's list.)
            processSilentBlock(record);
            juce::MemoryBlock state;
            record.instance->getStateInformation(state);
            juce::PluginDescription description;
            std::string error;
            std::unique_ptr<juce::AudioPluginInstance> fresh =
                lv2.create(record.lv2Uri, rate, size, description, error);
            if (fresh == nullptr)
                return false;
            const BusLayoutResult layout = negotiateBusLayout(*fresh, description, rate, size);
            fresh->setPlayHead(&record.playHead);
            fresh->setNonRealtime(nonRealtime);
            // The editor belongs to the old instance; a shown one is opened
            // again on the new one.
            if (record.editorWindow != nullptr && record.editorWindow->isVisible())
                editorsToReopen.push_back(record.slotId);
            closeEditorWindow(record);
            record.instance->releaseResources();
            retire(std::move(record.instance));
            record.instance = std::move(fresh);
            record.inputChannels = layout.inputChannels;
            record.outputChannels = layout.outputChannels;
            record.preparedBlockSize = 0;
            record.prepare(rate, size);
            // After the preparation, which JUCE does by replacing the instance
            // it just made: work a restore queues is for the one that stays.
            if (state.getSize() > 0)
                record.instance->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    // With hostLock held.
    void releasePlugins()
    {
        publishRack(true);
        if (ForkedChild::isForkedChild())
            for (auto& [slotId, record] : plugins)
                leaveAsItIs(std::move(record));
        for (auto& [slotId, record] : plugins)
            if (record != nullptr && record->instance != nullptr)
                releaseOrRetire(std::move(record));
        plugins.clear();
        trackEffects.clear();
        masterEffects.clear();
        reapRetired(true);
    }

    void releaseAll()
    {
        const std::lock_guard<std::recursive_mutex> lock(hostLock);
        const X11ConnectionWatch::QuietBrokenPipe quietPipe; // closing JUCE's connection writes to it
        releasePlugins();
        if (guiInitialiser != nullptr)
        {
            guiReady = false;
            // JUCE's window system would close a connection that is gone
            // through Xlib calls that then fail: it is left to the process.
            if (X11ConnectionWatch::lost())
                (void)guiInitialiser.release();
            else
                guiInitialiser.reset();
        }
    }

    void releaseAtExit() override
    {
        releaseAll();
        // When another part of the engine still holds JUCE's GUI layer, its
        // singletons (the plug-in module cache among them) would be deleted
        // only in the engine's destructor, after the modules' own statics
        // are gone; they go now. Nothing after this handler needs them.
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr && !X11ConnectionWatch::lost())
            juce::DeletedAtShutdown::deleteAll();
    }

    // Every plug-in enters here, however it was made: as the track's
    // instrument (position < 0), an effect of its chain, or of the master.
    // makeRecord sets the instance up (its code runs: layout, prepare) and
    // takes nothing of the host's; installRecord hands it to the slot.
    static std::unique_ptr<HostedPlugin> makeRecord(int32_t slotId, int32_t trackId, int32_t position,
                                                    bool master,
                                                    std::unique_ptr<juce::AudioPluginInstance> instance,
                                                    const juce::PluginDescription& description, double rate,
                                                    int size, bool nonRealtime);
    bool installRecord(std::unique_ptr<HostedPlugin> record, bool master, int32_t position);
    // Before a bundle's code first runs in this process: its scan's
    // verdict, or a probe's now (the turn lent while it runs). False, with
    // the last error and the detail set, when it is not to be loaded.
    bool admitBundle(PluginScanner::Format format, const std::string& bundle);
    // Runs the creation of a plug-in bounded by the probe's time limit; false
    // with the last error and the detail set when it was given up.
    struct Creation
    {
        std::unique_ptr<HostedPlugin> record; // null when the creation failed
        std::string error;                    // then why
        std::string detail;                   // the load detail noted while creating
    };
    bool createBounded(const std::string& bundle, std::function<Creation()> create, Creation& made);
    // A creation given up: what it made when it returns is left, never
    // destroyed (its thread is no longer the message thread).
    static void leaveCreation(Creation& made);
    // An LV2 plug-in by URI through installRecord; effectPosition -1 for
    // the track's instrument.
    bool loadLv2(OrvanelVST3Host& host, int32_t slotId, const char* uri, int32_t trackId,
                 int32_t effectPosition, double sampleRate, int blockSize);

    Impl() { ExitRelease::add(this); }
    ~Impl()
    {
        ExitRelease::remove(this);
        // What a job that never returned still holds is left to it.
        const std::lock_guard<std::mutex> lock(retiredLock);
        for (auto& old : retiredLayouts)
            if (old->heldChains.load(std::memory_order_acquire) > 0)
                (void)old.release();
        for (auto& record : retiredPlugins)
            if (record->heldBy.load(std::memory_order_acquire) > 0)
                (void)record.release();
        if (layout != nullptr && layout->heldChains.load(std::memory_order_acquire) > 0)
            (void)layout.release();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

OrvanelVST3Host::OrvanelVST3Host() : impl(std::make_unique<Impl>()) {}

OrvanelVST3Host::~OrvanelVST3Host()
{
    try
    {
        // Off the message thread (a process that exits from another thread)
        // JUCE would wait for the message thread to destroy each instance, and
        // its GUI layer must not be shut down there: what is left is leaked.
        if ((juce::MessageManager::getInstanceWithoutCreating() != nullptr && !isMessageThread()) ||
            ExitRelease::running())
        {
            for (auto& [slotId, record] : impl->plugins)
                record.release();
            impl->plugins.clear();
            for (auto& retired : impl->retiredLv2)
                retired.second.release();
            impl->retiredLv2.clear();
            impl->guiInitialiser.release();
            return;
        }
        impl->releaseAll();
    }
    catch (...)
    {
    }
}

void OrvanelVST3Host::ensureInitialised()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    if (s.guiInitialiser == nullptr)
    {
        s.guiInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        auto* messageManager = juce::MessageManager::getInstance();
        if (!messageManager->isThisTheMessageThread())
            messageManager->setCurrentThreadAsMessageThread();
        s.guiReady = true;
        ExitRelease::registerHandler();
    }
    if (!s.formatRegistered)
    {
        s.formatManager.addFormat(new juce::VST3PluginFormat());
        s.formatRegistered = true;
    }
    s.lastError.clear();
}

bool OrvanelVST3Host::scanPath(const char* path)
{
    Impl& s = *impl;
    if (path == nullptr || *path == '\0')
    {
        s.lastError = "VST3 scan path is empty.";
        return false;
    }
    try
    {
        ensureInitialised();
        juce::AudioPluginFormat* format = s.firstFormat();
        if (format == nullptr)
        {
            s.lastError = "No VST3 format is registered.";
            return false;
        }
        // Each bundle is probed in a process of its own: nothing of a plug-in
        // runs here during a scan.
        const PluginScanner::Result result = s.scanner.scan(PluginScanner::Format::vst3, {path});
        if (foldersUnread(result, "requested VST3 path", s.lastError))
            return false;
        if (result.bundlesFound == 0)
        {
            s.lastError = "No VST3 files or packages were found at the requested path.";
            noteHostPath(path, s.lastError);
            return false;
        }
        if (probeNeverStarted(result, s.lastError))
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            s.vst3Failures = result.failures; // the catalogue stays
            return false;
        }
        std::string text = buildCatalogueJson(PluginScanner::Format::vst3, result);

        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        s.catalogueJson = std::move(text);
        s.vst3Failures = result.failures;
        s.lastError.clear();
        return true;
    }
    catch (const std::exception& e)
    {
        s.lastError = std::string("VST3 scan failed: ") + e.what() + ".";
    }
    catch (...)
    {
        s.lastError = "VST3 scan failed.";
    }
    return false;
}

const char* OrvanelVST3Host::getCatalogueJson()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return impl->catalogueJson.c_str();
}

bool OrvanelVST3Host::scanLv2(const char* paths)
{
    Impl& s = *impl;
    try
    {
        std::vector<std::string> folders = splitSearchPath(paths != nullptr ? paths : "");
        if (folders.empty())
        {
            const char* lv2Path = std::getenv("LV2_PATH");
            folders = splitSearchPath(lv2Path != nullptr ? lv2Path : "");
            for (const auto& folder : Lv2Instances::standardFolders())
                if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                    folders.push_back(folder);
        }
        const PluginScanner::Result result = s.scanner.scan(PluginScanner::Format::lv2, folders);
        if (foldersUnread(result, "requested LV2 folders", s.lastError))
            return false;
        if (result.bundlesFound == 0)
        {
            s.lastError = "No LV2 bundles were found in the requested folders.";
            if (paths != nullptr && *paths != '\0')
                noteHostPath(paths, s.lastError);
            return false;
        }
        if (probeNeverStarted(result, s.lastError))
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            s.lv2Failures = result.failures; // the catalogue stays
            return false;
        }
        std::string text = buildCatalogueJson(PluginScanner::Format::lv2, result);
        std::vector<std::string> good;
        for (const auto& bundle : result.bundles)
            good.push_back(bundle.path);

        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        s.lv2.addBundles(good);
        for (const auto& bundle : result.bundles)
            for (const juce::PluginDescription& description : readFindings(bundle.findings))
                s.lv2.rememberKind(description);
        s.lv2CatalogueJson = std::move(text);
        s.lv2Failures = result.failures;
        s.lastError.clear();
        return true;
    }
    catch (const std::exception& e)
    {
        s.lastError = std::string("LV2 scan failed: ") + e.what() + ".";
    }
    catch (...)
    {
        s.lastError = "LV2 scan failed.";
    }
    return false;
}

const char* OrvanelVST3Host::getLv2CatalogueJson()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return impl->lv2CatalogueJson.c_str();
}

const char* OrvanelVST3Host::getScanFailuresJson()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    std::vector<PluginScanner::Failure> all = impl->vst3Failures;
    all.insert(all.end(), impl->lv2Failures.begin(), impl->lv2Failures.end());
    impl->failuresJson = buildFailuresJson(all);
    return impl->failuresJson.c_str();
}

void OrvanelVST3Host::setScanTimeoutMs(int milliseconds)
{
    impl->scanner.setTimeoutMs(milliseconds);
}

int OrvanelVST3Host::getScanTimeoutMs() const
{
    return impl->scanner.getTimeoutMs();
}

void OrvanelVST3Host::setProbeProgram(const std::string& path)
{
    impl->scanner.setProbeProgram(path);
}

bool OrvanelVST3Host::loadLv2(int32_t slotId, const char* uri, int32_t trackId, double sampleRate,
                              int blockSize)
{
    return impl->loadLv2(*this, slotId, uri, trackId, -1, sampleRate, blockSize);
}

bool OrvanelVST3Host::loadLv2Effect(int32_t slotId, const char* uri, int32_t trackId, int32_t position,
                                    double sampleRate, int blockSize)
{
    // Positions count from 0, the start of the chain.
    return impl->loadLv2(*this, slotId, uri, trackId, std::max(position, 0), sampleRate, blockSize);
}

bool OrvanelVST3Host::Impl::loadLv2(OrvanelVST3Host& host, int32_t slotId, const char* uri, int32_t trackId,
                                    int32_t effectPosition, double sampleRate, int blockSize)
{
    Impl& s = *this;
    if (uri == nullptr || *uri == '\0')
    {
        s.lastError = "LV2 plugin URI is empty.";
        return false;
    }
    try
    {
        const std::string wanted = uri;
        if (!isAcceptableLv2Uri(wanted))
        {
            const std::string shown = shortenedForMessage(wanted);
            s.lastError = "No LV2 plugin with the URI " + shown + " is known (scan its folder first).";
            noteLoadDetail(shown, wanted.size() > maximumLv2UriBytes
                                      ? "longer than " + std::to_string(maximumLv2UriBytes) +
                                            " bytes, which no LV2 plug-in's URI is"
                                      : std::string("not an absolute URI (a scheme, ':' and no spaces, "
                                                    "control characters or <>\"{}|^`\\)"));
            return false;
        }
        host.ensureInitialised();
        host.setAudioSettings(sampleRate, blockSize);
        double rate = 0.0;
        int size = 0;
        bool nonRealtime = false;
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            rate = s.sampleRate;
            size = s.blockSize;
            nonRealtime = s.nonRealtime;
        }
        // The bundle that declares the plug-in is vetted before its code runs
        // here: LV2 data alone names it.
        const std::string bundle = s.lv2.bundleOf(wanted);
        juce::PluginDescription description;
        std::string error;
        if (!s.lv2.describe(wanted, description, error))
        {
            s.lastError = error;
            return false;
        }
        if (bundle.empty())
        {
            s.lastError =
                "The LV2 plug-in's bundle was not found, so it could not be probed; it is not loaded "
                "into this process.";
            noteLoadDetail(shortenedForMessage(wanted), "no bundle of the LV2 folders declares it");
            return false;
        }
        if (!s.admitBundle(PluginScanner::Format::lv2, bundle))
            return false;
        Creation made;
        auto create = [&s, description, rate, size, nonRealtime, slotId, trackId, effectPosition]()
        {
            Creation creation;
            std::unique_ptr<juce::AudioPluginInstance> instance =
                s.lv2.instantiate(description, rate, size, creation.error);
            if (instance != nullptr)
                creation.record = makeRecord(slotId, trackId, effectPosition, false, std::move(instance),
                                             description, rate, size, nonRealtime);
            return creation;
        };
        if (!s.createBounded(bundle, create, made))
            return false;
        return s.installRecord(std::move(made.record), false, effectPosition);
    }
    catch (const std::exception& e)
    {
        s.lastError = std::string("LV2 plugin could not be loaded: ") + e.what() + ".";
    }
    catch (...)
    {
        s.lastError = "LV2 plugin could not be loaded.";
    }
    return false;
}

void OrvanelVST3Host::setAudioSettings(double sampleRate, int blockSize)
{
    Impl& s = *impl;
    const double rate = std::isnan(sampleRate) ? 8000.0 : std::max(sampleRate, 8000.0);
    const int size = std::max(blockSize, 16);
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    const bool changed = rate != s.sampleRate || size != s.blockSize;
    s.sampleRate = rate;
    s.blockSize = size;
    if (!changed || s.plugins.empty())
        return;
    // Out of the audio thread's hands while they are prepared again.
    s.publishRack(true);
    for (auto& [slotId, record] : s.plugins)
        if (record->instance != nullptr && !record->givenUp.load(std::memory_order_acquire))
            s.prepareRecord(*record, rate, size);
    s.publishRack();
    s.reapRetired(false);
    reopenEditors();
}

void OrvanelVST3Host::setRenderMode(bool nonRealtime, double sampleRate, int blockSize)
{
    Impl& s = *impl;
    const double rate = std::isnan(sampleRate) ? 8000.0 : std::max(sampleRate, 8000.0);
    const int size = std::max(blockSize, 16);
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    s.sampleRate = rate;
    s.blockSize = size;
    s.nonRealtime = nonRealtime;
    if (s.plugins.empty())
        return;
    s.publishRack(true);
    for (auto& [slotId, record] : s.plugins)
    {
        // A plug-in given up may still be inside its processing.
        if (record->instance == nullptr || record->givenUp.load(std::memory_order_acquire))
            continue;
        record->instance->setNonRealtime(nonRealtime);
        // Released first: a VST3 plug-in reads the processing mode when it is
        // set up, which JUCE skips for an instance already prepared alike.
        if (record->preparedBlockSize > 0 && record->lv2Uri.empty())
        {
            record->instance->releaseResources();
            record->preparedBlockSize = 0;
        }
        s.prepareRecord(*record, rate, size);
    }
    if (nonRealtime)
        s.settleLv2Work();
    s.publishRack();
    s.reapRetired(false);
    reopenEditors();
}

void OrvanelVST3Host::reopenEditors()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    std::vector<int32_t> slots;
    slots.swap(s.editorsToReopen);
    // Windows are built and served on the home thread only.
    if (slots.empty() || !messageThreadTurn::isHomeOrNone())
        return;
    const std::string error = s.lastError;
    for (int32_t slot : slots)
        openEditor(slot);
    s.lastError = error;
}

bool OrvanelVST3Host::hasPlugins()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return !impl->plugins.empty();
}

bool OrvanelVST3Host::loadPlugin(int32_t slotId, const char* path, int32_t trackId, double sampleRate,
                                 int blockSize)
{
    return loadSlot(slotId, path, trackId, -1, false, sampleRate, blockSize);
}

bool OrvanelVST3Host::loadEffect(int32_t slotId, const char* path, int32_t trackId, int32_t position,
                                 double sampleRate, int blockSize)
{
    return loadSlot(slotId, path, trackId, std::max(position, 0), false, sampleRate, blockSize);
}

bool OrvanelVST3Host::loadMasterEffect(int32_t slotId, const char* path, int32_t position, double sampleRate,
                                       int blockSize)
{
    return loadSlot(slotId, path, 0, std::max(position, 0), true, sampleRate, blockSize);
}

bool OrvanelVST3Host::loadSlot(int32_t slotId, const char* path, int32_t trackId, int32_t position,
                               bool master, double sampleRate, int blockSize)
{
    Impl& s = *impl;
    if (path == nullptr || *path == '\0')
    {
        s.lastError = "VST3 path is empty.";
        return false;
    }
    try
    {
        if (std::strlen(path) > PATH_MAX)
        {
            s.lastError = "No VST3 plugin description was found for the requested file or package.";
            noteHostPath(path, std::generic_category().message(ENAMETOOLONG));
            return false;
        }
        ensureInitialised();
        setAudioSettings(sampleRate, blockSize);
        double rate = 0.0;
        int size = 0;
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            rate = s.sampleRate;
            size = s.blockSize;
        }

        juce::AudioPluginFormat* format = s.firstFormat();
        if (format == nullptr)
        {
            s.lastError = "No VST3 format is registered.";
            return false;
        }

        const auto candidates = collectVst3Candidates(path);
        const std::filesystem::path file =
            candidates.empty() ? normalisePath(std::filesystem::path(path)) : candidates.front();

        // A path JUCE cannot spell is given to it through an alias, kept as
        // long as the host: the module may look for its files beside itself.
        auto alias = std::make_unique<PluginPathAlias>(pathToUtf8(file), PluginPathAlias::Kind::vst3);
        const std::string spelled = alias->path();
        if (spelled != pathToUtf8(file))
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            s.aliases.push_back(std::move(alias));
        }
        // A bundle is vetted before its module is loaded here; a path that
        // names none is one JUCE does not load either.
        if (!candidates.empty() && !s.admitBundle(PluginScanner::Format::vst3, pathToUtf8(file)))
            return false;
        bool nonRealtime = false;
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            nonRealtime = s.nonRealtime;
        }
        // Loading the module, its factory and the instance are the plug-in's
        // code: bounded.
        auto create =
            [&s, format, spelled, file, rate, size, nonRealtime, slotId, trackId, position, master]()
        {
            Impl::Creation creation;
            juce::OwnedArray<juce::PluginDescription> descriptions;
            format->findAllTypesForFile(descriptions, juce::String::fromUTF8(spelled.c_str()));
            if (descriptions.isEmpty())
            {
                // JUCE does not say why; a process out of descriptors is the
                // reason a host can act on, and the module is not to blame.
                if (outOfDescriptors(pathToUtf8(file)))
                    creation.error = "The VST3 plug-in's module could not be opened.";
                else
                    creation.error =
                        "No VST3 plugin description was found for the requested file or package.";
                return creation;
            }
            const int chosen = chooseDescription(descriptions);
            if (chosen < 0)
            {
                creation.error = "No compatible VST3 class was found for the requested plugin.";
                return creation;
            }
            const juce::PluginDescription& description = *descriptions.getUnchecked(chosen);
            juce::String frameworkError;
            std::unique_ptr<juce::AudioPluginInstance> instance =
                s.formatManager.createPluginInstance(description, rate, size, frameworkError);
            if (instance == nullptr)
            {
                creation.error = frameworkError.isNotEmpty()
                                     ? toUtf8(frameworkError)
                                     : "JUCE could not create the VST3 plugin instance.";
                return creation;
            }
            creation.record = Impl::makeRecord(slotId, trackId, position, master, std::move(instance),
                                               description, rate, size, nonRealtime);
            return creation;
        };
        Impl::Creation made;
        const bool answered = s.createBounded(pathToUtf8(file), create, made);
        ExitRelease::registerHandler(); // the module stays loaded, also when the load fails
        if (!answered)
            return false;
        return s.installRecord(std::move(made.record), master, position);
    }
    catch (const std::exception& e)
    {
        s.lastError = std::string("VST3 plugin could not be loaded: ") + e.what() + ".";
    }
    catch (...)
    {
        s.lastError = "VST3 plugin could not be loaded.";
    }
    return false;
}

// Every plug-in enters the host here, whatever its format: it is set up for
// the track (as its instrument, or as an effect at a position of its chain)
// and prepared, then handed to the audio thread, replacing what the slot
// held.
std::unique_ptr<HostedPlugin>
OrvanelVST3Host::Impl::makeRecord(int32_t slotId, int32_t trackId, int32_t position, bool master,
                                  std::unique_ptr<juce::AudioPluginInstance> instance,
                                  const juce::PluginDescription& description, double rate, int size,
                                  bool nonRealtime)
{
    const BusLayoutResult layout = negotiateBusLayout(*instance, description, rate, size);

    auto record = std::make_unique<HostedPlugin>();
    record->slotId = slotId;
    record->trackId = trackId;
    record->role = master         ? PluginRole::masterEffect
                   : position < 0 ? PluginRole::instrument
                                  : PluginRole::effect;
    record->effectPosition = master || position < 0 ? -1 : position;
    record->uniqueId = description.uniqueId;
    if (description.pluginFormatName == "LV2")
        record->lv2Uri = toUtf8(description.fileOrIdentifier);
    record->name = description.name;
    record->inputChannels = layout.inputChannels;
    record->outputChannels = layout.outputChannels;
    record->instance = std::move(instance);
    record->instance->setPlayHead(&record->playHead);
    // An offline render gives plug-ins loaded meanwhile its mode too.
    record->instance->setNonRealtime(nonRealtime);
    // Prepares the instance and allocates its scratch and MIDI storage.
    record->prepare(rate, size);
    return record;
}

bool OrvanelVST3Host::Impl::installRecord(std::unique_ptr<HostedPlugin> record, bool master, int32_t position)
{
    Impl& s = *this;
    const int32_t slotId = record->slotId;
    const int32_t trackId = record->trackId;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    std::unique_ptr<HostedPlugin> replaced = s.takeSlot(slotId);
    if (record->role != PluginRole::instrument)
    {
        std::vector<int32_t>& chain = master ? s.masterEffects : s.trackEffects[trackId];
        const size_t at = std::min(static_cast<size_t>(position), chain.size());
        chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at), slotId);
    }
    s.plugins[slotId] = std::move(record);
    s.publishRack();
    if (replaced != nullptr && ForkedChild::isForkedChild())
        Impl::leaveAsItIs(std::move(replaced));
    s.releaseOrRetire(std::move(replaced));
    s.reapRetired(false);
    ExitRelease::registerHandler();
    s.lastError.clear();
    return true;
}

bool OrvanelVST3Host::Impl::admitBundle(PluginScanner::Format format, const std::string& bundle)
{
    PluginScanner::Verdict verdict;
    {
        // The probe is a process of its own: nothing of this one waits on it.
        messageThreadTurn::lendTurn();
        try
        {
            verdict = scanner.vet(format, bundle);
        }
        catch (...)
        {
            verdict.found = true;
            verdict.reason = "failed";
            verdict.detail = "The bundle could not be probed.";
        }
        messageThreadTurn::reclaimTurn();
    }
    if (!verdict.found || verdict.admitted)
        return true;
    if (verdict.probeNotStarted)
    {
        lastError = "The plug-in probe orvanel-plugin-probe could not be started; the plug-in is not loaded "
                    "into this process.";
        noteLoadDetail(bundle, verdict.detail.empty() ? std::string("the probe could not be started")
                                                      : verdict.detail);
        return false;
    }
    const std::string finding = verdict.reason == "crashed"   ? "crashed"
                                : verdict.reason == "timeout" ? "did not answer"
                                                              : "failed";
    lastError = "The plug-in " + finding + " when it was scanned; it is not loaded into this process.";
    noteLoadDetail(bundle, verdict.reason + (verdict.detail.empty() ? std::string() : ": " + verdict.detail));
    return false;
}

void OrvanelVST3Host::Impl::leaveCreation(Creation& made)
{
    (void)made.record.release();
}

bool OrvanelVST3Host::Impl::createBounded(const std::string& bundle, std::function<Creation()> create,
                                          Creation& made)
{
    const int limitMs = scanner.getTimeoutMs();
    auto work = [create = std::move(create)]()
    {
        clearLoadDetail();
        Creation creation = create();
        creation.detail = loadDetail();
        return creation;
    };
    // A JUCE plug-in whose editor attached it to the host's run loop takes
    // its message lock through the thread that serves that loop, which
    // would have to dispatch every window message meanwhile, beside the
    // creation: with an editor open the creation runs here, unbounded.
    bool editorOpen = false;
    {
        const std::lock_guard<std::recursive_mutex> lock(hostLock);
        for (const auto& [slotId, record] : plugins)
            editorOpen = editorOpen || record->editorWindow != nullptr;
    }
    const char* const behindOther =
        "A plug-in's creation that was given up earlier has not returned; no plug-in is "
        "created beside it.";
    if (editorOpen)
    {
        std::unique_lock<std::mutex> serial(pluginCallBound::callLock(), std::try_to_lock);
        if (!serial.owns_lock())
        {
            lastError = behindOther;
            noteLoadDetail(bundle, "not created");
            return false;
        }
        made = work();
    }
    else
        switch (pluginCallBound::run<Creation>(limitMs, work, made, leaveCreation))
        {
        case pluginCallBound::Outcome::returned:
            break;
        case pluginCallBound::Outcome::notAnswered:
            lastError = "The plug-in did not answer within " + std::to_string(limitMs) + " ms.";
            noteLoadDetail(bundle, "its creation was given up; the thread that runs it is left to it");
            return false;
        case pluginCallBound::Outcome::behindOther:
            lastError = behindOther;
            noteLoadDetail(bundle, "not created");
            return false;
        }
    if (!made.detail.empty())
        setLoadDetail(made.detail);
    if (made.record == nullptr)
    {
        lastError = made.error;
        return false;
    }
    return true;
}

void OrvanelVST3Host::unloadTrack(int32_t trackId)
{
    impl->unloadWhere([trackId](const HostedPlugin& record)
                      { return record.trackId == trackId && record.role != PluginRole::masterEffect; });
}

void OrvanelVST3Host::unloadInstrument(int32_t trackId)
{
    impl->unloadWhere([trackId](const HostedPlugin& record)
                      { return record.trackId == trackId && record.role == PluginRole::instrument; });
}

bool OrvanelVST3Host::unloadSlot(int32_t slotId)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    if (impl->plugins.count(slotId) == 0)
    {
        impl->lastError = "VST3 plugin is not loaded.";
        return false;
    }
    impl->unloadWhere([slotId](const HostedPlugin& record) { return record.slotId == slotId; });
    impl->lastError.clear();
    return true;
}

bool OrvanelVST3Host::openEditor(int32_t slotId)
{
    Impl& s = *impl;
    const X11ConnectionWatch::QuietBrokenPipe quietPipe;
    try
    {
        ensureInitialised();
        // The lock would wait for the message thread to dispatch, which only
        // this thread's host application can make it do; editor windows are
        // built on the message thread.
        if (!isMessageThread())
        {
            s.lastError = "Could not acquire JUCE message manager lock for the VST3 GUI.";
            return false;
        }
        const juce::MessageManagerLock messageLock;
        if (!messageLock.lockWasGained())
        {
            s.lastError = "Could not acquire JUCE message manager lock for the VST3 GUI.";
            return false;
        }

        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        const auto found = s.plugins.find(slotId);
        if (found == s.plugins.end() || found->second->instance == nullptr)
        {
            s.lastError = "VST3 plugin is not loaded.";
            return false;
        }
        HostedPlugin& record = *found->second;

        // JUCE's connection is reused: a server that went away or stopped
        // answering since would end the process or hold the call.
        if (X11ConnectionWatch::lost())
        {
            s.lastError = "No desktop display is available for the VST3 editor: the connection to the X "
                          "server was lost.";
            return false;
        }
        if (!X11ConnectionWatch::answersWithin(X11DisplayProbe::defaultLimit))
        {
            s.lastError = "No desktop display is available for the VST3 editor: the X server did not "
                          "answer within 2 s.";
            return false;
        }
        if (record.editorWindow != nullptr)
        {
            X11ErrorTrap trap;
            record.editorWindow->setVisible(true);
            record.editorWindow->toFront(true);
            s.lastError.clear();
            return true;
        }

        // JUCE cannot make a window without a display (with no X server it
        // crashes in the attempt), so nothing is created then. Without
        // DISPLAY, JUCE still tries the display ":0", while a plug-in's own
        // toolkit finds none and crashes building its editor (seen with
        // ZamComp's): both must see the same display.
        const char* displayVariable = std::getenv("DISPLAY");
        // Xlib waits for ever on a display that accepts and never answers.
        const std::string silentDisplay = X11DisplayProbe::silentDisplayReason(displayVariable);
        if (!silentDisplay.empty())
        {
            s.lastError = "No desktop display is available for the VST3 editor: " + silentDisplay;
            return false;
        }
        if (displayVariable == nullptr || *displayVariable == '\0' ||
            juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            s.lastError = "No desktop display is available for the VST3 editor.";
            return false;
        }

        // After the display check, which connects JUCE to the X server.
        X11ConnectionWatch::watch();
        X11ErrorTrap trap;
        auto window = std::make_unique<PluginEditorWindow>("Orvanel VST3 - " + record.instance->getName());
        window->setUsingNativeTitleBar(true);
        window->setResizable(true, true);
        if (juce::AudioProcessorEditor* editor = record.instance->createEditorIfNeeded())
        {
            const int width = std::max(editor->getWidth(), minimumEditorWidth);
            const int height = std::max(editor->getHeight(), minimumEditorHeight);
            window->setContentOwned(new EditorHolder(editor), true);
            window->centreWithSize(width, height);
            window->setVisible(true);
            window->toFront(true);
        }
        record.editorWindow = std::move(window);
        ExitRelease::registerHandler();

        if (record.editorWindow != nullptr && record.instance->getActiveEditor() != nullptr)
        {
            s.lastError.clear();
            return true;
        }
        record.editorWindow.reset();
        s.lastError = "This VST3 does not provide a native GUI.";
        return false;
    }
    catch (const std::exception& e)
    {
        s.lastError = std::string("VST3 editor could not be opened: ") + e.what() + ".";
    }
    catch (...)
    {
        s.lastError = "VST3 editor could not be opened.";
    }
    return false;
}

bool OrvanelVST3Host::setParameter(int32_t slotId, int32_t parameterIndex, float value)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    const auto found = s.plugins.find(slotId);
    if (found == s.plugins.end() || found->second->instance == nullptr)
    {
        s.lastError = "VST3 plugin is not loaded.";
        return false;
    }
    const auto& parameters = found->second->instance->getParameters();
    if (parameterIndex >= 0 && parameterIndex < parameters.size())
    {
        if (juce::AudioProcessorParameter* parameter = parameters[parameterIndex])
        {
            // NaN fails the first comparison and ends at 1.
            const float limited = !(value < 1.0f) ? 1.0f : (value < 0.0f ? 0.0f : value);
            parameter->setValueNotifyingHost(limited);
            s.lastError.clear();
            return true;
        }
    }
    s.lastError = "VST3 parameter index is out of range.";
    return false;
}

bool OrvanelVST3Host::setParameterText(int32_t slotId, int32_t parameterIndex, const char* text)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    const auto found = s.plugins.find(slotId);
    if (found == s.plugins.end() || found->second->instance == nullptr)
    {
        s.lastError = "VST3 plugin is not loaded.";
        return false;
    }
    const auto& parameters = found->second->instance->getParameters();
    juce::AudioProcessorParameter* parameter =
        parameterIndex >= 0 && parameterIndex < parameters.size() ? parameters[parameterIndex] : nullptr;
    if (parameter == nullptr)
    {
        s.lastError = "VST3 parameter index is out of range.";
        return false;
    }
    float value = 0.0f;
    if (text == nullptr || !valueForDisplayText(*parameter, juce::String::fromUTF8(text), value))
    {
        s.lastError = "VST3 parameter text is not understood by the plug-in.";
        return false;
    }
    parameter->setValueNotifyingHost(value);
    s.lastError.clear();
    return true;
}

void OrvanelVST3Host::setCommandQueue(RenderCommandQueue* commands)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    impl->commands = commands;
}

void OrvanelVST3Host::shutdown()
{
    // Off the message thread (the process exits from a thread of its own,
    // such as a plug-in's that lost its X connection) JUCE would wait for the
    // message thread to destroy each instance, and that thread may itself be
    // waiting for this one: the plug-ins are left to the end of the process.
    // So they are after the release at exit began (an exit from inside it).
    if ((juce::MessageManager::getInstanceWithoutCreating() != nullptr && !isMessageThread()) ||
        ExitRelease::running())
    {
        Impl& s = *impl;
        std::unique_lock<std::recursive_mutex> lock(s.hostLock, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        s.publishRack(true);
        for (auto& [slotId, record] : s.plugins)
            Impl::leaveAsItIs(std::move(record));
        s.plugins.clear();
        s.trackEffects.clear();
        s.masterEffects.clear();
        return;
    }
    impl->releaseAll();
}

void OrvanelVST3Host::forgetScans()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    s.catalogueJson = emptyCatalogue;
    s.lv2CatalogueJson = emptyCatalogue;
    s.vst3Failures.clear();
    s.lv2Failures.clear();
    s.scanner.setTimeoutMs(PluginScanner::defaultTimeoutMs);
    s.sampleRate = 44100.0;
    s.blockSize = 512;
    s.nonRealtime = false;
    s.lastError.clear();
}

bool OrvanelVST3Host::dispatchEditorMessages(int maxMilliseconds)
{
    if (!impl->guiReady || !isMessageThread())
        return false;
    const X11ConnectionWatch::QuietBrokenPipe quietPipe;
    try
    {
        const double start = juce::Time::getMillisecondCounterHiRes();
        // Serving the windows makes round trips to the X server, which wait
        // for ever on one that stopped answering: it is asked first, within
        // the call's budget. Once the connection is lost nothing is served.
        // A server that answers does so within a fraction of a millisecond; a
        // short budget still gives it a moment, except once it failed to
        // answer, when its pending reply is only looked for.
        const std::chrono::milliseconds budget(std::max(maxMilliseconds, 0));
        const auto limit = X11ConnectionWatch::unresponsive() ? budget : std::max(budget, answerMoment);
        if (!X11ConnectionWatch::answersWithin(limit))
            return false;
        X11ErrorTrap trap;
        const double end = start + std::max(maxMilliseconds, 0);
        // Without a time budget, what is pending now is dispatched; a steady
        // stream of new messages cannot hold the call longer than this.
        const double pendingLimit = start + 50.0;
        for (;;)
        {
            const bool dispatched = juce::dispatchNextMessageOnSystemQueue(true);
            const double now = juce::Time::getMillisecondCounterHiRes();
            if (maxMilliseconds <= 0)
            {
                if (!dispatched || now >= pendingLimit)
                    break;
                continue;
            }
            if (now >= end)
                break;
            if (!dispatched)
                juce::Thread::sleep(static_cast<int>(std::min(1.0, end - now)));
        }
    }
    catch (...)
    {
        // A window callback that throws ends this round of dispatching.
    }
    return true;
}

const std::string& OrvanelVST3Host::getLastError() const
{
    return impl->lastError;
}

bool OrvanelVST3Host::getSlotInfo(int32_t slotId, SlotInfo& info)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    const auto found = impl->plugins.find(slotId);
    if (found == impl->plugins.end())
        return false;
    const HostedPlugin& record = *found->second;
    info = SlotInfo{};
    info.trackId = record.trackId;
    info.effectPosition = record.effectPosition;
    info.inputChannels = record.inputChannels;
    info.outputChannels = record.outputChannels;
    if (record.editorWindow != nullptr)
    {
        info.hasEditorWindow = true;
        info.editorWindowVisible = record.editorWindow->isVisible();
        info.editorWindowWidth = record.editorWindow->getWidth();
        info.editorWindowHeight = record.editorWindow->getHeight();
    }
    return true;
}

juce::AudioPluginInstance* OrvanelVST3Host::getPluginInstance(int32_t slotId)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    const auto found = impl->plugins.find(slotId);
    return found == impl->plugins.end() ? nullptr : found->second->instance.get();
}

juce::Component* OrvanelVST3Host::getEditorWindow(int32_t slotId)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    const auto found = impl->plugins.find(slotId);
    return found == impl->plugins.end() ? nullptr : found->second->editorWindow.get();
}

double OrvanelVST3Host::getPreparedSampleRate()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return impl->sampleRate;
}

int OrvanelVST3Host::getPreparedBlockSize()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return impl->blockSize;
}

namespace
{
// A channel message other than a note, at its own length (program change and
// channel pressure have one data byte).
juce::MidiMessage channelMessage(const ScheduledNote& event)
{
    const int kind = event.status & 0xF0;
    if (kind == 0xC0 || kind == 0xD0)
        return juce::MidiMessage(event.status, event.data1);
    return juce::MidiMessage(event.status, event.data1, event.data2);
}
} // namespace

void OrvanelVST3Host::sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept
{
    try
    {
        // The framework keeps 7 bits of a note number: a note outside MIDI's
        // range would reach the plug-in as another one (the engine's
        // exports refuse them; this holds for every other source too).
        if (isNoteEvent(event) && !isValidNote(event.channel, event.note))
            return;
        const int channel = event.channel + 1;
        const juce::MidiMessage message = !isNoteEvent(event) ? channelMessage(event)
                                          : startsNote(event)
                                              ? juce::MidiMessage::noteOn(channel, event.note, event.velocity)
                                              : juce::MidiMessage::noteOff(channel, event.note);
        const int offset = std::max(sampleOffset, 0);
        for (HostedPlugin* record : impl->rack)
            if (record->trackId == event.trackId && record->heldBy.load(std::memory_order_acquire) == 0)
                record->midiBuffer.addEvent(message, offset);
    }
    catch (...)
    {
        // Growing a MIDI buffer past its reserve failed: the event is lost.
    }
}

namespace
{
// Audio thread. Whether the first channels of a processed piece hold only
// finite samples: x * 0 is 0 for every finite x and NaN otherwise.
bool allFinite(const juce::AudioBuffer<float>& buffer, int channels, int length) noexcept
{
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        const float* samples = buffer.getReadPointer(c);
        for (int i = 0; i < length; ++i)
            sum += samples[i] * 0.0f;
    }
    return sum == 0.0f;
}
} // namespace

bool OrvanelVST3Host::Impl::processRange(HostedPlugin& record, float* left, float* right, int start,
                                         int length, int numSamples, const BlockTiming& timing, bool adds,
                                         bool lastRange, ChainGuard* guard) noexcept
{
    // Plug-ins are prepared only on the host thread, out of the audio
    // thread's hands: JUCE sets a VST3 plug-in up under the message-manager
    // lock. A range longer than the prepared block is processed in
    // prepared-size pieces, and a device rate that differs from the prepared
    // one plays at the prepared rate until setAudioSettings brings the new
    // one.
    const int channels =
        std::min(std::max({2, record.inputChannels, record.outputChannels}), record.scratchChannels);
    const int piece = std::min(record.preparedBlockSize, record.scratchSamples);
    for (int done = 0; done < length; done += piece)
    {
        const int at = start + done;
        const int pieceLength = std::min(piece, length - done);
        record.scratch.setSize(channels, pieceLength, false, false, true);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::clear(record.scratch.getWritePointer(c), pieceLength);
        if (!adds && record.inputChannels >= 2)
        {
            juce::FloatVectorOperations::copy(record.scratch.getWritePointer(0), left + at, pieceLength);
            juce::FloatVectorOperations::copy(record.scratch.getWritePointer(1),
                                              right != nullptr ? right + at : left + at, pieceLength);
        }
        else if (!adds && record.inputChannels == 1)
        {
            float* in = record.scratch.getWritePointer(0);
            juce::FloatVectorOperations::copy(in, left + at, pieceLength);
            if (right != nullptr)
            {
                juce::FloatVectorOperations::add(in, right + at, pieceLength);
                juce::FloatVectorOperations::multiply(in, 0.5f, pieceLength);
            }
        }

        // Each piece takes the events that fall in it (the last one also any
        // beyond).
        juce::MidiBuffer* midi = &record.midiBuffer;
        if (pieceLength < numSamples)
        {
            record.pieceMidi.clear();
            const bool lastPiece = lastRange && done + pieceLength >= length;
            for (const juce::MidiMessageMetadata event : record.midiBuffer)
                if (event.samplePosition >= at && (lastPiece || event.samplePosition < at + pieceLength))
                    record.pieceMidi.addEvent(event.data, event.numBytes,
                                              std::min(event.samplePosition - at, pieceLength - 1));
            midi = &record.pieceMidi;
        }
        record.playHead.set(timing, at);
        // A plug-in that throws is left out for the piece.
        if (guard != nullptr)
            guard->enter();
        bool threw = false;
        try
        {
            record.instance->processBlock(record.scratch, *midi);
        }
        catch (...)
        {
            threw = true;
        }
        if (guard != nullptr && !guard->leave())
            return false;
        if (threw)
            continue;
        // Nor may one plug-in's NaN or infinite samples poison the mix: such
        // a piece is left out (an effect's audio passes unchanged).
        const int written = std::min(std::max(record.outputChannels, 1), channels);
        if (!allFinite(record.scratch, written, pieceLength))
            continue;
        const float* outLeft = record.scratch.getReadPointer(0);
        const float* outRight = record.outputChannels >= 2 ? record.scratch.getReadPointer(1) : nullptr;
        if (adds)
        {
            juce::FloatVectorOperations::add(left + at, outLeft, pieceLength);
            if (right != nullptr && outRight != nullptr)
                juce::FloatVectorOperations::add(right + at, outRight, pieceLength);
        }
        else if (record.outputChannels > 0)
        {
            if (right == nullptr && outRight != nullptr)
            {
                juce::FloatVectorOperations::copy(left + at, outLeft, pieceLength);
                juce::FloatVectorOperations::add(left + at, outRight, pieceLength);
                juce::FloatVectorOperations::multiply(left + at, 0.5f, pieceLength);
                continue;
            }
            juce::FloatVectorOperations::copy(left + at, outLeft, pieceLength);
            if (right != nullptr)
                juce::FloatVectorOperations::copy(right + at, outRight != nullptr ? outRight : outLeft,
                                                  pieceLength);
        }
    }
    return true;
}

bool OrvanelVST3Host::Impl::runPlugin(HostedPlugin& record, float* left, float* right, int numSamples,
                                      const BlockTiming& timing, bool adds, ChainGuard* guard) noexcept
{
    if (record.instance == nullptr || record.preparedBlockSize <= 0 || left == nullptr ||
        record.givenUp.load(std::memory_order_acquire))
        return true;
    const auto& parameters = record.instance->getParameters();
    int cursor = 0;
    size_t change = 0;
    while (cursor < numSamples)
    {
        // The changes at the cursor act before the samples from there on;
        // the range ends at the plug-in's next change.
        int next = numSamples;
        for (; change < blockChangeCount; ++change)
        {
            const ParameterChange& c = blockChanges[change];
            if (c.slotId != record.slotId)
                continue;
            if (c.blockOffset > cursor)
            {
                next = std::min(static_cast<int>(c.blockOffset), numSamples);
                break;
            }
            if (c.parameterIndex >= 0 && c.parameterIndex < parameters.size())
                if (juce::AudioProcessorParameter* parameter = parameters.getUnchecked(c.parameterIndex))
                    parameter->setValue(c.value); // the framework's lock-free path to the plug-in
        }
        if (!processRange(record, left, right, cursor, next - cursor, numSamples, timing, adds,
                          next >= numSamples, guard))
            return false;
        cursor = next;
    }
    record.midiBuffer.clear();
    return true;
}

bool OrvanelVST3Host::rendersOnBuses() const noexcept
{
    return true;
}

int OrvanelVST3Host::maxBusSamples() const noexcept
{
    const RackLayout* layout = impl->layout.get();
    return layout != nullptr ? layout->busSamples : INT_MAX;
}

const TrackBus* OrvanelVST3Host::beginBuses(int numSamples, size_t& count) noexcept
{
    RackLayout* layout = impl->layout.get();
    count = 0;
    if (layout == nullptr || numSamples <= 0 || numSamples > layout->busSamples)
        return nullptr;
    for (size_t i = 0; i < layout->chains.size(); ++i)
    {
        TrackChain& chain = layout->chains[i];
        const int state = layout->chainStates[i].load(std::memory_order_acquire);
        if (state == chainReturned)
        {
            // The given-up job is out: the chain is the audio thread's again.
            layout->buses[i].left = chain.left.data();
            layout->buses[i].right = chain.right.data();
            layout->chainStates[i].store(chainIdle, std::memory_order_relaxed);
        }
        // A chain a given-up job still owns is left alone: its track renders
        // on the spare bus, and its chain is skipped.
        float* const left = state == chainGivenUp ? chain.spareLeft.data() : chain.left.data();
        float* const right = state == chainGivenUp ? chain.spareRight.data() : chain.right.data();
        std::fill(left, left + numSamples, 0.0f);
        std::fill(right, right + numSamples, 0.0f);
    }
    count = layout->buses.size();
    return layout->buses.data();
}

void OrvanelVST3Host::beginTrackChains(int numSamples, const BlockTiming& timing) noexcept
{
    Impl& s = *impl;
    s.blockChangeCount = 0;
    if (!timing.playing)
        s.parameterTimeline.stopped();
    else if (timing.scale.isIdentity())
        s.blockChangeCount = s.parameterTimeline.collectBlock(timing.timelineSample, numSamples,
                                                              s.blockChanges.data(), s.blockChanges.size());
    else
    {
        // Points are timeline samples: the ones that sound in this block,
        // each at its render sample.
        const TimelineScale& scale = timing.scale;
        const int64_t from = scale.firstAtOrAfter(timing.timelineSample);
        const int64_t to = scale.firstAtOrAfter(timing.timelineSample + (numSamples > 0 ? numSamples : 0));
        const int64_t span = to - from;
        s.blockChangeCount =
            s.parameterTimeline.collectBlock(from, span < INT32_MAX ? static_cast<int>(span) : INT32_MAX,
                                             s.blockChanges.data(), s.blockChanges.size());
        for (size_t i = 0; i < s.blockChangeCount; ++i)
        {
            ParameterChange& change = s.blockChanges[i];
            const int64_t at = scale.toRender(from + change.blockOffset) - timing.timelineSample;
            change.blockOffset = at > 0 ? static_cast<int32_t>(at < numSamples ? at : numSamples - 1) : 0;
        }
    }
    RackLayout* layout = s.layout.get();
    if (layout == nullptr || numSamples <= 0 || numSamples > layout->busSamples)
        for (HostedPlugin* record : s.rack)
            if (record->heldBy.load(std::memory_order_acquire) == 0)
                record->midiBuffer.clear();
}

bool OrvanelVST3Host::renderTrackChain(size_t busIndex, int numSamples, const BlockTiming& timing) noexcept
{
    Impl& s = *impl;
    RackLayout* layout = s.layout.get();
    if (layout == nullptr || numSamples <= 0 || numSamples > layout->busSamples ||
        busIndex >= layout->chains.size())
        return true;
    std::atomic<int>& state = layout->chainStates[busIndex];
    const int before = state.load(std::memory_order_acquire);
    if (before == chainGivenUp || before == chainReturned)
        return true; // its job of an earlier block still owns it
    state.store(chainInHost, std::memory_order_seq_cst);
    TrackChain& chain = layout->chains[busIndex];
    ChainGuard guard{state, layout->chainPlugin[busIndex], 0};
    bool kept = true;
    try
    {
        for (HostedPlugin* instrument : chain.instruments)
        {
            if (!(kept = s.runPlugin(*instrument, chain.left.data(), chain.right.data(), numSamples, timing,
                                     true, &guard)))
                break;
            ++guard.index;
        }
        for (size_t i = 0; kept && i < chain.effects.size(); ++i, ++guard.index)
            kept = s.runPlugin(*chain.effects[i], chain.left.data(), chain.right.data(), numSamples, timing,
                               false, &guard);
        if (kept)
        {
            chain.alignLeft.process(chain.left.data(), numSamples);
            chain.alignRight.process(chain.right.data(), numSamples);
        }
    }
    catch (...)
    {
        // Nothing leaves the audio thread.
    }
    if (kept)
    {
        state.store(chainIdle, std::memory_order_release);
        return true;
    }
    // Given up inside a plug-in: hand everything back, the layout last.
    std::vector<HostedPlugin*>* lists[2] = {&chain.instruments, &chain.effects};
    state.store(chainReturned, std::memory_order_release);
    for (std::vector<HostedPlugin*>* list : lists)
        for (HostedPlugin* record : *list)
            record->heldBy.fetch_sub(1, std::memory_order_acq_rel);
    layout->heldChains.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

size_t OrvanelVST3Host::giveUpRunningChains() noexcept
{
    Impl& s = *impl;
    RackLayout* layout = s.layout.get();
    if (layout == nullptr)
        return 0;
    size_t taken = 0;
    for (size_t i = 0; i < layout->chains.size(); ++i)
    {
        std::atomic<int>& state = layout->chainStates[i];
        if (state.load(std::memory_order_seq_cst) != chainInPlugin)
            continue;
        TrackChain& chain = layout->chains[i];
        // Held before the job can see itself given up, which lets go of them.
        auto hold = [&chain, layout](int by) noexcept
        {
            layout->heldChains.fetch_add(by, std::memory_order_acq_rel);
            for (HostedPlugin* record : chain.instruments)
                record->heldBy.fetch_add(by, std::memory_order_acq_rel);
            for (HostedPlugin* record : chain.effects)
                record->heldBy.fetch_add(by, std::memory_order_acq_rel);
        };
        hold(1);
        int expected = chainInPlugin;
        if (!state.compare_exchange_strong(expected, chainGivenUp, std::memory_order_seq_cst))
        {
            hold(-1); // it came out of the plug-in just now
            continue;
        }
        const size_t plugin = static_cast<size_t>(layout->chainPlugin[i].load(std::memory_order_relaxed));
        HostedPlugin* hung = plugin < chain.instruments.size() ? chain.instruments[plugin]
                             : plugin - chain.instruments.size() < chain.effects.size()
                                 ? chain.effects[plugin - chain.instruments.size()]
                                 : nullptr;
        if (hung != nullptr)
            hung->givenUp.store(true, std::memory_order_release);
        // The track renders silence on its spare bus from now on.
        std::fill(chain.spareLeft.begin(), chain.spareLeft.end(), 0.0f);
        std::fill(chain.spareRight.begin(), chain.spareRight.end(), 0.0f);
        layout->buses[i].left = chain.spareLeft.data();
        layout->buses[i].right = chain.spareRight.data();
        s.chainsGivenUp.fetch_add(1, std::memory_order_relaxed);
        ++taken;
    }
    return taken;
}

uint64_t OrvanelVST3Host::getPluginJobsGivenUp() const noexcept
{
    return impl->chainsGivenUp.load(std::memory_order_relaxed);
}

int OrvanelVST3Host::getPluginJobsHeld()
{
    Impl& s = *impl;
    int held = s.heldJobs();
    // The live layout is read under the host lock, which keeps it in place.
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    if (s.layout != nullptr)
        held += s.layout->heldChains.load(std::memory_order_acquire);
    return held;
}

int OrvanelVST3Host::chainWeight(size_t busIndex) const noexcept
{
    const RackLayout* layout = impl->layout.get();
    if (layout == nullptr || busIndex >= layout->chains.size())
        return 0;
    const TrackChain& chain = layout->chains[busIndex];
    return static_cast<int>(chain.instruments.size() + chain.effects.size());
}

void OrvanelVST3Host::renderTracks(int numSamples, const BlockTiming& timing) noexcept
{
    beginTrackChains(numSamples, timing);
    const RackLayout* layout = impl->layout.get();
    if (layout == nullptr)
        return;
    for (size_t chain = 0; chain < layout->chains.size(); ++chain)
        (void)renderTrackChain(chain, numSamples, timing);
}

void OrvanelVST3Host::alignDirectSound(float* const* outputs, int numChannels, int numSamples) noexcept
{
    RackLayout* layout = impl->layout.get();
    if (layout == nullptr || outputs == nullptr || numChannels <= 0)
        return;
    layout->directLeft.process(outputs[0], numSamples);
    if (numChannels > 1)
        layout->directRight.process(outputs[1], numSamples);
}

void OrvanelVST3Host::renderMaster(float* const* outputs, int numChannels, int numSamples,
                                   const BlockTiming& timing) noexcept
{
    Impl& s = *impl;
    RackLayout* layout = s.layout.get();
    if (layout == nullptr || outputs == nullptr || numChannels <= 0 || outputs[0] == nullptr ||
        numSamples <= 0)
        return;
    float* right = numChannels > 1 ? outputs[1] : nullptr;
    try
    {
        for (HostedPlugin* record : layout->master)
            s.runPlugin(*record, outputs[0], right, numSamples, timing, false);
    }
    catch (...)
    {
    }
}

void OrvanelVST3Host::renderPlugins(float* const* outputs, int numChannels, int numSamples,
                                    double sampleRate) noexcept
{
    if (outputs == nullptr || numChannels <= 0 || numSamples <= 0)
        return;
    const int piece = maxBusSamples();
    BlockTiming timing;
    timing.sampleRate = sampleRate;
    float* pieceOutputs[scratchDeviceChannels] = {};
    const int channels = std::min(numChannels, scratchDeviceChannels);
    for (int done = 0; done < numSamples; done += piece)
    {
        const int length = std::min(piece, numSamples - done);
        for (int c = 0; c < channels; ++c)
            pieceOutputs[c] = outputs[c] != nullptr ? outputs[c] + done : nullptr;
        size_t count = 0;
        const TrackBus* buses = beginBuses(length, count);
        renderTracks(length, timing);
        for (size_t b = 0; b < count; ++b)
        {
            if (pieceOutputs[0] != nullptr)
                juce::FloatVectorOperations::add(pieceOutputs[0], buses[b].left, length);
            if (channels > 1 && pieceOutputs[1] != nullptr)
                juce::FloatVectorOperations::add(pieceOutputs[1], buses[b].right, length);
        }
        renderMaster(pieceOutputs, channels, length, timing);
    }
}

int OrvanelVST3Host::getLatencySamples()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    // A plug-in may change its latency after it was set up (the framework
    // hears of it on this thread); the layout follows when asked.
    std::map<int32_t, std::pair<int, int>> perTrack; // instruments (the longest), effects (the sum)
    int master = 0;
    for (const auto& [slotId, record] : s.plugins)
    {
        if (s.playable(slotId) == nullptr)
            continue;
        const int latency = std::max(record->instance->getLatencySamples(), 0);
        if (record->role == PluginRole::masterEffect)
            master += latency;
        else if (record->role == PluginRole::instrument)
            perTrack[record->trackId].first = std::max(perTrack[record->trackId].first, latency);
        else
            perTrack[record->trackId].second += latency;
    }
    int longest = 0;
    for (const auto& [trackId, latency] : perTrack)
        longest = std::max(longest, latency.first + latency.second);
    if (longest != s.trackLatency || master != s.masterLatency)
        s.publishRack();
    return s.trackLatency + s.masterLatency;
}

std::string OrvanelVST3Host::describeParameters(int32_t slotId, bool& found)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    HostedPlugin* record = s.playable(slotId);
    found = record != nullptr;
    if (record == nullptr)
    {
        s.lastError = "VST3 plugin is not loaded.";
        return "{\"parameters\":[],\"latencySamples\":0}";
    }
    std::string out = "{\"parameters\":[";
    const auto& parameters = record->instance->getParameters();
    const std::vector<bool> programChanges = programChangeParameters(*record->instance);
    const juce::AudioProcessorParameter* bypass = record->instance->getBypassParameter();
    for (int i = 0; i < parameters.size(); ++i)
    {
        juce::AudioProcessorParameter* parameter = parameters.getUnchecked(i);
        if (parameter == nullptr)
            continue;
        if (i > 0)
            out += ',';
        out += "{\"index\":";
        appendJsonInt(out, i);
        out += ",\"id\":";
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter))
            appendJsonString(out, toUtf8(hosted->getParameterID()));
        else
            appendJsonString(out, std::to_string(i));
        out += ",\"name\":";
        appendJsonString(out, toUtf8(parameter->getName(1024)));
        out += ",\"value\":";
        appendJsonNumber(out, parameter->getValue());
        out += ",\"default\":";
        appendJsonNumber(out, parameter->getDefaultValue());
        out += ",\"text\":";
        appendJsonString(out, toUtf8(parameter->getCurrentValueAsText()));
        out += ",\"label\":";
        appendJsonString(out, toUtf8(parameter->getLabel()));
        out += ",\"steps\":";
        // As VST3 counts them: 0 for a continuous parameter, 1 for a switch.
        const int steps = parameter->getNumSteps();
        appendJsonInt(
            out, steps == juce::AudioProcessor::getDefaultNumParameterSteps() || steps < 1 ? 0 : steps - 1);
        out += ",\"automatable\":";
        appendJsonBool(out, parameter->isAutomatable());
        out += ",\"isProgramChange\":";
        appendJsonBool(out, programChanges[static_cast<size_t>(i)]);
        out += ",\"isBypass\":";
        appendJsonBool(out, parameter == bypass);
        out += '}';
    }
    out += "],\"latencySamples\":";
    appendJsonInt(out, std::max(record->instance->getLatencySamples(), 0));
    out += '}';
    s.lastError.clear();
    return out;
}

namespace
{
// The attribute a saved state carries to name its plug-in class.
const char* const stateClassAttribute = "orvanelClass";

// The saved LV2 states JUCE writes: Turtle text of one preset with the
// plug-in's port values and properties.
bool isLv2StateText(const std::string& text)
{
    return text.find('\0') == std::string::npos && text.find("appliesTo") != std::string::npos &&
           text.find("savedState>") != std::string::npos;
}

bool isLv2StateOf(const std::string& text, const std::string& uri)
{
    return text.find("appliesTo <" + uri + ">") != std::string::npos;
}

juce::String classTag(int uniqueId)
{
    return juce::String::toHexString(uniqueId);
}
} // namespace

bool OrvanelVST3Host::getState(int32_t slotId, std::string& base64)
{
    Impl& s = *impl;
    try
    {
        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        HostedPlugin* record = s.playable(slotId);
        if (record == nullptr)
        {
            s.lastError = "VST3 plugin is not loaded.";
            return false;
        }
        s.deliverParameterChanges(*record);
        juce::MemoryBlock state;
        record->instance->getStateInformation(state);
        // The framework's state is an XML document of the processor's and
        // the controller's state; it is tagged with the plug-in's class so
        // that another plug-in's state is refused when it comes back.
        if (auto xml =
                juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize())))
        {
            xml->setAttribute(stateClassAttribute, classTag(record->uniqueId));
            state.reset();
            juce::AudioProcessor::copyXmlToBinary(*xml, state);
        }
        base64 = juce::Base64::toBase64(state.getData(), state.getSize()).toStdString();
        s.lastError.clear();
        return true;
    }
    catch (...)
    {
        s.lastError = "VST3 state could not be read.";
    }
    return false;
}

bool OrvanelVST3Host::setState(int32_t slotId, const char* base64)
{
    Impl& s = *impl;
    try
    {
        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        HostedPlugin* record = s.playable(slotId);
        if (record == nullptr)
        {
            s.lastError = "VST3 plugin is not loaded.";
            return false;
        }
        if (base64 == nullptr || *base64 == '\0')
        {
            s.lastError = "VST3 state is empty.";
            return false;
        }
        juce::MemoryOutputStream decoded;
        if (!juce::Base64::convertFromBase64(decoded, juce::StringRef(base64)))
        {
            s.lastError = "VST3 state is not valid base64 text.";
            return false;
        }
        if (!record->lv2Uri.empty())
        {
            // An LV2 state is the Turtle text of the plug-in's saved state,
            // which names the plug-in it applies to.
            const std::string text(static_cast<const char*>(decoded.getData()), decoded.getDataSize());
            if (!isLv2StateText(text))
            {
                s.lastError = "VST3 state is not a saved VST3 plug-in state.";
                return false;
            }
            if (!isLv2StateOf(text, record->lv2Uri))
            {
                s.lastError = "VST3 state belongs to another plug-in.";
                return false;
            }
            record->instance->setStateInformation(decoded.getData(), static_cast<int>(decoded.getDataSize()));
            s.lastError.clear();
            return true;
        }
        const auto xml = juce::AudioProcessor::getXmlFromBinary(decoded.getData(),
                                                                static_cast<int>(decoded.getDataSize()));
        if (xml == nullptr || !xml->hasTagName("VST3PluginState") ||
            xml->getChildByName("IComponent") == nullptr)
        {
            s.lastError = "VST3 state is not a saved VST3 plug-in state.";
            return false;
        }
        if (xml->hasAttribute(stateClassAttribute) &&
            xml->getStringAttribute(stateClassAttribute) != classTag(record->uniqueId))
        {
            s.lastError = "VST3 state belongs to another plug-in.";
            return false;
        }
        record->instance->setStateInformation(decoded.getData(), static_cast<int>(decoded.getDataSize()));
        s.lastError.clear();
        return true;
    }
    catch (...)
    {
        s.lastError = "VST3 state could not be set.";
    }
    return false;
}

bool OrvanelVST3Host::scheduleParameter(int32_t slotId, int32_t parameterIndex, float value,
                                        int64_t sampleTime)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    HostedPlugin* record = s.playable(slotId);
    if (record == nullptr)
    {
        s.lastError = "VST3 plugin is not loaded.";
        return false;
    }
    if (parameterIndex < 0 || parameterIndex >= record->instance->getParameters().size())
    {
        s.lastError = "VST3 parameter index is out of range.";
        return false;
    }
    ParameterChange change;
    change.sampleTime = std::max<int64_t>(sampleTime, 0);
    change.slotId = slotId;
    change.parameterIndex = parameterIndex;
    // NaN fails the first comparison and ends at 1.
    change.value = !(value < 1.0f) ? 1.0f : (value < 0.0f ? 0.0f : value);
    if (!s.parameterTimeline.reserveRoom(change))
    {
        s.lastError = "VST3 parameter schedule is full.";
        return false;
    }
    if (s.commands == nullptr)
        s.parameterTimeline.insert(change);
    else
        s.commands->post([&s, change]() noexcept { s.parameterTimeline.insert(change); });
    s.lastError.clear();
    return true;
}

void OrvanelVST3Host::clearScheduledParameters(int32_t trackId)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    std::vector<int32_t> slots;
    for (const auto& [slotId, record] : s.plugins)
        if (record->trackId == trackId && record->role != PluginRole::masterEffect)
            slots.push_back(slotId); // in slot order: sorted
    if (slots.empty())
        return;
    if (s.commands == nullptr)
        s.parameterTimeline.removeSlots(slots.data(), slots.size());
    else
        s.commands->post([&s, slots = std::move(slots)]() noexcept
                         { s.parameterTimeline.removeSlots(slots.data(), slots.size()); });
}

void OrvanelVST3Host::clearScheduledParameters()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    if (s.commands == nullptr)
        s.parameterTimeline.clear();
    else
        s.commands->post([&s]() noexcept { s.parameterTimeline.clear(); });
}
