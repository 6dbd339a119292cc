// ResetAudioEngine through the C interface: after a session that changed
// everything a host can change, the engine reads and renders as the freshly
// loaded library did at the start of this process (each case runs in a
// process of its own under CTest, so what it reads first is the reference).

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const std::string vst3Folder = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3";
const std::string gainPlugin = vst3Folder + "/OrvanelTestGain.vst3";
const std::string badSynth = vst3Folder + "/OrvanelBadSynth.vst3";

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every value a host reads without playing, in one list for comparing.
std::vector<std::string> readableState()
{
    std::vector<std::string> state = {
        lib().GetEngineStatusJson(),
        lib().GetMixerMetersJson(),
        lib().GetVST3PluginsJson(),
        lib().GetLV2PluginsJson(),
        lib().GetPluginScanFailuresJson(),
        lib().GetOfflineRenderStatusJson(),
        lib().GetCurrentDriverType(),
        lib().GetCurrentOutputDeviceName(),
        std::to_string(lib().GetCurrentSampleRate()),
        std::to_string(lib().GetCurrentBufferSize()),
        std::to_string(lib().GetCurrentLatencyMs()),
        std::to_string(lib().GetBpm()),
        std::to_string(lib().IsTransportPlaying()),
        std::to_string(lib().GetTimelinePositionSamples()),
        lib().lastError(),
        lib().lastErrorDetail(),
    };
    // Slot 5 holds the gain plug-in during the busy session.
    state.push_back(lib().GetVST3ParametersJson(5));
    return state;
}

bool renderEnds(double seconds = 60.0)
{
    return waitFor([] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; },
                   seconds);
}

class Reset : public testing::Test
{
protected:
    void SetUp() override
    {
        std::vector<int16_t> sine(24000);
        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = static_cast<int16_t>(12000.0 *
                                           std::sin(2.0 * M_PI * 330.0 * static_cast<double>(i) / 48000.0));
        folder.write("sine.wav", fixtures::wav16(sine, 1, 48000));
    }

    // Changes every setting a host can change and leaves audio, the
    // transport, a test tone, a held note and an offline render running.
    void busySession()
    {
        lib().SetRenderThreads(2);
        lib().SetSamplePreloadFrames(4096);
        ASSERT_EQ(lib().SetPluginScanTimeoutMs(30000), 1);
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        lib().SetSampleRate(48000.0);
        lib().SetBufferSize(256);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        ASSERT_EQ(lib().ScanVST3Path(vst3Folder.c_str()), 1) << lib().lastError();
        lib().ScanLV2Plugins(nullptr);

        ASSERT_EQ(lib().LoadSampleToInstrument(1, sine().c_str(), 60), 1) << lib().lastError();
        ASSERT_EQ(lib().LoadSampleToInstrument(2, sine().c_str(), 60), 1) << lib().lastError();
        lib().SetTrackVolume(1, 0.5f);
        lib().SetTrackPan(1, -0.75f);
        lib().SetTrackMute(2, 1);
        lib().SetTrackSolo(9, 1); // only track 9 would sound from now on
        ASSERT_EQ(lib().SendMidiMessage(1, 0xB0, 7, 30), 1);
        ASSERT_EQ(lib().LoadVST3Effect(5, gainPlugin.c_str(), 1, 0), 1) << lib().lastError();
        ASSERT_EQ(lib().SetVST3Parameter(5, 0, 0.25f), 1) << lib().lastError();
        ASSERT_EQ(lib().ScheduleVST3ParameterSamples(5, 0, 1.0f, 480000), 1) << lib().lastError();
        ASSERT_EQ(lib().LoadMasterVST3Effect(6, gainPlugin.c_str(), 0), 1) << lib().lastError();
        ASSERT_EQ(lib().AddAudioClip(1, 3, sine().c_str(), 0, 0, 0), 1) << lib().lastError();
        ASSERT_EQ(lib().SetAudioClipGain(1, 2.0f), 1);
        lib().ScheduleMidiNoteSamples(1, 0, 64, 1.0f, 4800000, 4800);
        ASSERT_EQ(lib().ScheduleMidiMessageSamples(1, 0xB0, 10, 0, 4800000), 1);
        lib().SetMixerChannel(4, 0.5f, 0.5f, 1, 1);
        lib().SetMasterGain(0.5f);
        lib().SetMasterLimiter(1);
        lib().SetBpm(77.0);
        lib().SetTimelinePositionSamples(1000);
        lib().PlayTransport();
        ASSERT_EQ(lib().PlayTestTone(440.0f, 0.25f), 1);
        ASSERT_EQ(lib().SendMidiNoteOn(9, 0, 60, 1.0f), 1);
        ASSERT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.0; }, 30.0))
            << lib().GetMixerMetersJson();
        // A plug-in whose processing hangs (the bad synth's last mode): its
        // track job is given up, which the status counts until the reset.
        setenv("ORVANEL_BAD_SYNTH_HANG_MS", "1000", 1);
        ASSERT_EQ(lib().LoadVST3(7, badSynth.c_str(), 11), 1) << lib().lastError();
        ASSERT_EQ(lib().SetVST3Parameter(7, 0, 1.0f), 1) << lib().lastError();
        ASSERT_EQ(lib().SendMidiNoteOn(11, 0, 60, 1.0f), 1);
        ASSERT_TRUE(
            waitFor([] { return jsonField(lib().GetEngineStatusJson(), "pluginsLate") == "1"; }, 30.0))
            << lib().GetEngineStatusJson();
        // Back from its hang: its job no longer holds a worker.
        ASSERT_TRUE(
            waitFor([] { return jsonField(lib().GetEngineStatusJson(), "pluginsHeld") == "0"; }, 30.0))
            << lib().GetEngineStatusJson();
        // A long render still running when the reset comes.
        const std::string longRender = folder.file("long.wav");
        ASSERT_EQ(lib().StartOfflineRender(longRender.c_str(), 0, 48000LL * 600, 48000.0, 16), 1)
            << lib().lastError();
    }

    // A short session rendered offline; the file's bytes.
    std::string renderedSession()
    {
        EXPECT_EQ(lib().LoadSampleToInstrument(1, sine().c_str(), 60), 1) << lib().lastError();
        lib().ScheduleMidiNoteBeats(1, 0, 60, 0.8f, 1.0, 1.0); // at the tempo in force
        lib().ScheduleMidiNoteSamples(1, 0, 67, 0.5f, 0, 9600);
        EXPECT_EQ(lib().SendMidiMessage(1, 0xE0, 0, 96), 1); // bend up, as live input
        EXPECT_EQ(lib().AddAudioClip(2, 2, sine().c_str(), 12000, 0, 0), 1) << lib().lastError();
        const std::string path = folder.file("session.wav");
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, 96000, 48000.0, 32), 1) << lib().lastError();
        EXPECT_TRUE(renderEnds()) << lib().GetOfflineRenderStatusJson();
        EXPECT_EQ(jsonField(lib().GetOfflineRenderStatusJson(), "state"), "\"done\"");
        return fileBytes(path);
    }

    std::string sine() const { return folder.file("sine.wav"); }

    fixtures::TempDir folder;
};
} // namespace

TEST_F(Reset, EveryValueAHostReadsIsAsAtLoad)
{
    const std::vector<std::string> atLoad = readableState();
    busySession();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(readableState(), atLoad);

    EXPECT_EQ(lib().ResetAudioEngine(), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(readableState(), atLoad);
    // Audio does not start before InitAudioEngine, as after loading.
    EXPECT_EQ(lib().StartAudio(), 0);
    EXPECT_EQ(lib().lastError(), "Audio engine is not initialized.");
}

TEST_F(Reset, ASessionRendersAndReadsAsInTheFreshLibrary)
{
    const std::string fresh = renderedSession();
    ASSERT_GT(fresh.size(), 96000u * 8);
    const std::vector<std::string> afterFresh = readableState();
    EXPECT_EQ(lib().ResetAudioEngine(), 1) << lib().lastError();

    busySession();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lib().ResetAudioEngine(), 1) << lib().lastError();
    // Compared whole, without printing megabytes on a difference.
    const std::string again = renderedSession();
    EXPECT_TRUE(again == fresh) << "the session rendered otherwise (" << again.size() << " bytes)";
    EXPECT_EQ(readableState(), afterFresh);
}

TEST_F(Reset, NotesScheduledBeforeTheNextInitAreDiscardedAsAfterLoading)
{
    busySession();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(lib().ResetAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadSampleToInstrument(1, sine().c_str(), 60), 1) << lib().lastError();
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 0, 48000);
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    lib().PlayTransport();
    ASSERT_TRUE(waitFor([] { return lib().GetTimelinePositionSamples() > 24000; }, 30.0));
    EXPECT_EQ(currentPeaks(lib()).left, 0.0) << lib().GetMixerMetersJson();
    // A note scheduled now plays: the engine is alive, only the early note went.
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, lib().GetTimelinePositionSamples() + 4800, 48000);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.1; }, 30.0)) << lib().GetMixerMetersJson();
    EXPECT_EQ(lib().ResetAudioEngine(), 1) << lib().lastError();
}
