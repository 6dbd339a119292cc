// MIDI input from another JACK program. A keyboard client of the test's own
// sends notes at chosen frame offsets of chosen periods into the engine's
// MIDI input; a recorder client takes the engine's output with the server's
// frame times, so each note's first sound is found against the period it was
// sent in. Then the input is closed and opened again, and the keyboard goes
// away under it (an event, no crash). Needs a JACK server
// (JACK_DEFAULT_SERVER); skipped without one.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "JackRecorder.h"
#include "TestFiles.h"

#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
std::string keyboardName()
{
    return "orvanel-test-keyboard-" + std::to_string(getpid());
}

EngineLibrary& lib()
{
    return engineLibrary();
}

// A JACK client with one MIDI output that plays a plan: messages at given
// periods after its start and frame offsets inside them.
class Keyboard
{
public:
    struct Message
    {
        int period; // after the first period of the plan
        int offset; // frame in that period
        std::vector<uint8_t> bytes;
    };

    bool open()
    {
        clearBuffer = reinterpret_cast<void (*)(void*)>(dlsym(jack().handle, "jack_midi_clear_buffer"));
        writeEvent = reinterpret_cast<int (*)(void*, jack_nframes_t, const jack_midi_data_t*, size_t)>(
            dlsym(jack().handle, "jack_midi_event_write"));
        if (clearBuffer == nullptr || writeEvent == nullptr)
            return false;
        client = jack().open(keyboardName().c_str());
        if (client == nullptr)
            return false;
        port = jack().port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack().set_process_callback(client, &Keyboard::process, this);
        return port != nullptr && jack().activate(client) == 0;
    }

    void close()
    {
        if (client != nullptr)
            jack().client_close(client);
        client = nullptr;
    }

    ~Keyboard() { close(); }

    // Plays the plan from the next period on; its start's frame time comes
    // back through startFrame once played.
    void play(const std::vector<Message>& messages)
    {
        plan = messages;
        done.store(false);
        next = 0;
        period = 0;
        armed.store(true);
    }

    bool waitUntilPlayed()
    {
        return waitFor([&] { return done.load(); }, 5.0);
    }

    std::atomic<jack_nframes_t> startFrame{0};

private:
    static int process(jack_nframes_t frames, void* self)
    {
        auto& keyboard = *static_cast<Keyboard*>(self);
        void* buffer = jack().port_get_buffer(keyboard.port, frames);
        keyboard.clearBuffer(buffer);
        if (!keyboard.armed.load())
            return 0;
        if (keyboard.period == 0)
            keyboard.startFrame.store(jack().last_frame_time(keyboard.client));
        while (keyboard.next < keyboard.plan.size() && keyboard.plan[keyboard.next].period == keyboard.period)
        {
            const Message& message = keyboard.plan[keyboard.next++];
            keyboard.writeEvent(buffer, static_cast<jack_nframes_t>(message.offset), message.bytes.data(),
                                message.bytes.size());
        }
        ++keyboard.period;
        if (keyboard.next == keyboard.plan.size())
        {
            keyboard.armed.store(false);
            keyboard.done.store(true);
        }
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    void (*clearBuffer)(void*) = nullptr;
    int (*writeEvent)(void*, jack_nframes_t, const jack_midi_data_t*, size_t) = nullptr;
    std::vector<Message> plan;
    size_t next = 0; // process thread while armed
    int period = 0;
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
};

// A mono sample whose first frame already sounds.
std::vector<uint8_t> rampWav(int frames)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(4000 + static_cast<int>(i * 577 % 20000));
    return fixtures::wav16(samples, 1, 48000);
}

// Frames where the channel starts to sound after at least 64 silent ones.
std::vector<size_t> onsets(const std::vector<float>& channel)
{
    std::vector<size_t> found;
    size_t zeros = 64;
    for (size_t i = 0; i < channel.size(); ++i)
    {
        if (channel[i] != 0.0f && zeros >= 64)
            found.push_back(i);
        zeros = channel[i] == 0.0f ? zeros + 1 : 0;
    }
    return found;
}

struct LostInputs
{
    std::mutex lock;
    std::vector<std::string> events;
    static void callback(const char* eventJson, void* userData)
    {
        auto& self = *static_cast<LostInputs*>(userData);
        const std::lock_guard<std::mutex> guard(self.lock);
        if (std::string(eventJson).find("\"midiInputLost\"") != std::string::npos)
            self.events.emplace_back(eventJson);
    }
    size_t count()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }
};

class MidiInputJack : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!jack().usable() || !keyboard.open())
            GTEST_SKIP() << "no JACK server runs";
        closeWithInitialRequests(lib());
        ASSERT_EQ(lib().SetDriverType("JACK"), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_STREQ(lib().GetCurrentDriverType(), "JACK");
        fixtures::writeFileBytes(sample, rampWav(48000));
        ASSERT_EQ(lib().LoadSampleToInstrument(1, sample.c_str(), 60), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        ASSERT_TRUE(recorder.open(2.0));
        ASSERT_TRUE(recorder.findEngineClient());
        ASSERT_TRUE(recorder.connectToEngine());
    }

    void TearDown() override
    {
        lib().CloseMidiInput(source.c_str());
        lib().SetEngineEventCallback(nullptr, nullptr);
        closeWithInitialRequests(lib());
    }

    // Plays notes at (period, offset) pairs, each stopped at once by all
    // sound off two periods later, and returns each note's first sound as
    // (periods after the send, frame in the period).
    std::vector<std::pair<long, long>> playAndFind(const std::vector<std::pair<int, int>>& notes)
    {
        std::vector<Keyboard::Message> plan;
        for (const auto& [period, offset] : notes)
        {
            plan.push_back({period, offset, {0x90, 64, 100}});
            plan.push_back({period + 2, 0, {0xB0, 120, 0}});
        }
        lib().PollEngineEventsJson(); // the events before this run
        recorder.beginRecording(1.0);
        sleepSeconds(0.05);
        keyboard.play(plan);
        EXPECT_TRUE(keyboard.waitUntilPlayed());
        EXPECT_TRUE(recorder.finishRecording(5.0));
        const std::string events = lib().PollEngineEventsJson();
        xruns = 0;
        for (size_t at = events.find("\"type\":\"xrun\""); at != std::string::npos;
             at = events.find("\"type\":\"xrun\"", at + 1))
            ++xruns;
        const long period = recorder.bufferSize;
        const long start = static_cast<long>(keyboard.startFrame.load() - recorder.firstFrameTime.load());
        std::vector<std::pair<long, long>> found;
        for (const size_t onset : onsets(recorder.leftSamples))
        {
            const long sinceStart = static_cast<long>(onset) - start;
            found.emplace_back(sinceStart / period, sinceStart % period);
        }
        return found;
    }

    // Plays the plan and returns the loudest sample of the engine's output.
    float playAndMeasure(const std::vector<Keyboard::Message>& plan)
    {
        recorder.beginRecording(1.0);
        sleepSeconds(0.05);
        keyboard.play(plan);
        EXPECT_TRUE(keyboard.waitUntilPlayed());
        EXPECT_TRUE(recorder.finishRecording(5.0));
        float peak = 0.0f;
        for (const float sample : recorder.leftSamples)
            peak = std::max(peak, std::fabs(sample));
        return peak;
    }

    // The server's xruns during the last playAndFind: a period the server
    // dropped moves what the recorder heard by a period.
    int xruns = 0;
    Keyboard keyboard;
    Recorder recorder;
    fixtures::TempDir folder;
    const std::string sample = folder.file("ramp.wav");
    // This process's own keyboard: the tests of this program may run at once
    // on one server, and a test must not play another's keyboard.
    const std::string source = keyboardName() + ":out";
};
} // namespace

TEST_F(MidiInputJack, NotesPlayAtTheirFrameOffsets)
{
    const std::string inputs = lib().GetMidiInputsJson();
    EXPECT_NE(inputs.find("{\"name\":\"" + source + "\",\"api\":\"JACK\",\"port\":\"" + source + "\"}"),
              std::string::npos)
        << inputs;
    EXPECT_EQ(lib().OpenMidiInput("no-such-client:out", 1), 0);
    EXPECT_EQ(lib().lastError(), "No such MIDI input: no-such-client:out");
    ASSERT_EQ(lib().OpenMidiInput(source.c_str(), 1), 1) << lib().lastError();
    sleepSeconds(0.1); // the connection takes effect with the server's next graph

    const std::vector<std::pair<int, int>> notes = {{2, 17}, {8, 0}, {14, 200}, {20, 255}};
    const auto found = playAndFind(notes);
    ASSERT_EQ(found.size(), notes.size());
    for (size_t i = 0; i < notes.size(); ++i)
    {
        const long latePeriods = found[i].first - notes[i].first;
        std::printf("[MIDI input] note sent at frame %d of period %d: first sound %ld period(s) later at "
                    "frame %ld (period %d frames at %d Hz)\n",
                    notes[i].second, notes[i].first, latePeriods, found[i].second, recorder.bufferSize,
                    recorder.sampleRate);
        // A period the server dropped shifts what the recorder heard.
        if (xruns == 0)
        {
            EXPECT_EQ(found[i].second, notes[i].second);
            EXPECT_EQ(latePeriods, 0) << "the note did not play in the period it was sent in";
        }
    }
}

TEST_F(MidiInputJack, CloseReopenAndASourceThatVanishes)
{
    ASSERT_EQ(lib().OpenMidiInput(source.c_str(), 1), 1) << lib().lastError();
    ASSERT_EQ(lib().CloseMidiInput(source.c_str()), 1) << lib().lastError();
    EXPECT_EQ(lib().CloseMidiInput(source.c_str()), 0);
    EXPECT_EQ(lib().lastError(), "MIDI input is not open: " + source);
    sleepSeconds(0.05);
    EXPECT_TRUE(playAndFind({{2, 10}}).empty()) << "a closed input still plays";

    ASSERT_EQ(lib().OpenMidiInput(source.c_str(), 1), 1) << lib().lastError();
    sleepSeconds(0.1);
    const auto found = playAndFind({{2, 10}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second, 10);

    LostInputs lost;
    lib().SetEngineEventCallback(&LostInputs::callback, &lost);
    keyboard.close();
    ASSERT_TRUE(waitFor([&] { return lost.count() == 1; }, 2.0));
    EXPECT_EQ(lost.events[0], "{\"type\":\"midiInputLost\",\"name\":\"" + source + "\"}");
    // The engine plays on; the input stays open until closed.
    EXPECT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.0f; }, 2.0));
    EXPECT_EQ(lib().CloseMidiInput(source.c_str()), 1);
    EXPECT_EQ(lib().OpenMidiInput(source.c_str(), 1), 0);
}

// System exclusive messages from the input reach the track as SendMidiSysex's
// do: a GM master volume of -6 dB halves the next note's level on a whole
// instrument (an SFZ of the ramp). One longer than the engine carries is
// dropped and counted in the status.
TEST_F(MidiInputJack, SystemExclusiveMessagesPlayAndLongOnesAreCounted)
{
    const std::string sfz = folder.file("ramp.sfz");
    const std::string text = "<region> sample=ramp.wav pitch_keycenter=64\n";
    fixtures::writeFileBytes(sfz, std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(2, sfz.c_str(), 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().OpenMidiInput(source.c_str(), 2), 1) << lib().lastError();
    sleepSeconds(0.1);
    const auto masterVolume = [](int value) -> std::vector<uint8_t>
    { return {0xF0, 0x7F, 0x7F, 0x04, 0x01, uint8_t(value & 0x7F), uint8_t(value >> 7), 0xF7}; };
    const auto withNote = [](std::vector<uint8_t> sysex) -> std::vector<Keyboard::Message> {
        return {{0, 0, std::move(sysex)}, {2, 10, {0x90, 64, 100}}, {4, 0, {0xB0, 120, 0}}};
    };
    const float full = playAndMeasure(withNote(masterVolume(16383)));
    const float half = playAndMeasure(withNote(masterVolume(11598)));
    std::printf("[MIDI input] peak at full master volume %.4f, at -6 dB %.4f\n", full, half);
    ASSERT_GT(full, 0.01f);
    EXPECT_NEAR(half / full, 0.5, 0.03);

    const auto dropped = []
    { return std::stoll(jsonField(lib().GetEngineStatusJson(), "midiInputSysexDropped")); };
    const long long before = dropped();
    std::vector<uint8_t> tooLong(1 + 257 + 1, 0x01);
    tooLong.front() = 0xF0;
    tooLong.back() = 0xF7;
    const float afterLong = playAndMeasure(withNote(tooLong));
    EXPECT_EQ(dropped(), before + 1);
    EXPECT_NEAR(afterLong / full, 0.5, 0.03) << "the dropped message changed nothing";
    playAndMeasure(withNote(masterVolume(16383)));
}
