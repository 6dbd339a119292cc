// Recording a track's device input on a JACK server: the engine's own output
// goes back to its input through a loopback cable of the test's own with the
// latencies a sound card reports, so an armed track records the engine's
// click. The click must lie in the file at its timeline sample (startSample
// accounted) to the sample. Also arming, disarming, monitoring, and a disk
// that fills up under a recording. Needs a JACK server (JACK_DEFAULT_SERVER);
// skipped without one.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "JackRecorder.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

struct StoppedRecordings
{
    std::mutex lock;
    std::vector<std::string> events;
    static void callback(const char* eventJson, void* userData)
    {
        auto& self = *static_cast<StoppedRecordings*>(userData);
        const std::lock_guard<std::mutex> guard(self.lock);
        if (std::string(eventJson).find("\"recordingStopped\"") != std::string::npos)
            self.events.emplace_back(eventJson);
    }
    std::vector<std::string> taken()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return events;
    }
};

long jsonInt(const std::string& json, const std::string& key)
{
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atol(json.c_str() + at + key.size() + 3);
}

std::string jsonText(const std::string& json, const std::string& key)
{
    const size_t at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size() + 4;
    return json.substr(from, json.find('"', from) - from);
}

// A loopback cable as a sound card has one: its input plays what the
// engine sends (after playbackLatency) and its output captures it back
// (after captureLatency). It reports both as its ports' latencies, as a card
// does, and delays the signal by their sum less the one period a feedback
// connection in the JACK graph adds.
class LoopCable
{
public:
    bool open(int playbackLatency, int captureLatency)
    {
        setLatencyCallback = reinterpret_cast<int (*)(jack_client_t*, JackLatencyCallback, void*)>(
            dlsym(jack().handle, "jack_set_latency_callback"));
        setLatencyRange =
            reinterpret_cast<void (*)(jack_port_t*, jack_latency_callback_mode_t, jack_latency_range_t*)>(
                dlsym(jack().handle, "jack_port_set_latency_range"));
        if (setLatencyCallback == nullptr || setLatencyRange == nullptr)
            return false;
        playback = playbackLatency;
        capture = captureLatency;
        client = jack().open("orvanel-test-cable");
        if (client == nullptr)
            return false;
        const int period = static_cast<int>(jack().get_buffer_size(client));
        delay = static_cast<size_t>(playback + capture - period);
        line.assign(delay + 65536, 0.0f);
        in = jack().port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        out = jack().port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack().set_process_callback(client, &LoopCable::process, this);
        setLatencyCallback(client, &LoopCable::latency, this);
        return in != nullptr && out != nullptr && playback + capture >= period &&
               jack().activate(client) == 0;
    }
    ~LoopCable()
    {
        if (client != nullptr)
            jack().client_close(client);
    }
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;

private:
    static int process(jack_nframes_t frames, void* self)
    {
        auto& cable = *static_cast<LoopCable*>(self);
        const auto* source = static_cast<const float*>(jack().port_get_buffer(cable.in, frames));
        auto* target = static_cast<float*>(jack().port_get_buffer(cable.out, frames));
        const size_t size = cable.line.size();
        for (jack_nframes_t i = 0; i < frames; ++i)
        {
            cable.line[(cable.at + cable.delay) % size] = source[i];
            target[i] = cable.line[cable.at % size];
            ++cable.at;
        }
        return 0;
    }
    static void latency(jack_latency_callback_mode_t mode, void* self)
    {
        auto& cable = *static_cast<LoopCable*>(self);
        jack_latency_range_t range{};
        range.min = range.max =
            static_cast<jack_nframes_t>(mode == JackCaptureLatency ? cable.capture : cable.playback);
        cable.setLatencyRange(mode == JackCaptureLatency ? cable.out : cable.in, mode, &range);
    }
    int (*setLatencyCallback)(jack_client_t*, JackLatencyCallback, void*) = nullptr;
    void (*setLatencyRange)(jack_port_t*, jack_latency_callback_mode_t, jack_latency_range_t*) = nullptr;
    int playback = 0;
    int capture = 0;
    size_t delay = 0;
    size_t at = 0; // process thread
    std::vector<float> line;
};

// A JACK client whose one output holds a constant level.
class LevelSource
{
public:
    bool open(float value)
    {
        level = value;
        client = jack().open("orvanel-test-level");
        if (client == nullptr)
            return false;
        out = jack().port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack().set_process_callback(client, &LevelSource::process, this);
        return out != nullptr && jack().activate(client) == 0;
    }
    ~LevelSource()
    {
        if (client != nullptr)
            jack().client_close(client);
    }
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;

private:
    static int process(jack_nframes_t frames, void* self)
    {
        auto& source = *static_cast<LevelSource*>(self);
        auto* target = static_cast<float*>(jack().port_get_buffer(source.out, frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
            target[i] = source.level;
        return 0;
    }
    float level = 0.0f;
};

class RecordingJack : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!jack().usable())
            GTEST_SKIP() << "no JACK server runs";
        closeWithInitialRequests(lib());
        ASSERT_EQ(lib().SetDriverType("JACK"), 1);
        ASSERT_EQ(lib().SetInputDevice("system"), 1) << lib().lastError();
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        if (std::string(lib().GetCurrentDriverType()) != "JACK")
            GTEST_SKIP() << "no JACK server runs (the engine opened " << lib().GetCurrentDriverType() << ")";
        fixtures::writeFileBytes(sample, makeConstantWav(16384, 48000, 48000));
        ASSERT_EQ(lib().LoadSampleToInstrument(1, sample.c_str(), 60), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        ASSERT_TRUE(jackClient.open(2.0));
        ASSERT_TRUE(jackClient.findEngineClient());
        // The engine's first output through the cable into its first input,
        // and nothing else on those ports: their latencies are the cable's.
        const std::string out = jackClient.engineClient + ":out_1";
        const std::string in = jackClient.engineClient + ":in_1";
        cablePlayback = jackClient.bufferSize + 44;
        ASSERT_TRUE(cable.open(cablePlayback, cableCapture));
        auto disconnect = reinterpret_cast<int (*)(jack_client_t*, const char*, const char*)>(
            dlsym(jack().handle, "jack_disconnect"));
        ASSERT_NE(disconnect, nullptr);
        for (const char* channel : {"1", "2"})
        {
            disconnect(cable.client, (jackClient.engineClient + ":out_" + channel).c_str(),
                       (std::string("system:playback_") + channel).c_str());
            disconnect(cable.client, (std::string("system:capture_") + channel).c_str(),
                       (jackClient.engineClient + ":in_" + channel).c_str());
        }
        ASSERT_EQ(jack().connect(cable.client, out.c_str(), jack().port_name(cable.in)), 0);
        ASSERT_EQ(jack().connect(cable.client, jack().port_name(cable.out), in.c_str()), 0);
        sleepSeconds(0.2); // the connection and the ports' latencies take effect with the next graph
    }

    void TearDown() override
    {
        lib().StopTransport();
        lib().ArmTrackRecording(2, -1, nullptr);
        lib().SetEngineEventCallback(nullptr, nullptr);
        closeWithInitialRequests(lib());
    }

    // Plays from `from` with a click (a 64-sample note) at clickSample and stops
    // after until; returns the recording's status once it is done.
    // The take's status; xruns counts the server's xruns while it ran (the
    // engine's "xrun" events): a cycle the server dropped moves the signal
    // against the timeline, so the alignment is only exact without one.
    std::string recordClick(int64_t clickSample, int64_t until, int64_t from, int& xruns)
    {
        lib().PollEngineEventsJson(); // the events before this take
        lib().SetTimelinePositionSamples(from);
        lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, clickSample, 64);
        lib().PlayTransport();
        EXPECT_TRUE(waitFor([&] { return lib().GetTimelinePositionSamples() >= until; }, 10.0));
        lib().StopTransport();
        std::string status;
        EXPECT_TRUE(waitFor(
            [&]
            {
                status = lib().GetRecordingStatusJson();
                return status.find("\"state\":\"done\"") != std::string::npos ||
                       status.find("\"state\":\"failed\"") != std::string::npos;
            },
            5.0));
        const std::string events = lib().PollEngineEventsJson();
        xruns = 0;
        for (size_t at = events.find("\"type\":\"xrun\""); at != std::string::npos;
             at = events.find("\"type\":\"xrun\"", at + 1))
            ++xruns;
        return status;
    }

    Recorder jackClient;
    // Latencies that are no multiple of a period (a card's playback latency
    // is a period at least).
    int cablePlayback = 0;
    const int cableCapture = 211;
    LoopCable cable;
    fixtures::TempDir folder;
    const std::string sample = folder.file("level.wav");
};
} // namespace

TEST_F(RecordingJack, TheEnginesOwnClickLiesInTheFileAtItsTimelineSample)
{
    const std::string take = folder.file("take.wav");
    ASSERT_EQ(lib().ArmTrackRecording(2, 0, take.c_str()), 1) << lib().lastError();
    const std::string armed = lib().GetRecordingStatusJson();
    EXPECT_NE(armed.find("{\"trackId\":2,\"path\":"), std::string::npos) << armed;
    EXPECT_NE(armed.find("\"state\":\"armed\""), std::string::npos) << armed;

    // From the timeline's start (the cable's first frames came from before
    // it and are left out) and from the middle of it.
    for (const auto& [from, clickSample] : {std::pair<int64_t, int64_t>{0, 12345}, {30011, 40000}})
    {
        if (from > 0)
        {
            ASSERT_EQ(lib().ArmTrackRecording(2, 0, take.c_str()), 1) << lib().lastError();
        }
        int xruns = 0;
        const std::string status = recordClick(clickSample, clickSample + 24000, from, xruns);
        ASSERT_NE(status.find("\"state\":\"done\""), std::string::npos) << status;
        const long startSample = jsonInt(status, "startSample");
        EXPECT_GE(startSample, from - cablePlayback - cableCapture);
        const WavContents wav = readWavFile(take);
        ASSERT_TRUE(wav.valid);
        EXPECT_EQ(wav.channels, 1);
        EXPECT_EQ(wav.bitsPerSample, 24);
        EXPECT_EQ(wav.sampleRate, 48000);
        EXPECT_EQ(static_cast<long>(wav.frames()), jsonInt(status, "frames"));
        long firstSound = -1;
        for (size_t i = 0; i < wav.frames() && firstSound < 0; ++i)
            if (std::fabs(wav.samples[0][i]) > 0.01f)
                firstSound = static_cast<long>(i);
        ASSERT_GE(firstSound, 0) << "the loopback recorded nothing";
        const long offBy = startSample + firstSound - static_cast<long>(clickSample);
        std::printf("[recording] period %d, cable latency %d + %d: click at timeline sample %ld found at %ld "
                    "(startSample %ld + frame %ld): %ld samples off\n",
                    jackClient.bufferSize, cablePlayback, cableCapture, static_cast<long>(clickSample),
                    startSample + firstSound, startSample, firstSound, offBy);
        if (xruns == 0)
            EXPECT_EQ(offBy, 0);
        else // the server dropped cycles (a loaded machine): the click is still in its period
            EXPECT_LT(std::labs(offBy), static_cast<long>(jackClient.bufferSize)) << xruns << " xruns";
    }
}

TEST_F(RecordingJack, ArmDisarmAndMonitor)
{
    const std::string take = folder.file("armed.wav");
    EXPECT_EQ(lib().ArmTrackRecording(2, -1, nullptr), 0);
    EXPECT_EQ(lib().lastError(), "Track 2 is not armed.");
    EXPECT_EQ(lib().SetTrackInputMonitoring(2, 1), 0);
    EXPECT_NE(lib().lastError(), "");
    EXPECT_EQ(lib().ArmTrackRecording(2, 0, ""), 0);
    EXPECT_NE(lib().lastError(), "");
    EXPECT_EQ(lib().ArmTrackRecording(2, 0, folder.file("no/such/folder/x.wav").c_str()), 0);
    EXPECT_NE(lib().lastError(), "");

    ASSERT_EQ(lib().ArmTrackRecording(2, 0, take.c_str()), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    ASSERT_EQ(lib().ArmTrackRecording(2, -1, nullptr), 1) << lib().lastError();

    // Monitoring: a level on the second input, heard through track 2's strip.
    LevelSource level;
    ASSERT_TRUE(level.open(0.25f));
    const std::string in2 = jackClient.engineClient + ":in_2";
    ASSERT_EQ(jack().connect(level.client, jack().port_name(level.out), in2.c_str()), 0);
    ASSERT_TRUE(jackClient.connectToEngine());
    ASSERT_EQ(lib().ArmTrackRecording(2, 1, take.c_str()), 1) << lib().lastError();
    const auto heardRight = [&]
    {
        sleepSeconds(0.1);
        EXPECT_TRUE(jackClient.record(0.1));
        return jackClient.rightSamples.empty() ? -1.0f : jackClient.rightSamples.back();
    };
    EXPECT_EQ(heardRight(), 0.0f) << "an input that is not monitored is heard";
    ASSERT_EQ(lib().SetTrackInputMonitoring(2, 1), 1) << lib().lastError();
    EXPECT_FLOAT_EQ(heardRight(), 0.25f);
    lib().SetTrackVolume(2, 0.5f);
    EXPECT_FLOAT_EQ(heardRight(), 0.125f) << "monitoring does not go through the track's strip";
    lib().SetTrackMute(2, 1);
    EXPECT_EQ(heardRight(), 0.0f);
    lib().SetTrackMute(2, 0);
    ASSERT_EQ(lib().SetTrackInputMonitoring(2, 0), 1) << lib().lastError();
    EXPECT_EQ(heardRight(), 0.0f);
    ASSERT_EQ(lib().SetTrackInputMonitoring(2, 1), 1) << lib().lastError();
    ASSERT_EQ(lib().ArmTrackRecording(2, -1, nullptr), 1) << lib().lastError();
    EXPECT_EQ(heardRight(), 0.0f) << "disarming leaves monitoring on";
    EXPECT_EQ(std::string(lib().GetRecordingStatusJson()), "{\"recordings\":[]}");
    EXPECT_FALSE((access(take.c_str(), F_OK) == 0)) << "a take that never recorded left a file";
    // Disarmed: playing records nothing.
    lib().PlayTransport();
    sleepSeconds(0.1);
    lib().StopTransport();
    EXPECT_FALSE((access(take.c_str(), F_OK) == 0));
}

TEST_F(RecordingJack, AFullDiskEndsTheRecordingWithAnEventAndAPlayableFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string disk = folder.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    StoppedRecordings stopped;
    lib().SetEngineEventCallback(&StoppedRecordings::callback, &stopped);
    const std::string take = disk + "/take.wav";
    ASSERT_EQ(lib().ArmTrackRecording(2, 0, take.c_str()), 1) << lib().lastError();
    // 64 KiB hold about 21800 frames of mono 24-bit: a second runs out.
    int xruns = 0;
    const std::string status = recordClick(1000, 48000, 0, xruns);
    EXPECT_NE(status.find("\"state\":\"failed\""), std::string::npos) << status;
    EXPECT_NE(jsonText(status, "error"), "") << status;
    ASSERT_TRUE(waitFor([&] { return !stopped.taken().empty(); }, 2.0));
    const std::string event = stopped.taken().front();
    EXPECT_EQ(jsonInt(event, "trackId"), 2) << event;
    EXPECT_EQ(jsonText(event, "path"), take) << event;
    EXPECT_NE(jsonText(event, "reason"), "") << event;
    const WavContents wav = readWavFile(take);
    EXPECT_TRUE(wav.valid) << "the file of what was written does not play";
    EXPECT_GT(wav.frames(), 10000u);
    EXPECT_EQ(static_cast<long>(wav.frames()), jsonInt(status, "frames"));
    // An xrun while the loop cable runs moves or drops the click (the first
    // test measures its place); the file's size and playability still count.
    if (wav.frames() > 1000 && xruns == 0)
    {
        EXPECT_EQ(wav.samples[0][999], 0.0f);
        EXPECT_GT(wav.samples[0][1000], 0.1f) << "the click is not where it was played";
    }
    lib().SetEngineEventCallback(nullptr, nullptr);
    umount2(disk.c_str(), MNT_DETACH);
}
