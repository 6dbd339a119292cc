// Plug-ins in a sandbox process (SetPluginSandbox): a real plug-in sounds
// the same sandboxed as in process, its parameters and state cross the
// sandbox; a plug-in that crashes or hangs in its processing silences its
// own slot only (the other tracks sound sample for sample as without it), is
// reported, and the slot loads again; one that crashes while it is created
// fails its load, and the host lives through all of it.

#include "EngineProbe.h"
#include "HostileInputs.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
constexpr double rate = 48000.0;
constexpr int64_t renderFrames = 48000;
// The test synth on MIDI channel 16 holds the velocity on both sides.
constexpr float goodVelocity = 0.5f;
const double goodLevel = 64.0 / 127.0;
constexpr double badLevel = 0.25;
// The bad synth's "Hang" choice, and its "Crash" switch.
constexpr float hangMode = 1.0f;
constexpr int crashParameter = 1;
const char* const zamDelayVst3 = "/usr/lib/vst3/ZamDelay.vst3";
const char* const zamDelayLv2 = "urn:zamaudio:ZamDelay";

std::string builtPlugin(const std::string& relative)
{
    const std::string path = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/" + relative;
    return hostile::fileExists(path) ? path : std::string();
}

// One parameter's object of a parameter list.
std::string parameterEntry(const std::string& json, int index)
{
    const size_t start = json.find("{\"index\":" + std::to_string(index) + ",");
    if (start == std::string::npos)
        return {};
    return json.substr(start, json.find('}', start) - start + 1);
}

// The index of the parameter of that name, -1 when there is none.
int parameterIndex(const std::string& json, const std::string& name)
{
    const size_t at = json.find("\"name\":\"" + name + "\"");
    const size_t start = at == std::string::npos ? at : json.rfind("{\"index\":", at);
    return start == std::string::npos ? -1 : std::atoi(json.c_str() + start + 9);
}

// The project's LV2 test bundles where the LV2 host finds them without a
// scan (~/.lv2 of a home of the test's own), set before the library reads it.
struct Lv2Home : testing::Environment
{
    void SetUp() override
    {
        std::filesystem::create_directory(home.path() + "/.lv2");
        for (const char* name : {"BadInstantiateCrash", "BadInstantiateHang"})
        {
            const std::string bundle = builtPlugin(std::string("LV2/") + name + ".lv2");
            if (!bundle.empty())
                std::filesystem::create_directory_symlink(bundle, home.path() + "/.lv2/" + name + ".lv2");
        }
        setenv("HOME", home.path().c_str(), 1);
    }
    fixtures::TempDir home;
};
const auto* const lv2Home = testing::AddGlobalTestEnvironment(new Lv2Home);

class PluginSandbox : public testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("DISPLAY");
        setenv("XDG_CACHE_HOME", folder.path().c_str(), 1);
        good = hostile::testSynthPath();
        bad = builtPlugin("VST3/OrvanelBadSynth.vst3");
        if (good.empty() || bad.empty())
            GTEST_SKIP() << "the test plug-ins were not built";
        ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib.SetSampleRate(rate), 1) << lib.lastError();
        ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
        ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
        lib.SetMasterGain(1.0f);
        scheduleNotes();
        lib.PollEngineEventsJson();
    }

    void TearDown() override
    {
        lib.SetPluginSandbox(0);
        lib.ShutdownAudioEngine();
        unsetenv("ORVANEL_BAD_SYNTH_HANG_MS");
    }

    WavContents render(const std::string& name)
    {
        const std::string path = folder.file(name);
        EXPECT_EQ(lib.StartOfflineRender(path.c_str(), 0, renderFrames, rate, 32), 1) << lib.lastError();
        EXPECT_TRUE(waitFor(
            [&] { return jsonField(lib.GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 120.0));
        EXPECT_EQ(jsonField(lib.GetOfflineRenderStatusJson(), "state"), "\"done\"")
            << lib.GetOfflineRenderStatusJson();
        WavContents wav = readWavFile(path);
        EXPECT_TRUE(wav.valid);
        EXPECT_EQ(wav.frames(), static_cast<size_t>(renderFrames));
        return wav;
    }

    // The good synth's notes on track 1, the bad synth's on track 2 and a
    // drum kit's on track 3 (a render leaves them on the timeline).
    void scheduleNotes()
    {
        lib.ScheduleMidiNoteSamples(1, 15, 60, goodVelocity, 0, 30000);
        lib.ScheduleMidiNoteSamples(1, 15, 64, goodVelocity, 20000, 20000);
        lib.ScheduleMidiNoteSamples(2, 0, 60, 1.0f, 4800, 30000);
        // Drum hits on track 3 (channel 10): kick, snare, hi-hat.
        for (int hit = 0; hit < 8; ++hit)
            lib.ScheduleMidiNoteSamples(3, 9,
                                        hit % 3 == 0   ? 36
                                        : hit % 3 == 1 ? 38
                                                       : 42,
                                        0.8f, 1000 + hit * 5500, 2000);
    }

    std::string events()
    {
        std::string all;
        waitFor(
            [&]
            {
                all += lib.PollEngineEventsJson();
                return false;
            },
            0.3);
        return all;
    }

    static void expectSame(const WavContents& a, const WavContents& b, const char* what,
                           double tolerance = 0.0)
    {
        ASSERT_EQ(a.samples.size(), b.samples.size()) << what;
        for (size_t c = 0; c < a.samples.size(); ++c)
        {
            ASSERT_EQ(a.samples[c].size(), b.samples[c].size()) << what;
            size_t differing = 0, first = 0;
            for (size_t i = 0; i < a.samples[c].size(); ++i)
                if (std::abs(a.samples[c][i] - b.samples[c][i]) > tolerance && differing++ == 0)
                    first = i;
            EXPECT_EQ(differing, 0u) << what << ": channel " << c << " differs from frame " << first << " ("
                                     << a.samples[c][first] << " vs " << b.samples[c][first] << ")";
        }
    }

    EngineLibrary& lib = engineLibrary();
    fixtures::TempDir folder;
    std::string good, bad;
};
} // namespace

// Child processes of this one that run the sandbox program.
int sandboxProcesses()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        int parent = -1;
        while (std::getline(status, line))
            if (line.rfind("PPid:", 0) == 0)
                parent = std::atoi(line.c_str() + 5);
        std::ifstream commandLine(entry.path() / "cmdline");
        std::string program;
        std::getline(commandLine, program, '\0');
        if (parent == getpid() && program.find("orvanel-plugin-host") != std::string::npos)
            ++count;
    }
    return count;
}

TEST_F(PluginSandbox, TheModeChoosesWhereEachPluginRuns)
{
    for (int mode : {-1, 3, 1 << 30})
    {
        EXPECT_EQ(lib.SetPluginSandbox(mode), 0) << mode;
        EXPECT_EQ(lib.lastError(), "The plug-in sandbox mode must be 0, 1 or 2.");
    }
    const std::string crashing = builtPlugin("BadVST3/BadFactoryCrash.vst3");
    // The sandboxes each mode starts for the test synth, and for a bundle
    // whose probe crashes (it crashes in the sandbox too, which ends).
    const struct
    {
        int mode;
        int forGood;
    } modes[] = {{0, 0}, {1, 0}, {2, 1}};
    for (const auto& m : modes)
    {
        SCOPED_TRACE(testing::Message() << "mode " << m.mode);
        EXPECT_EQ(lib.SetPluginSandbox(m.mode), 1);
        EXPECT_EQ(lib.lastError(), "");
        ASSERT_EQ(lib.LoadVST3(1, good.c_str(), 1), 1) << lib.lastError();
        EXPECT_EQ(sandboxProcesses(), m.forGood);
        if (!crashing.empty())
        {
            EXPECT_EQ(lib.LoadVST3(2, crashing.c_str(), 2), 0);
            const std::string error = lib.lastError();
            // In process the finding refuses it ("crashed", or under a
            // sanitizer, whose handler ends the probe, "failed").
            if (m.mode == 0)
                EXPECT_NE(error.find("when it was scanned; it is not loaded into this process."),
                          std::string::npos)
                    << error;
            else
                EXPECT_EQ(error.rfind("The plug-in's sandbox ended while it created the plug-in", 0), 0u)
                    << error;
        }
        // An unloaded plug-in's sandbox ends with it.
        ASSERT_EQ(lib.UnloadVST3Slot(1), 1) << lib.lastError();
        EXPECT_EQ(sandboxProcesses(), 0);
    }
}

// Real plug-ins: ZamDelay (VST3 and LV2) and x42's balance after the test
// synth, and avldrums (whose kit its LV2 worker loads from disk as it is
// prepared): the same bounce, sample for sample, in process and sandboxed.
TEST_F(PluginSandbox, RealPluginsSoundTheSameSandboxed)
{
    const struct
    {
        const char* name;
        const char* needs; // the installed file the case needs
        bool (*load)(EngineLibrary& lib, const std::string& synth);
        const char* moved; // a parameter moved from its default on the way, or none
        // The largest difference allowed: 0 (sample for sample), or for
        // avldrums, whose output carries noise of about -140 dB that follows
        // the blocks the instance processed before the render, 1e-6 (-120 dB).
        double tolerance = 0.0;
    } cases[] = {
        {"ZamDelay VST3", zamDelayVst3,
         [](EngineLibrary& lib, const std::string& synth)
         { return lib.LoadVST3(1, synth.c_str(), 1) == 1 && lib.LoadVST3Effect(2, zamDelayVst3, 1, 0) == 1; },
         "Feedback"},
        {"ZamDelay LV2", "/usr/lib/lv2/ZamDelay.lv2",
         [](EngineLibrary& lib, const std::string& synth)
         { return lib.LoadVST3(1, synth.c_str(), 1) == 1 && lib.LoadLV2Effect(2, zamDelayLv2, 1, 0) == 1; },
         "Feedback"},
        {"x42 balance LV2", "/usr/lib/lv2/balance.lv2",
         [](EngineLibrary& lib, const std::string& synth)
         {
             return lib.LoadVST3(1, synth.c_str(), 1) == 1 &&
                    lib.LoadLV2Effect(2, "http://gareus.org/oss/lv2/balance", 1, 0) == 1;
         },
         nullptr},
        {"avldrums LV2", "/usr/lib/lv2/avldrums.lv2",
         [](EngineLibrary& lib, const std::string&)
         { return lib.LoadLV2(2, "http://gareus.org/oss/lv2/avldrums#BlackPearl", 3) == 1; },
         nullptr, 1e-6},
    };
    for (const auto& c : cases)
    {
        if (!hostile::fileExists(c.needs))
        {
            std::printf("[sandbox] %s is not installed: left out\n", c.name);
            continue;
        }
        std::vector<WavContents> bounces;
        for (int mode : {0, 2})
        {
            SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
            ASSERT_EQ(lib.SetPluginSandbox(mode), 1);
            ASSERT_TRUE(c.load(lib, good)) << lib.lastError();
            if (c.moved != nullptr)
            {
                const int index = parameterIndex(lib.GetVST3ParametersJson(2), c.moved);
                ASSERT_GE(index, 0) << lib.GetVST3ParametersJson(2);
                ASSERT_EQ(lib.SetVST3Parameter(2, index, 0.4f), 1) << lib.lastError();
            }
            bounces.push_back(render("real-" + std::to_string(mode) + ".wav"));
            lib.UnloadVST3ForTrack(1);
            lib.UnloadVST3ForTrack(3);
        }
        expectSame(bounces[0], bounces[1], c.name, c.tolerance);
        double energy = 0.0;
        for (float sample : bounces[1].samples[0])
            energy += static_cast<double>(sample) * sample;
        EXPECT_GT(energy, 0.01) << c.name << ": the bounce is silent";
    }
}

TEST_F(PluginSandbox, ParametersAndStateCrossTheSandbox)
{
    if (!hostile::fileExists(zamDelayVst3))
        GTEST_SKIP() << "zam-plugins is not installed";
    ASSERT_EQ(lib.SetPluginSandbox(2), 1);
    ASSERT_EQ(lib.LoadVST3Effect(1, zamDelayVst3, 1, 0), 1) << lib.lastError();
    const std::string before = lib.GetVST3ParametersJson(1);
    EXPECT_NE(before.find("\"name\":\"Time\""), std::string::npos) << before;
    ASSERT_EQ(lib.SetVST3Parameter(1, 10, 0.25f), 1) << lib.lastError();
    const std::string after = lib.GetVST3ParametersJson(1);
    EXPECT_NE(parameterEntry(after, 10), parameterEntry(before, 10));
    EXPECT_NE(parameterEntry(after, 10).find("\"value\":0.25,"), std::string::npos) << after;
    const std::string state = lib.GetVST3StateBase64(1);
    ASSERT_FALSE(state.empty()) << lib.lastError();

    // A value typed as text reads as it does in process.
    std::vector<std::string> typed;
    for (int mode : {0, 2})
    {
        ASSERT_EQ(lib.SetPluginSandbox(mode), 1);
        ASSERT_EQ(lib.LoadVST3Effect(5, zamDelayVst3, 5, 0), 1) << lib.lastError();
        const int time = parameterIndex(lib.GetVST3ParametersJson(5), "Time");
        ASSERT_EQ(lib.SetVST3ParameterText(5, time, "250"), 1) << lib.lastError();
        typed.push_back(parameterEntry(lib.GetVST3ParametersJson(5), time));
        lib.UnloadVST3Slot(5);
    }
    EXPECT_EQ(typed[0], typed[1]);
    EXPECT_NE(typed[1].find("\"text\":\"250"), std::string::npos) << typed[1];
    ASSERT_EQ(lib.SetPluginSandbox(2), 1);

    // Editors stay in process for now: a sandboxed one does not open.
    EXPECT_EQ(lib.OpenVST3Editor(1), 0);
    EXPECT_EQ(lib.lastError(), "The editor of a plug-in that runs in a sandbox cannot be opened yet.");

    ASSERT_EQ(lib.LoadVST3Effect(2, zamDelayVst3, 2, 0), 1) << lib.lastError();
    EXPECT_EQ(parameterEntry(lib.GetVST3ParametersJson(2), 10), parameterEntry(before, 10));
    ASSERT_EQ(lib.SetVST3StateBase64(2, state.c_str()), 1) << lib.lastError();
    EXPECT_EQ(parameterEntry(lib.GetVST3ParametersJson(2), 10), parameterEntry(after, 10));
}

// The bad synth crashes in its processing as its note starts: the bounce
// is the bounce without it, sample for sample; the crash is reported and
// the slot loads again and plays.
TEST_F(PluginSandbox, APluginThatCrashesSilencesItsSlotOnly)
{
    for (int mode : {1, 2})
    {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        ASSERT_EQ(lib.SetPluginSandbox(mode), 1);
        ASSERT_EQ(lib.LoadVST3(1, good.c_str(), 1), 1) << lib.lastError();
        const WavContents without = render("without.wav");

        // In mode 1 only the bad synth goes to a sandbox: the mode that
        // sandboxes every plug-in would take it there anyway.
        ASSERT_EQ(lib.SetPluginSandbox(2), 1);
        ASSERT_EQ(lib.LoadVST3(2, bad.c_str(), 2), 1) << lib.lastError();
        ASSERT_EQ(lib.SetVST3Parameter(2, crashParameter, 1.0f), 1) << lib.lastError();
        ASSERT_EQ(lib.SetPluginSandbox(mode), 1);
        lib.PollEngineEventsJson();
        const WavContents crashed = render("crashed.wav");
        expectSame(without, crashed, "the bounce with the crashing plug-in");
        const std::string reported = events();
        EXPECT_NE(reported.find("\"type\":\"pluginCrashed\",\"slotId\":2"), std::string::npos) << reported;
        // (A signal, or under a sanitizer the exit status its handler gives.)
        EXPECT_NE(reported.find("\"reason\":\"The plug-in's sandbox ended ("), std::string::npos) << reported;

        // The slot loads again and sounds.
        ASSERT_EQ(lib.SetPluginSandbox(2), 1);
        ASSERT_EQ(lib.LoadVST3(2, bad.c_str(), 2), 1) << lib.lastError();
        const WavContents again = render("again.wav");
        EXPECT_NEAR(again.samples[0][10000], goodLevel + badLevel, 1e-4);
        EXPECT_NEAR(again.samples[0][1000], goodLevel, 1e-4);
        lib.UnloadVST3ForTrack(1);
        lib.UnloadVST3ForTrack(2);
    }
}

// Live on the virtual device: the crash as the bad synth's note starts
// leaves the good synth sounding and is reported; the slot loads again.
TEST_F(PluginSandbox, LivePlaybackOutlivesACrashedSandbox)
{
    ASSERT_EQ(lib.SetPluginSandbox(2), 1);
    ASSERT_EQ(lib.LoadVST3(1, good.c_str(), 1), 1) << lib.lastError();
    ASSERT_EQ(lib.LoadVST3(2, bad.c_str(), 2), 1) << lib.lastError();
    ASSERT_EQ(lib.SetVST3Parameter(2, crashParameter, 1.0f), 1) << lib.lastError();
    auto metersRead = [&](double level)
    {
        return waitFor(
            [&]
            {
                const MasterPeaks p = currentPeaks(lib);
                return std::abs(p.left - level) < 0.01 && std::abs(p.right - level) < 0.01;
            },
            5.0);
    };
    ASSERT_EQ(lib.SendMidiNoteOn(1, 15, 60, goodVelocity), 1);
    EXPECT_TRUE(metersRead(goodLevel)) << lib.GetMixerMetersJson();
    lib.PollEngineEventsJson();
    ASSERT_EQ(lib.SendMidiNoteOn(2, 0, 60, 1.0f), 1);
    std::string reported;
    EXPECT_TRUE(waitFor(
        [&]
        {
            reported += lib.PollEngineEventsJson();
            return reported.find("\"type\":\"pluginCrashed\",\"slotId\":2") != std::string::npos;
        },
        5.0))
        << reported;
    EXPECT_TRUE(metersRead(goodLevel)) << lib.GetMixerMetersJson();
    ASSERT_EQ(lib.LoadVST3(2, bad.c_str(), 2), 1) << lib.lastError();
    ASSERT_EQ(lib.SendMidiNoteOn(2, 0, 60, 1.0f), 1);
    EXPECT_TRUE(metersRead(goodLevel + badLevel)) << lib.GetMixerMetersJson();
}

// The bad synth hangs in its processing: its blocks are silence from the
// block it missed, the bounce completes, "pluginLate" is reported; then the
// sandbox that went on with the block answers again.
TEST_F(PluginSandbox, APluginThatHangsIsLateNotStuck)
{
    setenv("ORVANEL_BAD_SYNTH_HANG_MS", "3000", 1);
    ASSERT_EQ(lib.SetPluginSandbox(2), 1);
    ASSERT_EQ(lib.LoadVST3(1, good.c_str(), 1), 1) << lib.lastError();
    const WavContents without = render("without.wav");
    ASSERT_EQ(lib.LoadVST3(2, bad.c_str(), 2), 1) << lib.lastError();
    ASSERT_EQ(lib.SetVST3Parameter(2, 0, hangMode), 1) << lib.lastError();
    lib.PollEngineEventsJson();
    const auto begun = std::chrono::steady_clock::now();
    const WavContents hung = render("hung.wav");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::printf("[sandbox] the bounce with a hung plug-in took %.2f s\n", seconds);
    // The render waits its limit for the missed block; handing the plug-ins
    // back afterwards waits for the sandbox to finish that block (bounded).
    EXPECT_LT(seconds, 10.0);
    expectSame(without, hung, "the bounce with the hung plug-in");
    const std::string reported = events();
    EXPECT_NE(reported.find("\"type\":\"pluginLate\",\"slotId\":2"), std::string::npos) << reported;
    // The host's calls on the slot answer, and it unloads.
    EXPECT_EQ(lib.UnloadVST3Slot(2), 1) << lib.lastError();
}

// Plug-ins that crash or hang while they are created (VST3 and LV2): the
// load fails with the sandbox's ending or the time limit, other threads'
// calls answer meanwhile, and the host goes on (mode 1: bundles the load's
// probe finds bad; mode 2: all).
TEST_F(PluginSandbox, APluginThatCrashesOrHangsAsItIsCreatedFailsItsLoad)
{
    const std::string crashing = builtPlugin("BadVST3/BadInstanceCrash.vst3");
    const std::string hanging = builtPlugin("BadVST3/BadInstanceHang.vst3");
    if (crashing.empty() || hanging.empty() || builtPlugin("LV2/BadInstantiateCrash.lv2").empty())
        GTEST_SKIP() << "the bad test plug-ins were not built";
    ASSERT_EQ(lib.SetPluginScanTimeoutMs(1500), 1);
    const std::string ended = "The plug-in's sandbox ended while it created the plug-in (";
    const std::string late = "The plug-in did not answer within 1500 ms.";
    const struct
    {
        const char* name;
        std::function<OrvanelBool(EngineLibrary&)> load;
        const std::string& message; // the start of the error
    } cases[] = {
        {"VST3 crash", [&](EngineLibrary& l) { return l.LoadVST3(3, crashing.c_str(), 3); }, ended},
        {"VST3 hang", [&](EngineLibrary& l) { return l.LoadVST3(3, hanging.c_str(), 3); }, late},
        {"LV2 crash", [](EngineLibrary& l) { return l.LoadLV2(3, "urn:orvanel:test:instantiate-crash", 3); },
         ended},
        {"LV2 hang", [](EngineLibrary& l) { return l.LoadLV2(3, "urn:orvanel:test:instantiate-hang", 3); },
         late},
    };
    for (int mode : {1, 2})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
            ASSERT_EQ(lib.SetPluginSandbox(mode), 1);
            std::atomic<bool> loading{true};
            std::atomic<double> slowestStatus{0.0};
            std::thread other(
                [&]
                {
                    while (loading.load())
                    {
                        const auto begun = std::chrono::steady_clock::now();
                        (void)lib.GetEngineStatusJson();
                        const double seconds =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
                        slowestStatus.store(std::max(slowestStatus.load(), seconds));
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                });
            EXPECT_EQ(c.load(lib), 0);
            loading.store(false);
            other.join();
            const std::string error = lib.lastError();
            EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
            EXPECT_LT(slowestStatus.load(), 0.1);
            ASSERT_EQ(lib.LoadVST3(3, good.c_str(), 3), 1) << lib.lastError();
            lib.UnloadVST3Slot(3);
        }
    lib.SetPluginScanTimeoutMs(10000);
    // In process the scan's finding refuses it.
    ASSERT_EQ(lib.SetPluginSandbox(0), 1);
    EXPECT_EQ(lib.LoadVST3(3, crashing.c_str(), 3), 0);
    // "crashed" (or under a sanitizer, whose handler ends the probe, "failed").
    const std::string refused = lib.lastError();
    EXPECT_TRUE(refused == "The plug-in crashed when it was scanned; it is not loaded into this process." ||
                refused == "The plug-in failed when it was scanned; it is not loaded into this process.")
        << refused;
}
