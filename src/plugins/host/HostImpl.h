#pragma once
// The plug-in host's state, shared by the files that implement
// OrvanelVST3Host: the hosted plug-ins by slot, the chains' slots, the audio
// thread's side (rack/PluginRack), scans, LV2 instances and retired records.
//
// Threads: see OrvanelVST3Host.h; hostLock is taken by host threads only.

#include "core/ForkedChild.h"
#include "core/SysexFragments.h"
#include "loaders/LoadDetail.h"
#include "plugins/host/ExitRelease.h"
#include "plugins/host/HostedPlugin.h"
#include "plugins/host/OrvanelVST3Host.h"
#include "plugins/host/rack/PluginRack.h"
#include "plugins/host/rack/RackCommands.h"
#include "plugins/host/rack/RackLayout.h"
#include "plugins/lv2/Lv2Instances.h"
#include "plugins/lv2/Lv2PluginUri.h"
#include "plugins/sandbox/SandboxedPluginInstance.h"
#include "plugins/scan/PluginPathAlias.h"
#include "plugins/scan/PluginScanner.h"
#include "render/RenderCommandQueue.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

const char* const emptyCatalogue = "{\"plugins\":[]}";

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

// Notes "path: reason" with the host's path whole when it could be one (at
// most PATH_MAX bytes) and shortened when not, so that a hostile text is not
// echoed in full.
inline void noteHostPath(const char* path, const std::string& reason)
{
    const std::string text = path;
    noteLoadDetail(text.size() <= PATH_MAX ? text : shortenedForMessage(text), reason);
}

inline std::string toUtf8(const juce::String& text)
{
    return text.toStdString();
}

inline bool isMessageThread()
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->isThisTheMessageThread();
}

struct OrvanelVST3Host::Impl final : ExitRelease, RackLayoutRetirement
{
    juce::AudioPluginFormatManager formatManager;
    std::map<int32_t, std::unique_ptr<HostedPlugin>> plugins;
    bool formatRegistered = false;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> guiInitialiser;
    // Among host threads only: the audio thread never takes it.
    std::recursive_mutex hostLock;
    RenderCommandQueue* commands = nullptr;
    // Host thread: each track's insert effects and the master inserts, by
    // slot, in chain order.
    std::map<int32_t, std::vector<int32_t>> trackEffects;
    std::vector<int32_t> masterEffects;
    // The latency the published layout compensates (tracks, master).
    std::atomic<int> trackLatency{0};
    std::atomic<int> masterLatency{0};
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
    bool closeEditorWindow(HostedPlugin& record);

    HostedPlugin* playable(int32_t slotId)
    {
        const auto found = plugins.find(slotId);
        if (found == plugins.end() || found->second->instance == nullptr ||
            found->second->preparedBlockSize <= 0 || found->second->givenUp.load(std::memory_order_acquire))
            return nullptr;
        return found->second.get();
    }

    // With hostLock held: playable(slotId), or null with the last error set.
    HostedPlugin* playableOrRefused(int32_t slotId)
    {
        HostedPlugin* record = playable(slotId);
        if (record == nullptr)
            lastError = "VST3 plugin is not loaded.";
        return record;
    }
    // With hostLock held: the parameter of the slot's loaded plug-in, or
    // null with the last error saying what is missing.
    juce::AudioProcessorParameter* loadedParameter(int32_t slotId, int32_t parameterIndex);

    // With hostLock held. Builds the layout of the plug-ins in `plugins`:
    // a bus and chain for every track with an instrument plug-in or
    // effects, the master inserts, and the delays that line the chains up.
    std::unique_ptr<RackLayout> buildLayout();

    // With hostLock held. Hands the audio thread the plug-ins in `plugins`
    // (or none) and returns once it renders with them, so that a plug-in
    // left out may be prepared or destroyed; the layout it let go is freed
    // here.
    void publishRack(bool empty = false);

    // What given-up track jobs still hold, freed once they have returned.
    std::mutex retiredLock;
    std::vector<std::unique_ptr<RackLayout>> retiredLayouts;
    std::vector<std::unique_ptr<HostedPlugin>> retiredPlugins;
    // Where the plug-ins' events go (the engine's events).
    PluginEventOutlet events;
    // The audio thread's side: what it renders, replaced by command.
    PluginRack audio{events};

    // Host thread: frees a layout no job holds, keeps one that a job does.
    void retireLayout(std::unique_ptr<RackLayout> old) noexcept override;

    // With hostLock held: a record out of the audio thread's hands is
    // released, or retired while a given-up job still holds it.
    void releaseOrRetire(std::unique_ptr<HostedPlugin> record);

    // With hostLock held: frees what the jobs given up have let go of.
    void sweepRetired();

    // Any thread: track jobs given up that have not returned.
    int heldJobs();

    // With hostLock held. Takes slotId out of every place it held.
    std::unique_ptr<HostedPlugin> takeSlot(int32_t slotId);

    // With hostLock held. The framework hands parameter values set from the
    // host to the plug-in's processor in its next process call, and the
    // processor's state holds what it has taken: so before a state is read,
    // two blocks pass (the one that processes the plug-in, and the one that
    // shows it finished), or, with nothing rendering, one silent block is
    // processed here.
    void deliverParameterChanges(HostedPlugin& record);

    // Host thread, the audio thread not processing the record.
    static void processSilentBlock(HostedPlugin& record);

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
    static void leaveAsItIs(std::unique_ptr<HostedPlugin> record) noexcept;

    // With hostLock held, the record out of the audio thread's list.
    void releaseRecord(HostedPlugin& record);

    // With hostLock held. Keeps an LV2 instance out of use until its worker
    // jobs cannot run any more (reapRetired destroys it).
    void retire(std::unique_ptr<juce::AudioPluginInstance> instance);

    // With hostLock held. Destroys the retired LV2 instances whose worker
    // jobs can no longer run: all of them once the worker has been seen idle
    // since they were retired (a short look, or with waitForAll a wait of at
    // most lv2WorkerWaitMs, after which they go anyway); where the worker
    // cannot be watched, those retired lv2WorkerGraceMs ago (waitForAll
    // waits that out).
    void reapRetired(bool waitForAll);

    // With hostLock held. A hosted LV2 plug-in that has been prepared.
    HostedPlugin* liveLv2();

    // With hostLock held, nothing rendering. An offline render runs faster
    // than the worker loads what LV2 plug-ins asked for as they were
    // prepared (a drum kit, say): the jobs run, and one block hands their
    // results to the plug-ins, before the render starts.
    void settleLv2Work();

    // With hostLock held, the record out of the audio thread's list.
    // Prepares it for the rate and block size. JUCE re-prepares an LV2
    // plug-in by destroying its instance in place, under work the instance
    // may still have queued on the shared worker thread; so an LV2 plug-in
    // that has been prepared (and so processed) gets a fresh instance
    // instead, with the old one's state, and the old one is retired.
    void prepareRecord(HostedPlugin& record, double rate, int size);

    bool renewLv2(HostedPlugin& record, double rate, int size);

    // With hostLock held.
    void releasePlugins();

    void releaseAll();

    void releaseAtExit() override;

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
    // With sandboxed given, the sandbox mode may send the bundle to a
    // sandbox instead (*sandboxed true): every bundle, or those the scan
    // found bad.
    bool admitBundle(PluginScanner::Format format, const std::string& bundle, bool* sandboxed = nullptr);
    // Runs the creation of a plug-in bounded by the probe's time limit; false
    // with the last error and the detail set when it was given up.
    struct Creation
    {
        std::unique_ptr<HostedPlugin> record; // null when the creation failed
        std::string error;                    // then why
        std::string detail;                   // the load detail noted while creating
    };
    bool createBounded(const std::string& bundle, std::function<Creation()> create, Creation& made);
    // A plug-in created in a sandbox process, made a record as any other.
    static Creation createSandboxed(const SandboxedPluginInstance::Request& request, int32_t trackId,
                                    int32_t position, bool master);
    // A creation given up: what it made when it returns is left, never
    // destroyed (its thread is no longer the message thread).
    static void leaveCreation(Creation& made);
    // The scan of either format: folders (false, with the last error set,
    // to stop) names where to look; the bundles found there are probed, and
    // the format's catalogue and failures replaced (an LV2 scan also shows
    // its bundles to the LV2 host). hostPath is the host's own text, noted
    // in the load detail when nothing was found (null or empty: nothing).
    bool scanFormat(PluginScanner::Format format, const char* hostPath,
                    const std::function<bool(std::vector<std::string>&)>& folders);
    // An LV2 plug-in by URI through installRecord; effectPosition -1 for
    // the track's instrument.
    bool loadLv2(OrvanelVST3Host& host, int32_t slotId, const char* uri, int32_t trackId,
                 int32_t effectPosition, double sampleRate, int blockSize);

    Impl() { ExitRelease::add(this); }
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};
