#include "vst3/OrvanelVST3Host.h"

#include "devices/ForkedChild.h"
#include "engine/JsonText.h"
#include "render/MidiEventQueue.h"
#include "render/RenderCommandQueue.h"
#include "vst3/Vst3ClassChoice.h"
#include "vst3/Vst3Paths.h"
#include "vst3/X11DisplayProbe.h"
#include "vst3/X11ErrorTrap.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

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

struct HostedPlugin
{
    int32_t slotId = 0;
    int32_t trackId = 0;
    int inputChannels = 0;
    int outputChannels = 1;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::MidiBuffer midiBuffer; // the events of the next block, at their offsets
    juce::MidiBuffer pieceMidi;  // those of one piece of a block longer than prepared
    // Declared after the instance: the editor inside goes first.
    std::unique_ptr<OrvanelVST3Host::PluginEditorWindow> editorWindow;

    // The buffer each sub-block is processed in, allocated whenever the
    // plug-in is prepared, with room for scratchChannels x scratchSamples.
    juce::AudioBuffer<float> scratch;
    int scratchChannels = 0;
    int scratchSamples = 0;
    // The block size the instance was last prepared for; 0 before that.
    int preparedBlockSize = 0;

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

juce::String toJuceString(const std::filesystem::path& path)
{
    return juce::String::fromUTF8(pathToUtf8(path).c_str());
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

void writeDescriptionJson(std::string& out, const juce::PluginDescription& description,
                          const std::string& candidate, int classIndex, bool& first)
{
    if (!first)
        out += ',';
    first = false;
    out += "{\"name\":";
    appendJsonString(out, toUtf8(description.name));
    out += ",\"descriptiveName\":";
    appendJsonString(out, toUtf8(description.descriptiveName));
    out += ",\"manufacturer\":";
    appendJsonString(out, toUtf8(description.manufacturerName));
    out += ",\"version\":";
    appendJsonString(out, toUtf8(description.version));
    out += ",\"category\":";
    appendJsonString(out, toUtf8(description.category));
    out += ",\"format\":";
    appendJsonString(out, toUtf8(description.pluginFormatName));
    out += ",\"file\":";
    appendJsonString(out, toUtf8(description.fileOrIdentifier));
    out += ",\"path\":";
    appendJsonString(out, candidate);
    out += ",\"uniqueId\":";
    appendJsonInt(out, static_cast<int32_t>(description.uniqueId));
    out += ",\"classIndex\":";
    appendJsonInt(out, classIndex);
    out += ",\"isInstrument\":";
    appendJsonBool(out, description.isInstrument);
    out += ",\"inputChannels\":";
    appendJsonInt(out, description.numInputChannels);
    out += ",\"outputChannels\":";
    appendJsonInt(out, description.numOutputChannels);
    out += ",\"hasSharedContainer\":";
    appendJsonBool(out, description.hasSharedContainer);
    out += ",\"compatibility\":\"metadata-ok\"}";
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

protected:
    ~ExitRelease() = default;

private:
    static void releaseAll()
    {
        // A forked child shares the parent's X connection and plug-in threads.
        if (!isMessageThread() || ForkedChild::isForkedChild())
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
    // The audio thread's own list of the plug-ins it processes, in slot
    // order; replaced as a whole by command.
    std::vector<HostedPlugin*> rack;
    RenderCommandQueue* commands = nullptr;
    std::string catalogueJson = emptyCatalogue;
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

    // With hostLock held (the message thread).
    void closeEditorWindow(HostedPlugin& record)
    {
        if (record.editorWindow == nullptr)
            return;
        std::unique_ptr<PluginEditorWindow> window = std::move(record.editorWindow);
        X11ErrorTrap trap;
        if (isMessageThread())
        {
            // Granted at once on the message thread.
            const juce::MessageManagerLock messageLock;
            if (messageLock.lockWasGained())
            {
                window->setVisible(false);
                window.reset();
                return;
            }
        }
        // Off the message thread nobody else serves the window while the
        // host application makes this one call (calls come one at a time),
        // so it is destroyed here: the editor must go before the instance.
        window.reset();
    }

    // With hostLock held. Hands the audio thread the list of the plug-ins
    // in `plugins` (or none) and returns once it renders with that list, so
    // that a plug-in left out may be prepared or destroyed.
    void publishRack(bool empty = false)
    {
        std::vector<HostedPlugin*> next;
        if (!empty)
        {
            next.reserve(plugins.size());
            for (auto& [slotId, record] : plugins)
                if (record->instance != nullptr && record->preparedBlockSize > 0)
                    next.push_back(record.get());
        }
        if (commands == nullptr)
        {
            rack.swap(next);
            return;
        }
        commands->postAndWait([this, list = std::move(next)]() mutable noexcept { rack.swap(list); });
    }

    // With hostLock held, the record out of the audio thread's list.
    void releaseRecord(HostedPlugin& record)
    {
        closeEditorWindow(record);
        if (record.instance != nullptr)
            record.instance->releaseResources();
    }

    // With hostLock held.
    void releasePlugins()
    {
        publishRack(true);
        X11ErrorTrap trap;
        for (auto& [slotId, record] : plugins)
            if (record->instance != nullptr)
                releaseRecord(*record);
        plugins.clear();
    }

    void releaseAll()
    {
        const std::lock_guard<std::recursive_mutex> lock(hostLock);
        releasePlugins();
        if (guiInitialiser != nullptr)
        {
            guiReady = false;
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
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            juce::DeletedAtShutdown::deleteAll();
    }

    Impl() { ExitRelease::add(this); }
    ~Impl() { ExitRelease::remove(this); }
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
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr && !isMessageThread())
        {
            for (auto& [slotId, record] : impl->plugins)
                record.release();
            impl->plugins.clear();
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
        const auto candidates = collectVst3Candidates(path);
        if (candidates.empty())
        {
            s.lastError = "No VST3 files or packages were found at the requested path.";
            return false;
        }

        std::string text = "{\"plugins\":[";
        std::vector<std::string> errors;
        bool first = true;
        int filesScanned = 0;
        for (const auto& candidate : candidates)
        {
            ++filesScanned;
            const std::string candidateText = pathToUtf8(candidate);
            juce::OwnedArray<juce::PluginDescription> descriptions;
            format->findAllTypesForFile(descriptions, toJuceString(candidate));
            ExitRelease::registerHandler(); // after each module the scan loaded
            if (descriptions.isEmpty())
            {
                errors.push_back("No VST3 classes found: " + candidateText);
                continue;
            }
            for (int i = 0; i < descriptions.size(); ++i)
                if (const auto* description = descriptions.getUnchecked(i))
                    writeDescriptionJson(text, *description, candidateText, i, first);
        }
        text += "],\"filesScanned\":";
        appendJsonInt(text, filesScanned);
        text += ",\"errors\":[";
        for (size_t i = 0; i < errors.size(); ++i)
        {
            if (i > 0)
                text += ',';
            appendJsonString(text, errors[i]);
        }
        text += "]}";

        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        s.catalogueJson = std::move(text);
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
        if (record->instance != nullptr)
            record->prepare(rate, size);
    s.publishRack();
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
        if (record->instance == nullptr)
            continue;
        record->instance->setNonRealtime(nonRealtime);
        // Released first: a VST3 plug-in reads the processing mode when it is
        // set up, which JUCE skips for an instance already prepared alike.
        if (record->preparedBlockSize > 0)
        {
            record->instance->releaseResources();
            record->preparedBlockSize = 0;
        }
        record->prepare(rate, size);
    }
    s.publishRack();
}

bool OrvanelVST3Host::hasPlugins()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return !impl->plugins.empty();
}

bool OrvanelVST3Host::loadPlugin(int32_t slotId, const char* path, int32_t trackId, double sampleRate,
                                 int blockSize)
{
    Impl& s = *impl;
    if (path == nullptr || *path == '\0')
    {
        s.lastError = "VST3 path is empty.";
        return false;
    }
    try
    {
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

        juce::OwnedArray<juce::PluginDescription> descriptions;
        format->findAllTypesForFile(descriptions, toJuceString(file));
        ExitRelease::registerHandler(); // the module stays loaded, also when the load fails
        if (descriptions.isEmpty())
        {
            s.lastError = "No VST3 plugin description was found for the requested file or package.";
            return false;
        }
        const int chosen = chooseDescription(descriptions);
        if (chosen < 0)
        {
            s.lastError = "No compatible VST3 class was found for the requested plugin.";
            return false;
        }
        const juce::PluginDescription& description = *descriptions.getUnchecked(chosen);

        juce::String frameworkError;
        std::unique_ptr<juce::AudioPluginInstance> instance =
            s.formatManager.createPluginInstance(description, rate, size, frameworkError);
        if (instance == nullptr)
        {
            s.lastError = frameworkError.isNotEmpty() ? toUtf8(frameworkError)
                                                      : "JUCE could not create the VST3 plugin instance.";
            return false;
        }

        const BusLayoutResult layout = negotiateBusLayout(*instance, description, rate, size);

        auto record = std::make_unique<HostedPlugin>();
        record->slotId = slotId;
        record->trackId = trackId;
        record->inputChannels = layout.inputChannels;
        record->outputChannels = layout.outputChannels;
        record->instance = std::move(instance);
        {
            const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
            record->instance->setNonRealtime(s.nonRealtime);
        }
        // Prepares the instance and allocates its scratch and MIDI storage.
        record->prepare(rate, size);

        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        std::unique_ptr<HostedPlugin> replaced;
        const auto existing = s.plugins.find(slotId);
        if (existing != s.plugins.end())
            replaced = std::move(existing->second);
        s.plugins[slotId] = std::move(record);
        s.publishRack();
        if (replaced != nullptr)
        {
            X11ErrorTrap trap;
            s.releaseRecord(*replaced);
            replaced.reset();
        }
        ExitRelease::registerHandler();
        s.lastError.clear();
        return true;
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

void OrvanelVST3Host::unloadTrack(int32_t trackId)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    std::vector<std::unique_ptr<HostedPlugin>> removed;
    for (auto it = s.plugins.begin(); it != s.plugins.end();)
    {
        if (it->second->trackId == trackId)
        {
            removed.push_back(std::move(it->second));
            it = s.plugins.erase(it);
        }
        else
        {
            ++it;
        }
    }
    if (removed.empty())
        return;
    s.publishRack();
    X11ErrorTrap trap;
    for (auto& record : removed)
        s.releaseRecord(*record);
}

bool OrvanelVST3Host::openEditor(int32_t slotId)
{
    Impl& s = *impl;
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

void OrvanelVST3Host::setCommandQueue(RenderCommandQueue* commands)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    impl->commands = commands;
}

void OrvanelVST3Host::shutdown()
{
    impl->releaseAll();
}

bool OrvanelVST3Host::dispatchEditorMessages(int maxMilliseconds)
{
    if (!impl->guiReady || !isMessageThread())
        return false;
    try
    {
        X11ErrorTrap trap;
        const double start = juce::Time::getMillisecondCounterHiRes();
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

void OrvanelVST3Host::sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept
{
    try
    {
        const int channel = std::clamp(event.channel, 0, 15) + 1;
        const juce::MidiMessage message = startsNote(event)
                                              ? juce::MidiMessage::noteOn(channel, event.note, event.velocity)
                                              : juce::MidiMessage::noteOff(channel, event.note);
        const int offset = std::max(sampleOffset, 0);
        for (HostedPlugin* record : impl->rack)
            if (record->trackId == event.trackId)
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

void OrvanelVST3Host::renderPlugins(float* const* outputs, int numChannels, int numSamples,
                                    double /*sampleRate*/) noexcept
{
    if (outputs == nullptr || numChannels <= 0 || numSamples <= 0)
        return;
    Impl& s = *impl;
    try
    {
        // Plug-ins are prepared only on the host thread, out of this list: JUCE
        // sets a VST3 plug-in up under the message-manager lock. A span
        // longer than the prepared block is processed in prepared-size
        // pieces, and a device rate that differs from the prepared one plays
        // at the prepared rate until setAudioSettings brings the new one.
        for (HostedPlugin* entry : s.rack)
        {
            HostedPlugin& record = *entry;
            if (record.instance == nullptr || record.preparedBlockSize <= 0)
                continue;
            const int channels =
                std::min(std::max({1, numChannels, record.inputChannels, record.outputChannels}),
                         record.scratchChannels);
            const int copied = std::min({std::max(record.outputChannels, 1), channels, numChannels});
            const int piece = std::min(record.preparedBlockSize, record.scratchSamples);
            for (int done = 0; done < numSamples; done += piece)
            {
                const int length = std::min(piece, numSamples - done);
                record.scratch.setSize(channels, length, false, false, true);
                for (int c = 0; c < channels; ++c)
                    juce::FloatVectorOperations::clear(record.scratch.getWritePointer(c), length);

                // Each piece takes the events that fall in it (the last one
                // also any beyond). A plug-in that throws is silent for the
                // piece and the others still sound.
                juce::MidiBuffer* midi = &record.midiBuffer;
                if (length < numSamples)
                {
                    record.pieceMidi.clear();
                    const bool lastPiece = done + length >= numSamples;
                    for (const juce::MidiMessageMetadata event : record.midiBuffer)
                        if (event.samplePosition >= done &&
                            (lastPiece || event.samplePosition < done + length))
                            record.pieceMidi.addEvent(event.data, event.numBytes,
                                                      std::min(event.samplePosition - done, length - 1));
                    midi = &record.pieceMidi;
                }
                try
                {
                    record.instance->processBlock(record.scratch, *midi);
                }
                catch (...)
                {
                    continue;
                }

                // Nor may one plug-in's NaN or infinite samples poison the mix:
                // such a piece is left out.
                if (!allFinite(record.scratch, copied, length))
                    continue;
                for (int c = 0; c < copied; ++c)
                    if (outputs[c] != nullptr)
                        juce::FloatVectorOperations::add(outputs[c] + done, record.scratch.getReadPointer(c),
                                                         length);
            }
            record.midiBuffer.clear();
        }
    }
    catch (...)
    {
        // Nothing leaves the audio thread; the rest of this span is silent.
    }
}
