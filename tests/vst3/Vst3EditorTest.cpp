// Editor windows on a private X desktop (Xvfb with openbox): one window per
// plug-in, the close button hides it, sizes, drawing, closing on replacement,
// unloading and shutdown. Desktops that break JUCE (no window manager, no X
// server at all) are tried in child processes, which must survive.

#include "plugins/x11/X11ErrorTrap.h"
#include "support/Vst3TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "support/TestDesktop.h"

#include <chrono>

using namespace vst3test;
using testdesktop::TestDesktop;

namespace
{
constexpr long editorColour = 0x2080c0; // what the test instrument's editor paints
// The window title is a fixed prefix and the plug-in's name, so two slots with the test instrument
// have windows of the same title.
const std::string synthTitle = "Orvanel VST3 - OrvanelTestSynth";

// Serves the windows until the condition holds. The deadline only ends a
// wait that fails: on a loaded machine a window may take seconds to map.
template <typename Condition>
bool pumpUntil(OrvanelVST3Host& host, Condition condition, int timeoutMs = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
        // Windows are created, drawn and hidden only while messages are served, so each pass
        // serves them for 10 ms before asking the condition again.
        host.dispatchEditorMessages(10);
        if (condition())
            return true;
    }
    // Asks once more after the deadline, so a condition that came true at the last moment counts,
    // and a timeout of 0 still gets one check.
    return condition();
}

// Serves messages for the full time, since its condition never holds. It suits checks that
// something does not happen, where there is no event to wait for.
void pumpFor(OrvanelVST3Host& host, int milliseconds)
{
    pumpUntil(
        host, [] { return false; }, milliseconds);
}

// The desktop is started once and shared by the suite, while each test gets its own host. Tests
// must therefore leave no windows behind, as later ones search the same desktop by title.
class Vst3Editor : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { desktop = testdesktop::startSuiteDesktop(why); }
    static void TearDownTestSuite() { testdesktop::stopSuiteDesktop(desktop); }

    void SetUp() override
    {
        // Without a desktop the test is skipped with the reason and host stays null. TearDown
        // still runs then, and resetting a null pointer does nothing.
        if (desktop == nullptr)
            GTEST_SKIP() << why;
        host = std::make_unique<OrvanelVST3Host>();
    }
    // The host goes after each test, while the shared desktop is still running, so its windows can
    // be closed on a live X server.
    void TearDown() override { host.reset(); }

    // ASSERT_TRUE leaves only this helper. The calling test carries on after a failed load, with
    // the failure recorded.
    void load(int32_t slot, int32_t track, const char* path = synthPath())
    {
        ASSERT_TRUE(host->loadPlugin(slot, path, track, 48000.0, 512)) << host->getLastError();
    }
    OrvanelVST3Host::SlotInfo info(int32_t slot)
    {
        OrvanelVST3Host::SlotInfo result;
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void. For an empty slot the test fails and the caller gets a SlotInfo as constructed.
        EXPECT_TRUE(host->getSlotInfo(slot, result));
        return result;
    }
    // Keeps only the windows shown at this moment. A window hidden by its close button still
    // exists, so findWindows and this function can give different counts.
    std::vector<testdesktop::WindowInfo> viewable(const std::string& title)
    {
        std::vector<testdesktop::WindowInfo> result;
        for (const auto& w : desktop->findWindows(title))
            if (w.viewable)
                result.push_back(w);
        return result;
    }
    // Waits for an exact number of shown windows, so a count of 0 waits for the last one to
    // disappear. Returning an AssertionResult lets ASSERT_TRUE and EXPECT_TRUE print the number
    // found.
    testing::AssertionResult waitViewable(const std::string& title, size_t count)
    {
        if (pumpUntil(*host, [&] { return viewable(title).size() == count; }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << viewable(title).size() << " windows named " << title << " are viewable on "
               << desktop->displayName() << ", not " << count;
    }

    static TestDesktop* desktop;
    static std::string why;
    std::unique_ptr<OrvanelVST3Host> host;
};

// Static members need this definition outside the class; the pointer is null until the suite's
// set-up fills it.
TestDesktop* Vst3Editor::desktop = nullptr;
std::string Vst3Editor::why;
} // namespace

TEST_F(Vst3Editor, OpeningTwiceGivesOneWindowAndTheCloseButtonOnlyHidesIt)
{
    load(1, 3);
    ASSERT_TRUE(host->openEditor(1)) << host->getLastError();
    EXPECT_EQ(host->getLastError(), "");
    // The host owns the window. The pointer is kept to prove by its address that later calls give
    // the same one.
    juce::Component* window = host->getEditorWindow(1);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->getName().toStdString(), synthTitle);
    ASSERT_TRUE(waitViewable(synthTitle, 1));
    juce::AudioProcessorEditor* editor = host->getPluginInstance(1)->getActiveEditor();
    ASSERT_NE(editor, nullptr);

    ASSERT_TRUE(host->openEditor(1));
    // Leaves time for a second window to turn up, since waiting for one window would succeed at
    // once.
    pumpFor(*host, 200);
    EXPECT_EQ(host->getEditorWindow(1), window);
    EXPECT_EQ(desktop->findWindows(synthTitle).size(), 1u) << "one window, not two";

    // The window manager's close button.
    desktop->pressCloseButton(viewable(synthTitle).at(0).window);
    // The window object can still be asked after the close button, because closing only hides it;
    // the editor inside it survives too, as the reopening below shows.
    ASSERT_TRUE(pumpUntil(*host, [&] { return !window->isVisible(); }));
    EXPECT_TRUE(waitViewable(synthTitle, 0));
    EXPECT_TRUE(info(1).hasEditorWindow);
    EXPECT_FALSE(info(1).editorWindowVisible);

    ASSERT_TRUE(host->openEditor(1)) << host->getLastError();
    EXPECT_EQ(host->getEditorWindow(1), window) << "the same window is shown again";
    EXPECT_EQ(host->getPluginInstance(1)->getActiveEditor(), editor) << "with the same editor";
    EXPECT_TRUE(waitViewable(synthTitle, 1));
    EXPECT_TRUE(info(1).editorWindowVisible);
}

TEST_F(Vst3Editor, WindowSizesFollowTheEditorWithAMinimumOf480By320)
{
    load(1, 3);
    load(2, 4);
    // Parameter 1 of the test instrument selects its editor: 0 gives 300 x 200, 0.5 gives 800 x
    // 600 and 1 gives none. It is set before openEditor, which creates the editor.
    ASSERT_TRUE(host->setParameter(2, 1, 0.5f)); // the 800 x 600 editor
    ASSERT_TRUE(host->openEditor(1)) << host->getLastError();
    ASSERT_TRUE(host->openEditor(2)) << host->getLastError();
    ASSERT_TRUE(waitViewable(synthTitle, 2));

    // The 300 x 200 editor is below the minimum in both directions, so its window is raised to 480
    // x 320; the 800 x 600 one is left alone.
    EXPECT_EQ(info(1).editorWindowWidth, 480);
    EXPECT_EQ(info(1).editorWindowHeight, 320);
    EXPECT_EQ(info(2).editorWindowWidth, 800);
    EXPECT_EQ(info(2).editorWindowHeight, 600);
    // Both windows share a title and may be found in either order, so the sizes are sorted before
    // they are compared with this ascending list.
    const std::vector<std::pair<int, int>> expected{{480, 320}, {800, 600}};
    std::vector<std::pair<int, int>> sizes;
    // Writes into the outer sizes, so that after a timeout the EXPECT_EQ below prints the sizes
    // last seen.
    const auto sized = [&]
    {
        sizes.clear();
        for (const auto& w : viewable(synthTitle))
            sizes.emplace_back(w.width, w.height);
        std::sort(sizes.begin(), sizes.end());
        return sizes == expected;
    };
    // The X server may report the mapped windows before their final sizes.
    pumpUntil(*host, sized);
    EXPECT_EQ(sizes, expected);
}

TEST_F(Vst3Editor, AScreenshotShowsTheEditorDrawn)
{
    load(1, 3);
    ASSERT_TRUE(host->openEditor(1));
    ASSERT_TRUE(waitViewable(synthTitle, 1));
    const auto window = viewable(synthTitle).at(0);
    // The 300 x 200 editor is painted in its colour once the window is served.
    ASSERT_TRUE(pumpUntil(*host, [&] { return desktop->countPixels(window, editorColour) >= 300 * 200; }))
        << desktop->countPixels(window, editorColour) << " editor pixels";
    // The editor keeps its size; the rest of the 480 x 320 window is black.
    EXPECT_EQ(desktop->countPixels(window, editorColour), 300 * 200);
    // 153600 window pixels less 60000 editor pixels leave 93600 black ones. Both counts together
    // cover the window, so no pixel may have a third colour.
    EXPECT_EQ(desktop->countPixels(window, 0x000000), 480 * 320 - 300 * 200);
}

TEST_F(Vst3Editor, APluginWithoutAnEditorGetsNoWindowAndALaterAttemptTriesAgain)
{
    load(1, 3);
    ASSERT_TRUE(host->setParameter(1, 1, 1.0f)); // "None"
    EXPECT_FALSE(host->openEditor(1));
    EXPECT_EQ(host->getLastError(), "This VST3 does not provide a native GUI.");
    EXPECT_EQ(host->getEditorWindow(1), nullptr);
    EXPECT_FALSE(info(1).hasEditorWindow);
    // A window could still appear late, so messages are served for a while before the desktop is
    // searched.
    pumpFor(*host, 200);
    EXPECT_TRUE(desktop->findWindows(synthTitle).empty());

    // The refusal is not remembered: with the parameter back at 0 the same loaded instance gets
    // its window.
    ASSERT_TRUE(host->setParameter(1, 1, 0.0f));
    EXPECT_TRUE(host->openEditor(1)) << host->getLastError();
    EXPECT_TRUE(waitViewable(synthTitle, 1));
}

TEST_F(Vst3Editor, ReplacingUnloadingAndShutdownCloseTheWindow)
{
    load(1, 3);
    ASSERT_TRUE(host->openEditor(1));
    ASSERT_TRUE(waitViewable(synthTitle, 1));
    load(1, 3); // replaces the slot
    // The host forgets the window as soon as the slot is replaced; its disappearance from the
    // desktop takes some served messages, hence the wait below.
    EXPECT_EQ(host->getEditorWindow(1), nullptr);
    EXPECT_TRUE(pumpUntil(*host, [&] { return desktop->findWindows(synthTitle).empty(); }));

    ASSERT_TRUE(host->openEditor(1));
    ASSERT_TRUE(waitViewable(synthTitle, 1));
    // unloadTrack takes the track number, 3, not the slot number, 1.
    host->unloadTrack(3);
    EXPECT_TRUE(pumpUntil(*host, [&] { return desktop->findWindows(synthTitle).empty(); }));

    load(2, 5);
    ASSERT_TRUE(host->openEditor(2));
    ASSERT_TRUE(waitViewable(synthTitle, 1));
    host->shutdown();
    // Checked without serving messages: when shutdown returns, the window must already be gone
    // from the desktop.
    EXPECT_TRUE(desktop->findWindows(synthTitle).empty());

    // Everything comes back after shutdown.
    load(2, 5);
    ASSERT_TRUE(host->openEditor(2)) << host->getLastError();
    EXPECT_TRUE(waitViewable(synthTitle, 1));
}

TEST_F(Vst3Editor, AThirdPartyEditorOpensAndDraws)
{
    if (!haveZamPlugins())
        GTEST_SKIP() << "zam-plugins is not installed";
    load(1, 3, zamCompPath());
    ASSERT_TRUE(host->openEditor(1)) << host->getLastError();
    const std::string title = host->getEditorWindow(1)->getName().toStdString();
    EXPECT_EQ(title, "Orvanel VST3 - ZamComp");
    ASSERT_TRUE(waitViewable(title, 1));
    const auto window = viewable(title).at(0);
    // The editor draws something other than the window's black background.
    const auto drawn = [&]
    {
        const auto w = viewable(title);
        // The list may be empty while the window is not shown, so that is tested before w[0] is
        // read. More than 10000 pixels that are not black count as drawn.
        return !w.empty() && w[0].width * w[0].height - desktop->countPixels(w[0], 0x000000) > 10000;
    };
    EXPECT_TRUE(pumpUntil(*host, drawn)) << window.width << "x" << window.height;
    // Opening a window that is already shown succeeds as well, and the track is then unloaded with
    // the editor still open.
    ASSERT_TRUE(host->openEditor(1));
    pumpFor(*host, 100);
    host->unloadTrack(3);
    EXPECT_TRUE(pumpUntil(*host, [&] { return desktop->findWindows(title).empty(); }));
}

TEST_F(Vst3Editor, TheHostApplicationsErrorHandlerIsPutBack)
{
    testdesktop::Xlib xlib;
    ASSERT_TRUE(xlib.load());
    // Static, because an Xlib error handler is a plain function pointer: the lambda can capture
    // nothing, but it can reach a static variable.
    static int hostErrors = 0;
    const XErrorHandler hostHandler = [](Display*, XErrorEvent*) -> int
    {
        ++hostErrors;
        return 0;
    };
    // Setting a handler returns the one it replaces, which is kept here for the end of the test.
    const XErrorHandler before = xlib.setErrorHandler(hostHandler);

    load(1, 3);
    // Opening and unloading take the plug-in host through a whole editor lifetime while the
    // application's handler is installed.
    ASSERT_TRUE(host->openEditor(1));
    pumpFor(*host, 200);
    host->unloadTrack(3);
    // Serves the messages left from the closing before the handler is put to the test.
    pumpFor(*host, 50);

    // The host application's handler is in place again and sees its own
    // errors: a request for a window that does not exist.
    Display* display = xlib.openDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    xlib.getWindowProperty(display, 0x7fffffff, XA_WM_NAME, 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data);
    // XSync returns after the server has handled every request sent, so the error has reached the
    // handler before the count is read.
    xlib.sync(display, False);
    xlib.closeDisplay(display);
    // Exactly one: the application's handler sees its own error and none from the time the editor
    // was open.
    EXPECT_EQ(hostErrors, 1);
    // One call does two things: it restores the handler from before the test and returns the one
    // it replaces, which must still be the application's.
    EXPECT_EQ(xlib.setErrorHandler(before), hostHandler);
}

// ---------------------------------------------------------------------------
// Desktops where JUCE alone would end the process. The parent only checks
// that the child lived and passed.

using testdesktop::expectChildPassed;

TEST(Vst3EditorDesktops, WithoutAWindowManagerTheHostLivesAndTheEditorOpens)
{
    std::string why;
    // The first argument asks for a desktop without a window manager.
    const auto bare = TestDesktop::start(false, why);
    if (bare == nullptr)
        GTEST_SKIP() << why;
    // The test runs by name in a child process on this bare display, so an exit caused there fails
    // this test without ending the whole run.
    expectChildPassed("Vst3EditorChild.DISABLED_OpensWithoutAWindowManager", &bare->displayName());
}

TEST(Vst3EditorDesktops, WithoutAnXServerTheEditorIsRefusedAndTheHostLives)
{
    // The null display means that the child gets no DISPLAY variable, which the child asserts
    // first.
    expectChildPassed("Vst3EditorChild.DISABLED_RefusesWithoutADisplay", nullptr);
}

// The DISABLED_ prefix keeps GoogleTest from running this in an ordinary run; the parent test
// above starts it by its full name, which must change together with this one.
TEST(Vst3EditorChild, DISABLED_OpensWithoutAWindowManager)
{
    OrvanelVST3Host host;
    ASSERT_TRUE(host.loadPlugin(1, synthPath(), 3, 48000.0, 512)) << host.getLastError();
    // The count taken before the first window opens, so that only errors caused by the editors
    // count below.
    const long errorsBefore = X11ErrorTrap::absorbedErrorCount();
    ASSERT_TRUE(host.openEditor(1)) << host.getLastError();
    // The second call meets a window that is already open, which must work without a window
    // manager too.
    ASSERT_TRUE(host.openEditor(1)) << host.getLastError();
    pumpFor(host, 300);
    if (haveZamPlugins())
    {
        ASSERT_TRUE(host.loadPlugin(2, zamCompPath(), 4, 48000.0, 512)) << host.getLastError();
        ASSERT_TRUE(host.openEditor(2)) << host.getLastError();
        pumpFor(host, 300);
    }
    // The X server did answer with errors (a loaded machine may bring them
    // late); they were absorbed.
    EXPECT_TRUE(pumpUntil(host, [&] { return X11ErrorTrap::absorbedErrorCount() > errorsBefore; }));
    host.unloadTrack(3);
    pumpFor(host, 100);
    host.shutdown();
}

TEST(Vst3EditorChild, DISABLED_RefusesWithoutADisplay)
{
    // This test means something only without a display, so it stops if it was started in an
    // ordinary desktop session.
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
    OrvanelVST3Host host;
    ASSERT_TRUE(host.loadPlugin(1, synthPath(), 3, 48000.0, 512)) << host.getLastError();
    EXPECT_FALSE(host.openEditor(1));
    EXPECT_EQ(host.getLastError(), "No desktop display is available for the VST3 editor.");
    // The refusal comes before any window is made, so there is nothing left to clean up.
    EXPECT_EQ(host.getEditorWindow(1), nullptr);
    if (haveZamPlugins())
    {
        ASSERT_TRUE(host.loadPlugin(2, zamCompPath(), 4, 48000.0, 512)) << host.getLastError();
        EXPECT_FALSE(host.openEditor(2));
        EXPECT_EQ(host.getLastError(), "No desktop display is available for the VST3 editor.");
    }
    // The plug-ins still play.
    host.renderer().sendMidiEvent(noteOn(3, 0, 60, 1.0f), 0);
    Output out(2, 64);
    render(host, out);
    EXPECT_TRUE(out.constant(0, 1.0f));
    // Serving messages still works without a display; only the editors are refused.
    EXPECT_TRUE(host.dispatchEditorMessages(10));
    host.shutdown();
}

TEST_F(Vst3Editor, AThirdPartyLv2EditorOpensInTheSameWindowAndDraws)
{
    // The LV2 bundle is looked for by its own path, as an installed VST3 version says nothing
    // about it.
    if (!std::filesystem::exists("/usr/lib/lv2/ZamComp.lv2"))
        GTEST_SKIP() << "zam-plugins is not installed";
    ASSERT_TRUE(host->loadLv2Effect(1, "urn:zamaudio:ZamComp", 3, 0, 48000.0, 512)) << host->getLastError();
    ASSERT_TRUE(host->openEditor(1)) << host->getLastError();
    const std::string title = host->getEditorWindow(1)->getName().toStdString();
    EXPECT_EQ(title, "Orvanel VST3 - ZamComp");
    ASSERT_TRUE(waitViewable(title, 1));
    const auto drawn = [&]
    {
        const auto w = viewable(title);
        return !w.empty() && w[0].width * w[0].height - desktop->countPixels(w[0], 0x000000) > 10000;
    };
    EXPECT_TRUE(pumpUntil(*host, drawn));
    // The close button hides it; unloading the track closes it.
    desktop->pressCloseButton(viewable(title).at(0).window);
    EXPECT_TRUE(waitViewable(title, 0));
    // Opening again after the close button shows the window once more, the same as for a VST3
    // editor.
    ASSERT_TRUE(host->openEditor(1)) << host->getLastError();
    EXPECT_TRUE(waitViewable(title, 1));
    host->unloadTrack(3);
    EXPECT_TRUE(pumpUntil(*host, [&] { return desktop->findWindows(title).empty(); }));
}

// An LV2 plug-in gets a fresh instance for another rate; its shown editor
// window comes back on it.
TEST_F(Vst3Editor, AShownLv2EditorComesBackAfterARateChange)
{
    if (!std::filesystem::exists("/usr/lib/lv2/ZamComp.lv2"))
        GTEST_SKIP() << "zam-plugins is not installed";
    ASSERT_TRUE(host->loadLv2Effect(1, "urn:zamaudio:ZamComp", 3, 0, 48000.0, 512)) << host->getLastError();
    ASSERT_TRUE(host->openEditor(1)) << host->getLastError();
    const std::string title = host->getEditorWindow(1)->getName().toStdString();
    ASSERT_TRUE(waitViewable(title, 1));
    // Kept only for comparing addresses and never dereferenced, as the rate change may destroy
    // this instance.
    const juce::AudioPluginInstance* before = host->getPluginInstance(1);
    host->setRenderMode(true, 96000.0, 512);
    EXPECT_NE(host->getPluginInstance(1), before);
    // Asked before any message is served, so the host itself must have reopened the window within
    // setRenderMode.
    EXPECT_TRUE(info(1).editorWindowVisible);
    EXPECT_TRUE(waitViewable(title, 1));
    // Returning to 48000 is a second rate change, and the window has to come through that one as
    // well.
    host->setRenderMode(false, 48000.0, 512);
    EXPECT_TRUE(info(1).editorWindowVisible);
    EXPECT_TRUE(waitViewable(title, 1));
    host->unloadTrack(3);
    EXPECT_TRUE(pumpUntil(*host, [&] { return desktop->findWindows(title).empty(); }));
}
