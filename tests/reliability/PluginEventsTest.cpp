// What a hosted plug-in does that a host must hear of without polling the
// status: its latency changes, its track job is given up inside it, it fails
// in its processing. Each is provoked with the project's test plug-ins and
// must come as one event of the poll, with the track and the slot.

#include "EngineProbe.h"
#include "HostileInputs.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const std::string pluginDir = std::string(ORVANEL_BINARY_DIR) + "/test-plugins";
const std::string badSynth = pluginDir + "/VST3/OrvanelBadSynth.vst3";
const char* const latencyUri = "urn:orvanel:test:latency";

// The bad synth's "Misbehaviour" choices as normalised values (six choices).
constexpr float throwMode = 0.2f;
constexpr float hangMode = 1.0f;

class PluginEvents : public testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("DISPLAY");
        setenv("ORVANEL_BAD_SYNTH_RETURNED", returned.c_str(), 1);
        setenv("ORVANEL_BAD_SYNTH_HANG_MS", "1500", 1);
        ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib.SetSampleRate(48000.0), 1) << lib.lastError();
        ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
        lib.SetRenderThreads(4);
        ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
        lib.PollEngineEventsJson(); // starts the events and empties the poll
    }

    void TearDown() override
    {
        // Nothing may still be inside a plug-in when the process ends.
        if (hung)
        {
            EXPECT_TRUE(waitFor([&] { return hostile::fileExists(returned); }, 60.0));
        }
        lib.ShutdownAudioEngine();
        unsetenv("ORVANEL_BAD_SYNTH_HANG_MS");
    }

    // Every event of the type polled so far (each object whole), waiting up
    // to timeout seconds for at least `count` of them.
    std::vector<std::string> eventsOf(const std::string& type, size_t count = 1, double timeout = 10.0)
    {
        std::vector<std::string> found;
        waitFor(
            [&]
            {
                polled += lib.PollEngineEventsJson();
                found.clear();
                const std::string start = "{\"type\":\"" + type + "\"";
                for (size_t at = polled.find(start); at != std::string::npos; at = polled.find(start, at + 1))
                    found.push_back(polled.substr(at, polled.find('}', at) + 1 - at));
                return found.size() >= count;
            },
            timeout);
        return found;
    }

    EngineLibrary& lib = engineLibrary();
    fixtures::TempDir folder;
    const std::string returned = folder.file("returned");
    std::string polled;
    bool hung = false;
};
} // namespace

// The LV2 test gain reports 100 samples of latency per unit of gain: setting
// the gain from 1 to 0.5 changes its latency from 100 to 50 on the audio
// thread, as it runs.
TEST_F(PluginEvents, ALatencyChangeIsOneEventWithTheOldAndNewLatency)
{
    ASSERT_EQ(lib.ScanLV2Plugins((pluginDir + "/LV2-latency").c_str()), 1) << lib.lastError();
    ASSERT_EQ(lib.LoadLV2Effect(5, latencyUri, 2, 0), 1) << lib.lastError();
    ASSERT_EQ(lib.SetVST3Parameter(5, 0, 0.25f), 1) << lib.lastError(); // 0.5 of 0..2
    const std::vector<std::string> changes = eventsOf("pluginLatencyChanged");
    ASSERT_EQ(changes.size(), 1u) << polled;
    EXPECT_EQ(changes[0], "{\"type\":\"pluginLatencyChanged\",\"trackId\":2,\"slotId\":5,"
                          "\"previousLatencySamples\":100,\"latencySamples\":50}");
    EXPECT_EQ(jsonField(lib.GetVST3ParametersJson(5), "latencySamples"), "50");
    // Nothing more while it stays.
    sleepSeconds(0.3);
    EXPECT_EQ(eventsOf("pluginLatencyChanged", 2, 0.0).size(), 1u) << polled;

    ASSERT_EQ(lib.SetVST3Parameter(5, 0, 1.0f), 1) << lib.lastError();
    const std::vector<std::string> again = eventsOf("pluginLatencyChanged", 2);
    ASSERT_EQ(again.size(), 2u) << polled;
    EXPECT_NE(again[1].find("\"previousLatencySamples\":50,\"latencySamples\":200"), std::string::npos)
        << again[1];
}

TEST_F(PluginEvents, ATrackJobGivenUpInsideAPluginIsLate)
{
    if (!hostile::fileExists(badSynth))
        GTEST_SKIP() << "the bad synth was not built";
    ASSERT_EQ(lib.LoadVST3(3, badSynth.c_str(), 7), 1) << lib.lastError();
    ASSERT_EQ(lib.SetVST3Parameter(3, 0, hangMode), 1) << lib.lastError();
    hung = true;
    ASSERT_EQ(lib.SendMidiNoteOn(7, 0, 60, 1.0f), 1) << lib.lastError();
    const std::vector<std::string> late = eventsOf("pluginLate");
    ASSERT_EQ(late.size(), 1u) << polled << lib.GetEngineStatusJson();
    EXPECT_EQ(late[0], "{\"type\":\"pluginLate\",\"trackId\":7,\"slotId\":3,\"reason\":\"The plug-in did not "
                       "return within the block's time: its track is silent.\"}");
    EXPECT_EQ(jsonField(lib.GetEngineStatusJson(), "pluginsLate"), "1");
}

TEST_F(PluginEvents, APluginThatFailsInItsProcessingCrashedOnce)
{
    if (!hostile::fileExists(badSynth))
        GTEST_SKIP() << "the bad synth was not built";
    ASSERT_EQ(lib.LoadVST3(4, badSynth.c_str(), 6), 1) << lib.lastError();
    ASSERT_EQ(lib.SetVST3Parameter(4, 0, throwMode), 1) << lib.lastError();
    ASSERT_EQ(lib.SendMidiNoteOn(6, 0, 60, 1.0f), 1) << lib.lastError();
    const std::vector<std::string> crashed = eventsOf("pluginCrashed");
    ASSERT_EQ(crashed.size(), 1u) << polled;
    EXPECT_EQ(crashed[0], "{\"type\":\"pluginCrashed\",\"trackId\":6,\"slotId\":4,\"reason\":\"The plug-in "
                          "failed in its processing.\"}");
    // It throws in every block the note is held: reported once.
    sleepSeconds(0.3);
    EXPECT_EQ(eventsOf("pluginCrashed", 2, 0.0).size(), 1u) << polled;
}
