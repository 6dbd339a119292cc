// VST3 hosting through the C interface only, on the engine's "Virtual" device:
// the catalogue before and after InitAudioEngine, loading onto tracks, live
// and scheduled notes heard on the meters, parameters, unloading, shutdown,
// and editor windows on a private X desktop (with and without a window
// manager, and with no X server at all, in child processes that must live).
//
// The test instrument holds its left output at the note-on velocity (as the
// 7-bit MIDI value) times its Level parameter (index 0) while a note is held,
// and its right output at that times (MIDI channel / 16). Parameter 1 picks
// its editor: 0 is 300 x 200, 0.5 is 800 x 600, 1 is none.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#if !defined(_WIN32)
// Last: Xlib's macros would clash with the headers above.
#include "../vst3/support/TestDesktop.h"
#endif

namespace
{
// Drives the engine through its exported functions alone and judges it by return values, the text
// of lastError and the master peaks. Most tests use a fixture that starts the engine, load
// plug-ins into slots bound to tracks, send notes and wait until the meters show the sum worked
// out beforehand. Parameters and editors are addressed by slot, notes and unloading by track, so
// the tests keep the two numbers different where it matters. The editor fixture adds an X desktop
// and must keep dispatching messages while it waits. Cases that could end the process run as
// disabled tests in a child.
EngineLibrary& lib()
{
    return engineLibrary();
}

// ORVANEL_BINARY_DIR is a string literal set by the build, so the path follows the build folder.
const std::string synth = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";
const char* const zamComp = "/usr/lib/vst3/ZamComp.vst3";
// Compared as exact text. The catalogue read after initialisation also carries "filesScanned" and
// "errors", which this one lacks.
const char* const emptyCatalogue = "{\"plugins\":[]}";
const char* const wav = "/usr/share/sounds/alsa/Front_Center.wav";

// True for a folder as well as a file, which matters because a VST3 may be a bundle folder.
bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Rounds as MIDI does, to a whole step of 127: 0.8 becomes 102/127 = 0.8031 and 0.5 becomes 64/127
// = 0.5039. Comparing with the raw velocity would miss by about 0.003 or more, far beyond the
// tolerance of peaksNear.
double levelFor(double velocity, double level = 1.0)
{
    return std::lround(velocity * 127.0) / 127.0 * level;
}

// Both sides come from one reading of the meters. The tolerance of 1e-4 still separates
// neighbouring velocities on the quiet right side, where one step on channel 1 is 1/127/16, about
// 0.0005.
bool peaksNear(double left, double right)
{
    const MasterPeaks p = currentPeaks(lib());
    return std::fabs(p.left - left) < 1e-4 && std::fabs(p.right - right) < 1e-4;
}

::testing::AssertionResult heard(double left, double right)
{
    // Returns at the first match, since a note needs some audio blocks to reach the meters.
    // Silence that is already there matches at once, so tests proving that nothing sounds sleep
    // first and then call peaksNear.
    if (waitFor([&] { return peaksNear(left, right); }, 30.0))
        return ::testing::AssertionSuccess();
    // The meters are read afresh for the message, so they can differ slightly from the last values
    // compared.
    return ::testing::AssertionFailure()
           << "meters " << lib().GetMixerMetersJson() << ", expected left " << left << " right " << right;
}

// A running engine on the virtual device, as a host application has it.
class Vst3Running : public ::testing::Test
{
protected:
    // The driver type is chosen before initialisation. A failed assertion here makes GoogleTest
    // skip the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(exists(synth)) << "the test instrument is built with the vst3 tests: " << synth;
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    }
    // Also runs after tests that have already shut the engine down and after a skipped or failed
    // SetUp, so both calls must tolerate an engine that is not running.
    void TearDown() override
    {
        lib().StopAudio();
        lib().ShutdownAudioEngine();
    }
    // The slot comes first here, while LoadVST3 takes the track last. A failed assertion leaves
    // this helper only; the calling test goes on and fails at its next check. The second check
    // requires a successful load to clear the last error.
    void load(int slot, int track, const std::string& path = synth)
    {
        ASSERT_EQ(lib().LoadVST3(slot, path.c_str(), track), 1) << lib().lastError();
        EXPECT_EQ(lib().lastError(), "");
    }
};
} // namespace

// ---------------------------------------------------------------------------
// Before InitAudioEngine

TEST(Vst3BeforeInit, AScanIsStoredButTheCatalogueReadsEmptyUntilInit)
{
    // Needs a process in which no earlier test has filled the catalogue and initialised the
    // engine, because the catalogue outlives a shutdown.
    EXPECT_STREQ(lib().GetVST3PluginsJson(), emptyCatalogue);
    EXPECT_EQ(lib().ScanVST3Path(synth.c_str()), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_STREQ(lib().GetVST3PluginsJson(), emptyCatalogue);

    // Null and empty paths count as the same mistake. These three failures must also leave the
    // stored scan alone, as the count of one file and the empty error list further down confirm.
    EXPECT_EQ(lib().ScanVST3Path(""), 0);
    EXPECT_EQ(lib().lastError(), "VST3 scan path is empty.");
    EXPECT_EQ(lib().ScanVST3Path(nullptr), 0);
    EXPECT_EQ(lib().lastError(), "VST3 scan path is empty.");
    EXPECT_EQ(lib().ScanVST3Path("/no/such/folder"), 0);
    EXPECT_EQ(lib().lastError(), "No VST3 files or packages were found at the requested path.");

    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    // Copied into a string so that it can be compared with the text returned after shutdown.
    const std::string catalogue = lib().GetVST3PluginsJson();
    EXPECT_NE(catalogue.find("\"name\":\"OrvanelTestSynth\""), std::string::npos) << catalogue;
    // The closing brace ties the match to the end of the JSON, and the count shows that the whole
    // bundle is one file to the scanner.
    EXPECT_NE(catalogue.find(",\"filesScanned\":1,\"errors\":[]}"), std::string::npos) << catalogue;
    lib().ShutdownAudioEngine();
    EXPECT_EQ(lib().GetVST3PluginsJson(), catalogue) << "shutdown keeps the catalogue";
}

// The first load starts the plug-in host on this thread, without a device.
TEST(Vst3BeforeInit, PluginsLoadAndTakeParametersAndFailuresSayWhy)
{
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 3), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 1) << lib().lastError();
    // An index past the end is refused with its own message, distinct from that of an empty slot,
    // and the plug-in stays loaded.
    EXPECT_EQ(lib().SetVST3Parameter(1, 9999, 0.5f), 0);
    EXPECT_EQ(lib().lastError(), "VST3 parameter index is out of range.");
    // Succeeds because this is the thread whose load started the host; another thread gets 0.
    EXPECT_EQ(lib().DispatchEditorMessages(0), 1);
    EXPECT_EQ(lib().UnloadVST3ForTrack(3), 1);
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");
    EXPECT_EQ(lib().OpenVST3Editor(1), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");
    // Releases the host that the load started, although InitAudioEngine was never called.
    lib().ShutdownAudioEngine();
}

// The sample is put on the track first, then the load fails. If the failure left the sample in
// place, the note sent once audio runs would show on the meters.
TEST(Vst3BeforeInit, AFailedLoadStillClearsTheTracksSample)
{
    if (!exists(wav))
        GTEST_SKIP() << wav << " is not installed";
    ASSERT_EQ(lib().LoadInstrumentToTrack(3, wav, 60), 1) << lib().lastError();
    EXPECT_EQ(lib().LoadVST3(1, "/nonexistent/No.vst3", 3), 0);
    EXPECT_NE(lib().lastError(), "");

    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 1.0f), 1);
    // Gives a leftover sample time to sound; without the wait the meters would read zero whatever
    // the track holds.
    sleepSeconds(0.3);
    EXPECT_TRUE(peaksNear(0.0, 0.0)) << lib().GetMixerMetersJson();
    lib().StopAudio();
    lib().ShutdownAudioEngine();
}

// ---------------------------------------------------------------------------
// A running engine

TEST_F(Vst3Running, LiveNotesSoundAtTheirVelocityOnTheirTrackOnly)
{
    load(1, 3);
    load(2, 4);
    // Half level on track 3 against full level on track 4 makes each combination of notes give a
    // different sum.
    ASSERT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_TRUE(heard(0.0, 0.0));

    ASSERT_EQ(lib().SendMidiNoteOn(4, 0, 60, 0.8f), 1);
    EXPECT_TRUE(heard(levelFor(0.8), levelFor(0.8) / 16.0)) << "only the plug-in of track 4";
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 1.0f), 1);
    // The sum is 0.8031 + 0.5 = 1.3031 on the left and 0.0814 on the right, so the meters must
    // report peaks above 1.0 unclipped.
    EXPECT_TRUE(heard(levelFor(0.8) + 0.5, (levelFor(0.8) + 0.5) / 16.0));
    ASSERT_EQ(lib().SendMidiNoteOff(4, 0, 60), 1);
    EXPECT_TRUE(heard(0.5, 0.5 / 16.0));
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 0.0f), 1); // velocity 0: a note-off
    EXPECT_TRUE(heard(0.0, 0.0));
}

TEST_F(Vst3Running, NotesOnChannelsBeyondMidisAreRefusedAndNeverReachThePlugin)
{
    load(1, 3);
    // Channels go in counted from 0 and the instrument sees them from 1, so 15 gives a right level
    // of 16/16 and 7 gives 8/16. Channels 16, 20 and -3 would turn into valid ones if just their
    // low four bits were kept, which is why they are tried.
    const struct
    {
        int channel;
        int midiChannel; // 0: refused
    } cases[] = {{0, 1}, {15, 16}, {20, 0}, {16, 0}, {-3, 0}, {7, 8}};
    for (const auto& c : cases)
    {
        const bool valid = c.midiChannel > 0;
        ASSERT_EQ(lib().SendMidiNoteOn(3, c.channel, 64, 1.0f), valid ? 1 : 0) << c.channel;
        if (valid)
            EXPECT_TRUE(heard(1.0, c.midiChannel / 16.0)) << c.channel;
        else
            EXPECT_EQ(lib().lastError(), "Invalid MIDI message.");
        // Time for a wrongly accepted note to start. Its note-off is refused too, so such a note
        // would stay held and the wait for silence below would run out.
        sleepSeconds(0.05);
        EXPECT_EQ(lib().SendMidiNoteOff(3, c.channel, 64), valid ? 1 : 0) << c.channel;
        EXPECT_TRUE(heard(0.0, 0.0)) << c.channel;
    }
}

TEST_F(Vst3Running, ScheduledNotesReachThePlugin)
{
    load(1, 3);
    load(2, 4);
    lib().SetTimelinePositionSamples(0);
    // The note starts at sample 2000, ahead of the position just set, and lasts 2,880,000 samples,
    // a minute at 48 kHz, so it cannot end before heard gives up. Channel 4 is MIDI channel 5,
    // hence 5/16 on the right.
    lib().ScheduleMidiNoteSamples(3, 4, 60, 0.5f, 2000, 48000 * 60);
    lib().PlayTransport();
    EXPECT_TRUE(heard(levelFor(0.5), levelFor(0.5) * 5.0 / 16.0));
    lib().StopTransport();
}

TEST_F(Vst3Running, LoadingReplacesTheTracksInstrumentAndTheSlot)
{
    if (exists(wav))
    {
        ASSERT_EQ(lib().LoadInstrumentToTrack(3, wav, 60), 1) << lib().lastError();
        load(1, 3); // removes the sample
        // With its level at 0 the synth is mute, so anything on the meters would come from the
        // sample.
        ASSERT_EQ(lib().SetVST3Parameter(1, 0, 0.0f), 1);
        ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 1.0f), 1);
        sleepSeconds(0.3);
        EXPECT_TRUE(peaksNear(0.0, 0.0)) << "no sample sounds: " << lib().GetMixerMetersJson();
        ASSERT_EQ(lib().SendMidiNoteOff(3, 0, 60), 1);
    }

    load(1, 3);
    load(2, 3); // a second load onto track 3 removes slot 1
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 1.0f), 1);
    // Two instruments answering the same note would read 2.0.
    EXPECT_TRUE(heard(1.0, 1.0 / 16.0)) << "one plug-in on the track, not two";
    ASSERT_EQ(lib().SendMidiNoteOff(3, 0, 60), 1);

    load(2, 6); // the slot moves to track 6: track 3 is silent
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 61, 1.0f), 1);
    // Silence on track 3 has to be shown before track 6 plays, since the master meters do not tell
    // tracks apart.
    sleepSeconds(0.2);
    EXPECT_TRUE(peaksNear(0.0, 0.0)) << lib().GetMixerMetersJson();
    ASSERT_EQ(lib().SendMidiNoteOn(6, 0, 61, 1.0f), 1);
    EXPECT_TRUE(heard(1.0, 1.0 / 16.0));

    if (exists(wav))
    {
        ASSERT_EQ(lib().LoadInstrumentToTrack(6, wav, 60), 1); // and a sample replaces the plug-in
        EXPECT_EQ(lib().SetVST3Parameter(2, 0, 0.5f), 0);
        EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");
    }
}

// Null, empty and unknown paths are refused in turn; the load at the end shows that the refusals
// leave the slot and track usable.
TEST_F(Vst3Running, LoadFailuresReportTheHostsMessages)
{
    EXPECT_EQ(lib().LoadVST3(1, "", 3), 0);
    EXPECT_EQ(lib().lastError(), "VST3 path is empty.");
    EXPECT_EQ(lib().LoadVST3(1, nullptr, 3), 0);
    EXPECT_EQ(lib().lastError(), "VST3 path is empty.");
    EXPECT_EQ(lib().LoadVST3(1, "/no/such/Plugin.vst3", 3), 0);
    EXPECT_EQ(lib().lastError(), "No VST3 plugin description was found for the requested file or package.");
    load(1, 3);
    EXPECT_EQ(lib().lastError(), "");
}

TEST_F(Vst3Running, ParametersAndTheirMessages)
{
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");
    load(1, 3);
    // Channel 15 is MIDI channel 16, so the right output equals the left and one expected number
    // serves both. The note stays held through the loop, which makes each parameter change audible
    // by itself.
    ASSERT_EQ(lib().SendMidiNoteOn(3, 15, 60, 1.0f), 1);
    // Values are clamped to 0..1, so 1.5 gives 1.0 and -0.2 gives 0.0. NaN is accepted and gives
    // 1.0; it follows the 0.0 case, so that level cannot be one left over from before.
    const struct
    {
        float value;
        double level;
    } cases[] = {{0.25f, 0.25}, {1.5f, 1.0}, {-0.2f, 0.0}, {std::numeric_limits<float>::quiet_NaN(), 1.0}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(lib().SetVST3Parameter(1, 0, c.value), 1) << c.value;
        EXPECT_EQ(lib().lastError(), "");
        EXPECT_TRUE(heard(c.level, c.level)) << c.value;
    }
    for (int index : {-1, 100000})
    {
        EXPECT_EQ(lib().SetVST3Parameter(1, index, 0.5f), 0);
        EXPECT_EQ(lib().lastError(), "VST3 parameter index is out of range.");
    }
}

TEST_F(Vst3Running, UnloadingOneTrackLeavesTheOther)
{
    load(1, 3);
    load(7, 4);
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 1);
    EXPECT_EQ(lib().UnloadVST3ForTrack(3), 1);
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");
    // Unloading a track that has no plug-in succeeds and reports no error.
    EXPECT_EQ(lib().UnloadVST3ForTrack(3), 1);
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(lib().SetVST3Parameter(7, 0, 0.5f), 1);
    ASSERT_EQ(lib().SendMidiNoteOn(4, 0, 60, 1.0f), 1);
    // The level of 0.5 set on slot 7 after the unload is what sounds, so the surviving plug-in
    // still takes parameters and notes.
    EXPECT_TRUE(heard(0.5, 0.5 / 16.0));
}

TEST_F(Vst3Running, AfterShutdownTheCatalogueStaysAndLoadingWorksAgain)
{
    // Puts an entry in the catalogue, so that the comparison after shutdown is not between empty
    // lists.
    ASSERT_EQ(lib().ScanVST3Path(synth.c_str()), 1);
    const std::string catalogue = lib().GetVST3PluginsJson();
    load(1, 3);
    lib().StopAudio();
    lib().ShutdownAudioEngine();
    EXPECT_EQ(lib().GetVST3PluginsJson(), catalogue);
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");

    // Loaded while the engine is shut down; the plug-in must then be carried into the new
    // initialisation and play.
    load(1, 3); // the engine keeps its host reference
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 1.0f), 1);
    EXPECT_TRUE(heard(1.0, 1.0 / 16.0));
}

#if defined(_WIN32)
// A Windows VST3 is a bundle folder or the module file inside it: both scan
// to the same plug-in and both load and play.
TEST_F(Vst3Running, TheBundleFolderAndItsInnerModuleBothScanAndLoad)
{
    const std::string inner = synth + "/Contents/x86_64-win/OrvanelTestSynth.vst3";
    ASSERT_TRUE(exists(inner)) << inner;
    for (const std::string& path : {synth, inner})
    {
        SCOPED_TRACE(path);
        ASSERT_EQ(lib().ScanVST3Path(path.c_str()), 1) << lib().lastError();
        const std::string catalogue = lib().GetVST3PluginsJson();
        EXPECT_NE(catalogue.find("\"name\":\"OrvanelTestSynth\""), std::string::npos) << catalogue;
        EXPECT_NE(catalogue.find(",\"filesScanned\":1,\"errors\":[]}"), std::string::npos) << catalogue;
        // Both rounds use slot 1 and track 1, so the unload at the end of the round lets the
        // second path start from an empty slot.
        load(1, 1, path);
        ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
        EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.5; })) << lib().GetMixerMetersJson();
        ASSERT_EQ(lib().SendMidiNoteOff(1, 0, 60), 1);
        EXPECT_EQ(lib().UnloadVST3ForTrack(1), 1);
    }
}
#endif

#if !defined(_WIN32) // Debian's plug-ins are Linux modules
TEST_F(Vst3Running, AThirdPartyEffectLoadsAndTakesParameters)
{
    if (!exists(zamComp))
        GTEST_SKIP() << "zam-plugins is not installed";
    load(1, 3, zamComp);
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 1) << lib().lastError();
    // Index 11 checks that a later parameter is reachable too, not just the first.
    EXPECT_EQ(lib().SetVST3Parameter(1, 11, 0.5f), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 1.0f), 1);
    sleepSeconds(0.2);
    EXPECT_TRUE(peaksNear(0.0, 0.0)) << "an effect fed silence stays silent: " << lib().GetMixerMetersJson();
    // Scans the whole folder, whose contents depend on the machine, so the number of files is not
    // compared.
    ASSERT_EQ(lib().ScanVST3Path("/usr/lib/vst3"), 1);
    const std::string catalogue = lib().GetVST3PluginsJson();
    EXPECT_NE(catalogue.find("\"name\":\"ZamComp\""), std::string::npos);
    EXPECT_NE(catalogue.find("\"errors\":[]}"), std::string::npos) << catalogue;
}
#endif

// ---------------------------------------------------------------------------
// Editor windows

#if !defined(_WIN32)
// Editors on an X desktop (Windows editors are the system's windows).
namespace
{
constexpr long editorColour = 0x2080c0;
const std::string synthTitle = "Orvanel VST3 - OrvanelTestSynth";

// Waits while letting the editors work: each pass dispatches messages before testing the
// condition. Given a condition that is never true, it simply runs the message loop for the whole
// timeout, which the tests use as a pause. It belongs on the thread that hosts the plug-ins.
template <typename Condition> bool pumpUntil(Condition condition, int timeoutMs = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
        lib().DispatchEditorMessages(10);
        if (condition())
            return true;
    }
    // One last look after the deadline, which also covers a timeout too short for a single pass.
    return condition();
}

// One desktop serves the whole suite, held in static members because the suite's set-up and
// tear-down are static. A null desktop means it could not be started, with the reason in why.
class Vst3Editors : public Vst3Running
{
protected:
    static void SetUpTestSuite() { desktop = testdesktop::startSuiteDesktop(why); }
    static void TearDownTestSuite() { testdesktop::stopSuiteDesktop(desktop); }
    void SetUp() override
    {
        // Skips before the engine is started, as there is nothing to test without a desktop.
        if (desktop == nullptr)
            GTEST_SKIP() << why;
        Vst3Running::SetUp();
    }
    // findWindows also returns hidden windows. Counting the viewable ones tells a closed editor,
    // which is hidden, from an unloaded one, whose window is gone.
    size_t viewableWindows(const std::string& title)
    {
        size_t count = 0;
        for (const auto& w : desktop->findWindows(title))
            count += w.viewable ? 1 : 0;
        return count;
    }

    static testdesktop::TestDesktop* desktop;
    static std::string why;
};

testdesktop::TestDesktop* Vst3Editors::desktop = nullptr;
std::string Vst3Editors::why;
} // namespace

TEST_F(Vst3Editors, OneWindowPerPluginHiddenByItsCloseButtonAndDrawn)
{
    load(1, 3);
    ASSERT_EQ(lib().OpenVST3Editor(1), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    ASSERT_TRUE(pumpUntil([&] { return viewableWindows(synthTitle) == 1; }));
    ASSERT_EQ(lib().OpenVST3Editor(1), 1);
    // Gives a second window time to appear before the count is taken.
    pumpUntil([] { return false; }, 200);
    const auto windows = desktop->findWindows(synthTitle);
    ASSERT_EQ(windows.size(), 1u);
    // The editor of 300 x 200 gets a larger window, while the one of 800 x 600 in the next test
    // gets a window of exactly its size.
    EXPECT_EQ(windows[0].width, 480);
    EXPECT_EQ(windows[0].height, 320);
    // At least 60,000 pixels of the editor's colour must be on screen, so a window that is open
    // but blank does not pass.
    EXPECT_TRUE(pumpUntil([&] { return desktop->countPixels(windows[0], editorColour) >= 300 * 200; }))
        << "the editor is drawn";

    desktop->pressCloseButton(windows[0].window);
    EXPECT_TRUE(pumpUntil([&] { return viewableWindows(synthTitle) == 0; }));
    ASSERT_EQ(lib().OpenVST3Editor(1), 1);
    EXPECT_TRUE(pumpUntil([&] { return viewableWindows(synthTitle) == 1; }));
    EXPECT_EQ(desktop->findWindows(synthTitle).at(0).window, windows[0].window) << "the same window again";

    // Not on another thread.
    OrvanelBool fromOtherThread = 1;
    // The result starts at 1, so the 0 must come from the call. Joining at once makes it safe to
    // read.
    std::thread([&] { fromOtherThread = lib().DispatchEditorMessages(10); }).join();
    EXPECT_EQ(fromOtherThread, 0);

    EXPECT_EQ(lib().UnloadVST3ForTrack(3), 1);
    // Looks for no window at all, hidden ones included, because unloading must destroy it.
    EXPECT_TRUE(pumpUntil([&] { return desktop->findWindows(synthTitle).empty(); }));
}

TEST_F(Vst3Editors, EditorFailuresAndReplacement)
{
    EXPECT_EQ(lib().OpenVST3Editor(9), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");

    load(1, 3);
    ASSERT_EQ(lib().SetVST3Parameter(1, 1, 1.0f), 1);
    EXPECT_EQ(lib().OpenVST3Editor(1), 0);
    EXPECT_EQ(lib().lastError(), "This VST3 does not provide a native GUI.");
    // Lets a window opened in spite of the refusal show itself.
    pumpUntil([] { return false; }, 200);
    EXPECT_TRUE(desktop->findWindows(synthTitle).empty());

    // The refusal does not stick: the same loaded plug-in opens once its parameter selects an
    // editor.
    ASSERT_EQ(lib().SetVST3Parameter(1, 1, 0.5f), 1);
    ASSERT_EQ(lib().OpenVST3Editor(1), 1) << lib().lastError();
    ASSERT_TRUE(pumpUntil([&] { return viewableWindows(synthTitle) == 1; }));
    EXPECT_EQ(desktop->findWindows(synthTitle).at(0).width, 800);
    EXPECT_EQ(desktop->findWindows(synthTitle).at(0).height, 600);

    load(1, 3); // replacing the slot closes its window
    EXPECT_TRUE(pumpUntil([&] { return desktop->findWindows(synthTitle).empty(); }));

    ASSERT_EQ(lib().OpenVST3Editor(1), 1);
    ASSERT_TRUE(pumpUntil([&] { return viewableWindows(synthTitle) == 1; }));
    lib().StopAudio();
    lib().ShutdownAudioEngine(); // and so does shutdown
    // Checked without pumping, so the window must be gone by the time shutdown returns.
    EXPECT_TRUE(desktop->findWindows(synthTitle).empty());
}

TEST_F(Vst3Editors, AThirdPartyEditorOpens)
{
    if (!exists(zamComp))
        GTEST_SKIP() << "zam-plugins is not installed";
    load(1, 3, zamComp);
    ASSERT_EQ(lib().OpenVST3Editor(1), 1) << lib().lastError();
    EXPECT_TRUE(pumpUntil([&] { return viewableWindows("Orvanel VST3 - ZamComp") == 1; }));
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(lib().UnloadVST3ForTrack(3), 1);
    EXPECT_TRUE(pumpUntil([&] { return desktop->findWindows("Orvanel VST3 - ZamComp").empty(); }));
}

// Desktops on which JUCE alone would end the host process: the child must
// live and pass.
TEST(Vst3EditorDesktops, HostLivesWithoutAWindowManager)
{
    std::string why;
    const auto bare = testdesktop::TestDesktop::start(false, why);
    if (bare == nullptr)
        GTEST_SKIP() << why;
    // The named test is disabled, so ordinary runs pass over it and it runs only when asked for.
    // The desktop object must outlive the child that draws on it.
    testdesktop::expectChildPassed("Vst3EditorChild.DISABLED_OpensEditors", &bare->displayName());
}

TEST(Vst3EditorDesktops, HostLivesWithoutAnXServer)
{
    // No display name is passed, and the child asserts that DISPLAY is unset.
    testdesktop::expectChildPassed("Vst3EditorChild.DISABLED_RefusesEditors", nullptr);
}

TEST(Vst3EditorDesktops, HostExitsWithPlayingPluginsAndOpenEditors)
{
    std::string why;
    const auto desktop = testdesktop::TestDesktop::start(true, why);
    if (desktop == nullptr)
        GTEST_SKIP() << why;
    testdesktop::expectChildPassed("Vst3EditorChild.DISABLED_ExitsWithoutShutdown", &desktop->displayName());
}

namespace
{
// The child tests' start: audio on the Virtual device, the test synth on
// track 3 and ZamComp on track 4 where installed, both editors open.
void playWithEditorsOpen()
{
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1);
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 3), 1) << lib().lastError();
    ASSERT_EQ(lib().OpenVST3Editor(1), 1) << lib().lastError();
    if (exists(zamComp))
    {
        ASSERT_EQ(lib().LoadVST3(2, zamComp, 4), 1) << lib().lastError();
        ASSERT_EQ(lib().OpenVST3Editor(2), 1) << lib().lastError();
    }
}
} // namespace

// A host application that quits without ShutdownAudioEngine: the library's
// own teardown stops the device and releases the plug-ins and windows.
TEST(Vst3EditorChild, DISABLED_ExitsWithoutShutdown)
{
    // An assertion inside the helper ends just the helper; this wrapper stops the test as well
    // when the set-up fails.
    ASSERT_NO_FATAL_FAILURE(playWithEditorsOpen());
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 1.0f), 1);
    EXPECT_TRUE(heard(1.0, 1.0 / 16.0));
    // The test then returns with the note held and the editors open, leaving the process exit
    // itself as the thing tested.
    pumpUntil([] { return false; }, 300);
}

TEST(Vst3EditorChild, DISABLED_OpensEditors)
{
    ASSERT_NO_FATAL_FAILURE(playWithEditorsOpen());
    pumpUntil([] { return false; }, 500);
    // Just track 3 is unloaded, so where ZamComp is installed its editor is still open when
    // shutdown comes.
    EXPECT_EQ(lib().UnloadVST3ForTrack(3), 1);
    pumpUntil([] { return false; }, 100);
    lib().StopAudio();
    lib().ShutdownAudioEngine();
}

TEST(Vst3EditorChild, DISABLED_RefusesEditors)
{
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1);
    // Loading needs no display; opening the editor is what is refused.
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 3), 1) << lib().lastError();
    EXPECT_EQ(lib().OpenVST3Editor(1), 0);
    EXPECT_EQ(lib().lastError(), "No desktop display is available for the VST3 editor.");
    if (exists(zamComp))
    {
        ASSERT_EQ(lib().LoadVST3(2, zamComp, 4), 1) << lib().lastError();
        EXPECT_EQ(lib().OpenVST3Editor(2), 0);
        EXPECT_EQ(lib().lastError(), "No desktop display is available for the VST3 editor.");
    }
    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 60, 1.0f), 1);
    EXPECT_TRUE(heard(1.0, 1.0 / 16.0)) << "the plug-in still plays";
    // Dispatching still succeeds without a display, so a host may keep calling it.
    EXPECT_EQ(lib().DispatchEditorMessages(10), 1);
    lib().StopAudio();
    lib().ShutdownAudioEngine();
}
#endif
