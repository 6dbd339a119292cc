#include "plugins/host/HostImpl.h"

#include "engine/MessageThreadTurn.h"
#include "plugins/host/PluginEditorWindow.h"
#include "plugins/x11/X11ConnectionWatch.h"
#include "plugins/x11/X11DisplayProbe.h"
#include "plugins/x11/X11ErrorTrap.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace juce
{
// JUCE's own Linux dispatch step (juce_linux_Messaging.cpp): runs what is
// ready on the message thread's file descriptors (X events, posted messages,
// timers). True when something was dispatched. MessageManager only offers it
// through runDispatchLoopUntil, which needs modal loops enabled.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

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
} // namespace

bool OrvanelVST3Host::Impl::closeEditorWindow(HostedPlugin& record)
{
    if (record.editorWindow == nullptr)
        return true;
    const X11ConnectionWatch::QuietBrokenPipe quietPipe;
    // Once the server failed to answer, a window after it is given only
    // a moment to see whether it woke up.
    const auto limit =
        X11ConnectionWatch::unresponsive() ? std::chrono::milliseconds(50) : X11DisplayProbe::defaultLimit;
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
#if defined(_WIN32)
        // Windows names no display: the desktop has monitors or none.
        const bool noDisplayNamed = false;
#else
        const bool noDisplayNamed = displayVariable == nullptr || *displayVariable == '\0';
#endif
        if (noDisplayNamed || juce::Desktop::getInstance().getDisplays().displays.isEmpty())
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
