// The engine's lifecycle, readiness and last-error rules, seen through the C
// interface only. Every test case runs in a fresh process (one per case under
// CTest), so "fresh library" means exactly that.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

// Compared as a whole text, so key order, spacing and number format count too.
const char* const initialMeters =
    "{\"master\":{\"left\":0,\"right\":0,\"peakLeft\":0,\"peakRight\":0},\"channels\":[],\"tracks\":[]}";
} // namespace

// The last error is read first, so no earlier call in this process can have set or cleared it. No
// InitAudioEngine follows: these are the defaults a host sees before it has opened a device.
TEST(FreshLibrary, TextsBeforeAnyOtherCall)
{
    EXPECT_STREQ(lib().GetLastAudioEngineError(), "");
    // latencyMs is 512 / 44100 * 1000 = 11.60998, written with two decimals here, while
    // GetCurrentLatencyMs below must give the unrounded value. The thread count comes from
    // defaultRenderThreads() instead of being fixed in the text.
    const std::string initialStatus =
        "{\"playing\":false,\"bpm\":120,\"positionSamples\":0,\"driver\":\"ASIO\",\"outputDevice\":\"\","
        "\"sampleRate\":44100,\"bufferSize\":512,\"latencyMs\":11.61,\"pluginLatencySamples\":0,"
        "\"streamUnderruns\":0,\"midiInputSysexDropped\":0,\"renderThreads\":" +
        std::to_string(defaultRenderThreads()) + "}";
    EXPECT_STREQ(lib().GetEngineStatusJson(), initialStatus.c_str());
    EXPECT_STREQ(lib().GetMixerMetersJson(), initialMeters);
    EXPECT_STREQ(lib().GetVST3PluginsJson(), "{\"plugins\":[]}");
    EXPECT_STREQ(lib().GetCurrentDriverType(), "ASIO");
    EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "");
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 44100.0);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 512);
    EXPECT_NEAR(lib().GetCurrentLatencyMs(), 512.0 / 44100.0 * 1000.0, 1e-9);
}

// Provokes the readiness error twice, emptying the text in between, so that the second message can
// only come from PlayTestTone and not be left over from StartAudio.
TEST(FreshLibrary, ReadinessRuleCoversOnlyStartAudioAndPlayTestTone)
{
    EXPECT_EQ(lib().StartAudio(), 0);
    EXPECT_EQ(lib().lastError(), "Audio engine is not initialized.");

    lib().ClearTrackInstrument(1); // clears the last error
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(lib().PlayTestTone(440.0f, 0.1f), 0);
    EXPECT_EQ(lib().lastError(), "Audio engine is not initialized.");

    // Everything else works without the engine being initialised.
    lib().StopTestTone();
    lib().StopAudio();
    lib().ShutdownAudioEngine();
    EXPECT_EQ(lib().CreateSamplerInstrument(3), 1);
    lib().SetBpm(90.0);
    EXPECT_DOUBLE_EQ(lib().GetBpm(), 90.0);
    lib().PlayTransport();
    EXPECT_EQ(lib().IsTransportPlaying(), 1);
    lib().StopTransport();
    EXPECT_EQ(lib().IsTransportPlaying(), 0);
    // Still PlayTestTone's message: none of the calls since then has set another text or cleared
    // this one, the successful ones included.
    EXPECT_EQ(lib().lastError(), "Audio engine is not initialized.");
}

// Sorts calls by what they do to the last error: set on failure and left on success, never
// touched, set on failure and cleared on success, or always cleared. Each step relies on the text
// the step before it left behind, so the order of the calls matters.
TEST(FreshLibrary, LastErrorTable)
{
    // Set on failure, left on success: a failing SetBufferSize, then a good one.
    EXPECT_EQ(lib().SetBufferSize(15), 0);
    EXPECT_EQ(lib().lastError(), "Unsupported buffer size.");
    EXPECT_EQ(lib().SetBufferSize(16), 1);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 16);
    EXPECT_EQ(lib().lastError(), "Unsupported buffer size.");
    // Both limits are tested from either side: 15 and 7999 are refused, 16 and 8000 accepted.
    EXPECT_EQ(lib().SetSampleRate(7999.0), 0);
    EXPECT_EQ(lib().lastError(), "Unsupported sample rate.");
    EXPECT_EQ(lib().SetSampleRate(8000.0), 1);
    EXPECT_EQ(lib().lastError(), "Unsupported sample rate.");

    // Never touched: the driver and device setters report only by result.
    EXPECT_EQ(lib().SetDriverType(nullptr), 0);
    EXPECT_EQ(lib().SetDriverType("no such driver"), 1); // stored until InitAudioEngine
    // Null is refused as a driver but accepted as an output device.
    EXPECT_EQ(lib().SetOutputDevice(nullptr), 1);
    EXPECT_EQ(lib().SetInputDevice(""), 1);
    // Left by SetSampleRate(7999.0) above; the five setter calls since, one of them failing, have
    // not changed it.
    EXPECT_EQ(lib().lastError(), "Unsupported sample rate.");

    // Set on failure, cleared on success.
    EXPECT_EQ(lib().LoadInstrumentToTrack(1, "piano.wave", 60), 0);
    EXPECT_EQ(lib().lastError(), "Unsupported instrument format. Use WAV, SF2, SFZ or PAT.");
    fixtures::TempDir folder;
    const std::string wav = folder.file("level.wav");
    fixtures::writeFileBytes(wav, makeConstantWav(8192, 1000, 44100));
    EXPECT_EQ(lib().LoadInstrumentToTrack(1, wav.c_str(), 60), 1);
    EXPECT_EQ(lib().lastError(), "");

    EXPECT_EQ(lib().AddAudioClip(1, 1, folder.file("missing.wav").c_str(), 0, 0, 0), 0);
    // Only that there is some text is checked, since its wording is not fixed here.
    EXPECT_NE(lib().lastError(), "");
    EXPECT_EQ(lib().AddAudioClip(1, 1, wav.c_str(), 0, 0, 0), 1);
    EXPECT_EQ(lib().lastError(), "");

    EXPECT_EQ(lib().ScanVST3Path(""), 0);
    EXPECT_EQ(lib().lastError(), "VST3 scan path is empty.");
    // Succeeds although no plug-in was loaded on track 1. The scan error just before gives it a
    // text to clear.
    EXPECT_EQ(lib().UnloadVST3ForTrack(1), 1); // always cleared
    EXPECT_EQ(lib().lastError(), "");
}

TEST(FreshLibrary, PluginCallsBeforeInitFailWithTheirOwnReason)
{
    // No device is needed: each failure says why, none leaves an older text.
    EXPECT_EQ(lib().LoadVST3(1, "/nonexistent.vst3", 1), 0);
    EXPECT_EQ(lib().lastError(), "No VST3 plugin description was found for the requested file or package.");
    EXPECT_EQ(lib().ScanVST3Path(nullptr), 0);
    EXPECT_EQ(lib().lastError(), "VST3 scan path is empty.");
    EXPECT_EQ(lib().OpenVST3Editor(1), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");
    // Puts a different text in place. Without it, the check after SetVST3Parameter would also pass
    // on the message OpenVST3Editor left, which is the same.
    EXPECT_EQ(lib().ScanVST3Path(nullptr), 0);
    EXPECT_EQ(lib().SetVST3Parameter(1, 0, 0.5f), 0);
    EXPECT_EQ(lib().lastError(), "VST3 plugin is not loaded.");
    EXPECT_STREQ(lib().GetVST3PluginsJson(), "{\"plugins\":[]}");
    lib().ShutdownAudioEngine();
}

// Fills the live MIDI queue while no engine is initialised to take events out, then shows that
// InitAudioEngine makes room again. ASSERT ends the test at the first refused event, with its
// index, instead of reporting thousands of failures.
TEST(FreshLibrary, LiveQueueHolds4095EventsUntilInitEmptiesIt)
{
    for (int i = 0; i < 4095; ++i)
        ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 0.5f), 1) << i;
    // The 4096th event. A note-off gets no reserved place: it is refused like a note-on.
    EXPECT_EQ(lib().SendMidiNoteOff(1, 0, 60), 0);
    EXPECT_EQ(lib().lastError(), "MIDI queue is full.");
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    // A successful init also clears the "queue is full" text.
    EXPECT_EQ(lib().lastError(), "");
    // Accepted with no StartAudio in between, so the room does not depend on the host having
    // started playback.
    EXPECT_EQ(lib().SendMidiNoteOn(1, 0, 60, 0.5f), 1);
    lib().ShutdownAudioEngine();
}

TEST(FreshLibrary, TransportLimitsAndWhatShutdownKeeps)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative and NaN tempos are all stored as 1, while 1000 goes through unchanged. Keep
    // 128.5 as the last row: the status text and the check after the shutdown below expect it to
    // be the tempo still in force.
    const struct
    {
        double given;
        double stored;
    } tempos[] = {{0.0, 1.0}, {-5.0, 1.0}, {nan, 1.0}, {1000.0, 1000.0}, {128.5, 128.5}};
    for (const auto& row : tempos)
    {
        lib().SetBpm(row.given);
        EXPECT_DOUBLE_EQ(lib().GetBpm(), row.stored) << row.given;
    }
    lib().SetTimelinePositionSamples(-100);
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 0);
    lib().SetTimelinePositionSamples(10000000);
    lib().PlayTransport();
    const std::string status = lib().GetEngineStatusJson();
    // The position is exactly the one set although the transport is playing: without an
    // initialised engine nothing moves it on.
    EXPECT_NE(status.find("\"playing\":true,\"bpm\":128.5,\"positionSamples\":10000000,"), std::string::npos)
        << status;

    lib().ShutdownAudioEngine();
    // Shutdown puts only the position back to 0; the play state and the tempo outlive it. A host
    // that initialises again therefore finds the transport still running, which the last part of
    // NotesScheduledBeforeTheFirstInitAreNeverPlayed builds on.
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 0);
    EXPECT_EQ(lib().IsTransportPlaying(), 1);
    EXPECT_DOUBLE_EQ(lib().GetBpm(), 128.5);
    lib().StopTransport();
}

// Unlike NaN, which is stored as 1, positive infinity is kept as the tempo. JSON has no way to
// write it as a number, so the status must say null.
TEST(FreshLibrary, NonFiniteTempoStillGivesValidJson)
{
    lib().SetBpm(std::numeric_limits<double>::infinity());
    const std::string status = lib().GetEngineStatusJson();
    EXPECT_NE(status.find("\"bpm\":null,"), std::string::npos) << status;
}

TEST(FreshLibrary, StatusTextIsRewrittenByTheNextCall)
{
    const char* first = lib().GetEngineStatusJson();
    // Copied before the next status call, which may overwrite the text behind the pointer; first
    // itself is not read again.
    const std::string copy = first;
    lib().SetBpm(100.0);
    const char* second = lib().GetEngineStatusJson();
    EXPECT_NE(std::string(second), copy);
    EXPECT_NE(std::string(second).find("\"bpm\":100,"), std::string::npos);
}

// Walks through the whole cycle, repeating each step that a host may call twice. ASSERT guards the
// calls on which the rest depends; the others are EXPECT, so that later steps still run.
TEST(Lifecycle, InitStartStopShutdownAndInitAgain)
{
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    // "ASIO" is what a fresh library reports; once a device is open, the name must be another one.
    EXPECT_STRNE(lib().GetCurrentDriverType(), "ASIO");
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    EXPECT_EQ(lib().StartAudio(), 1); // starting again changes nothing
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    // The tone's amplitude is 0.1, so a left peak above 0.09 shows that it reaches the output. It
    // is polled because the meters follow the audio with a delay.
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.09; })) << lib().GetMixerMetersJson();

    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError(); // again, while running
    // Held as a string, since the polling below calls the same function again. A meter text that
    // differs from this one shows that blocks are still being processed.
    const std::string before = lib().GetMixerMetersJson();
    EXPECT_TRUE(waitFor([&] { return std::string(lib().GetMixerMetersJson()) != before; }))
        << "audio stopped after a second InitAudioEngine";

    lib().StopAudio();
    lib().StopAudio(); // stopping again changes nothing
    lib().ShutdownAudioEngine();
    EXPECT_EQ(lib().StartAudio(), 0);
    // The same message as in a fresh library: shutdown takes readiness away entirely, and only
    // another InitAudioEngine restores it.
    EXPECT_EQ(lib().lastError(), "Audio engine is not initialized.");

    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_EQ(lib().StartAudio(), 1);
    lib().ShutdownAudioEngine();
}

// Contrasts three moments for scheduling the same note: before the first init it is lost, while
// running it plays, and after a shutdown it is kept for the next init. The sample is loaded before
// the first init too, but it stays loaded, so silence in the first part is due to the note alone.
TEST(Lifecycle, NotesScheduledBeforeTheFirstInitAreNeverPlayed)
{
    fixtures::TempDir folder;
    const std::string wav = folder.file("level.wav");
    fixtures::writeFileBytes(wav, makeConstantWav(16384, 96000, 48000)); // level 0.5 for two seconds
    ASSERT_EQ(lib().LoadSampleToInstrument(1, wav.c_str(), 60), 1) << lib().lastError();

    // Spans 48000 samples from position 0, so the transport is well inside it during the wait
    // below. Had the note been kept, the meter would show it.
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 0, 48000);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    lib().PlayTransport();
    sleepSeconds(0.3);
    // Exactly zero, not merely quiet: nothing else is sounding.
    EXPECT_EQ(currentPeaks(lib()).left, 0.0) << lib().GetMixerMetersJson();

    // After wiring, a scheduled note plays when the transport passes it.
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, lib().GetTimelinePositionSamples() + 4800, 48000);
    // A sample value of 16384 out of 32768 at full velocity gives 0.5, and the constant level lets
    // a polled peak be compared with a number.
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.5) < 0.01; }))
        << lib().GetMixerMetersJson();
    lib().ShutdownAudioEngine();

    // After shutdown the wiring stays: the note is stored and plays after a new init.
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 2400, 48000);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1);
    // No PlayTransport is needed: the shutdown left the transport playing and moved it back to 0,
    // so the note at 2400 lies just ahead.
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.5) < 0.01; }))
        << lib().GetMixerMetersJson();
    lib().ShutdownAudioEngine();
}

// Every export, called with ordinary and hostile arguments before and after
// InitAudioEngine: nothing crashes and every boolean result is exactly 0 or 1.
static void callEveryExport(EngineLibrary& e)
{
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const float inff = std::numeric_limits<float>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int32_t big = std::numeric_limits<int32_t>::max();
    const int32_t small = std::numeric_limits<int32_t>::min();
    const int64_t huge = std::numeric_limits<int64_t>::max();
    // Used where either answer is allowed, often because it depends on whether the engine is
    // initialised; EXPECT_EQ marks the calls whose result must be the same in each state.
    auto isBool = [](OrvanelBool b) { return b == 0 || b == 1; };

    EXPECT_TRUE(isBool(e.AddAudioClip(big, small, nullptr, huge, huge, huge)));
    // -huge is one above the smallest int64_t, so negating the largest value does not overflow.
    EXPECT_TRUE(isBool(e.AddAudioClip(small, big, "/nonexistent.wav", -huge, -huge, -huge)));
    EXPECT_EQ(e.ClearTrackInstrument(small), 1);
    EXPECT_EQ(e.CreateSamplerInstrument(big), 1);
    EXPECT_NE(e.GetAvailableDevicesJson(), nullptr);
    EXPECT_NE(e.GetAvailableDriverTypesJson(), nullptr);
    // Holds on later passes too, because the NaN tempo set further down is stored as 1.
    EXPECT_GE(e.GetBpm(), 1.0);
    // The value is ignored, since earlier calls may have requested odd settings; the call only has
    // to return.
    e.GetCurrentBufferSize();
    EXPECT_NE(e.GetCurrentDriverType(), nullptr);
    e.GetCurrentLatencyMs();
    EXPECT_NE(e.GetCurrentOutputDeviceName(), nullptr);
    e.GetCurrentSampleRate();
    EXPECT_NE(e.GetEngineStatusJson(), nullptr);
    EXPECT_NE(e.GetLastAudioEngineError(), nullptr);
    EXPECT_NE(e.GetMixerMetersJson(), nullptr);
    EXPECT_GE(e.GetTimelinePositionSamples(), 0);
    EXPECT_NE(e.GetVST3PluginsJson(), nullptr);
    EXPECT_TRUE(isBool(e.IsTransportPlaying()));
    EXPECT_EQ(e.LoadInstrumentToTrack(big, nullptr, small), 0);
    EXPECT_EQ(e.LoadInstrumentToTrack(small, "", big), 0);
    EXPECT_EQ(e.LoadSampleToInstrument(big, nullptr, big), 0);
    EXPECT_EQ(e.LoadVST3(big, nullptr, small), 0);
    EXPECT_EQ(e.OpenVST3Editor(small), 0);
    EXPECT_TRUE(isBool(e.PlayTestTone(nanf, inff)));
    e.StopTestTone();
    // Started before the scheduling calls, so in the pass with running audio they meet a moving
    // transport.
    e.PlayTransport();
    EXPECT_TRUE(isBool(e.RemoveAudioClip(big)));
    EXPECT_EQ(e.ScanVST3Path(nullptr), 0);
    e.ScheduleMidiNoteBeats(big, small, big, nanf, nan, nan);
    // Finite, unlike the row above, but 1e300 beats is far more samples than int64_t can hold.
    e.ScheduleMidiNoteBeats(1, 0, 60, 1.0f, 1e300, -1e300);
    // Start and length are each the largest int64_t, so their plain sum would overflow.
    e.ScheduleMidiNoteSamples(small, big, small, inff, huge, huge);
    EXPECT_TRUE(isBool(e.SendMidiNoteOff(big, small, big)));
    EXPECT_TRUE(isBool(e.SendMidiNoteOn(small, big, small, nanf)));
    EXPECT_TRUE(isBool(e.SetAudioClipGain(small, nanf)));
    e.SetBpm(nan);
    EXPECT_TRUE(isBool(e.SetBufferSize(small)));
    EXPECT_TRUE(isBool(e.SetDriverType(nullptr)));
    EXPECT_TRUE(isBool(e.SetInputDevice(nullptr)));
    e.SetMasterGain(nanf);
    e.SetMixerChannel(big, inff, -inff, 2, 255);
    EXPECT_TRUE(isBool(e.SetOutputDevice(nullptr)));
    EXPECT_TRUE(isBool(e.SetSampleRate(nan)));
    e.SetTimelinePositionSamples(-huge);
    e.SetTrackMute(big, 2);
    e.SetTrackPan(big, nanf);
    e.SetTrackSolo(big, 0);
    e.SetTrackVolume(big, -inff);
    EXPECT_EQ(e.SetVST3Parameter(big, small, nanf), 0);
    EXPECT_EQ(e.UnloadVST3ForTrack(big), 1);
    EXPECT_TRUE(isBool(e.DispatchEditorMessages(0)));
    e.StopTransport();
    // Stops the audio but does not shut down: the caller does that, or leaves it to the end of the
    // process.
    e.StopAudio();
}

// Runs the calls in three states: fresh, with audio running, and after a shutdown. The order
// matters, since each pass leaves its settings behind for whatever follows.
TEST(Lifecycle, EveryExportBeforeAndAfterInit)
{
    callEveryExport(lib());
    lib().ShutdownAudioEngine();
    // The hostile calls above left a 0 Hz or tiny request behind: start from sane values.
    lib().SetSampleRate(48000.0);
    lib().SetBufferSize(256);
    lib().SetDriverType("");
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    callEveryExport(lib());
    lib().ShutdownAudioEngine();
    callEveryExport(lib());
}
