// System exclusive messages through the C interface: refusals, a table of
// messages against what they do to a whole instrument's output (resets,
// master volume and tuning, GS rhythm parts), measured beside FluidSynth
// where it implements the message, the exact sample of a scheduled message,
// and the bytes a recording plug-in receives.

#include "../loaders/SoundFontFixture.h"
#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#if ORVANEL_WITH_FLUIDSYNTH
#include <fluidsynth.h>
#endif

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// libfluidsynth renders on OpenMP threads, whose uninstrumented library
// ThreadSanitizer reports races in: under it (and without libfluidsynth),
// FluidSynth is left out.
#if defined(__SANITIZE_THREAD__) || !ORVANEL_WITH_FLUIDSYNTH
constexpr bool besideFluidSynth = false;
#else
constexpr bool besideFluidSynth = true;
#endif

EngineLibrary& lib()
{
    return engineLibrary();
}

constexpr double rate = 48000.0;
constexpr int block = 256;
using Bytes = std::vector<unsigned char>;

// A looped 750 Hz sine (64 frames a period) of the given amplitude.
SoundFontFixture::Sample sine(const char* name, double amplitude)
{
    SoundFontFixture::Sample s;
    s.name = name;
    s.points.resize(6400);
    for (size_t i = 0; i < s.points.size(); ++i)
        s.points[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2.0 * M_PI * static_cast<double>(i) / 64.0)));
    s.loopStart = 0;
    s.loopEnd = 6400;
    return s;
}

// Melodic programs 0 (amplitude 8000) and 5 (16000), the drum kit 128:0
// (4000): each preset is known by its level.
std::vector<uint8_t> levelBank()
{
    using F = SoundFontFixture;
    F bank;
    bank.samples = {sine("zero", 8000), sine("five", 16000), sine("kit", 4000)};
    for (int i = 0; i < 3; ++i)
        bank.instruments.push_back(
            {"inst" + std::to_string(i), {{F::range(43, 0, 127), F::gen(54, 1), F::gen(53, i)}}});
    bank.presets = {{"Zero", 0, 0, {{F::gen(41, 0)}}},
                    {"Five", 5, 0, {{F::gen(41, 1)}}},
                    {"Kit", 0, 128, {{F::gen(41, 2)}}}};
    return bank.build();
}

struct Step
{
    Bytes sysex;              // a system exclusive message, or
    int status, data1, data2; // a channel message
};

Step sysexStep(Bytes bytes)
{
    return {std::move(bytes), 0, 0, 0};
}
Step message(int status, int data1, int data2)
{
    return {{}, status, data1, data2};
}

// The steady part of a note's output: its level in dB and its frequency.
struct Heard
{
    double db = -200.0;
    double hz = 0.0;
};

Heard measure(const std::vector<float>& left)
{
    // From 0.1 s on (envelope settled) to the end.
    const size_t from = static_cast<size_t>(rate / 10);
    double sum = 0.0;
    for (size_t i = from; i < left.size(); ++i)
        sum += static_cast<double>(left[i]) * left[i];
    Heard heard;
    const double rms = std::sqrt(sum / static_cast<double>(left.size() - from));
    heard.db = rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
    // Upward zero crossings, placed between samples.
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < left.size(); ++i)
        if (left[i - 1] < 0.0f && left[i] >= 0.0f)
        {
            const double at = static_cast<double>(i - 1) + left[i - 1] / (left[i - 1] - left[i]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    if (crossings > 1)
        heard.hz = (crossings - 1) * rate / (last - first);
    return heard;
}

class Sysex : public ::testing::Test
{
protected:
    void SetUp() override
    {
        closeWithInitialRequests(lib());
        bankPath = folder.file("levels.sf2");
        ASSERT_TRUE(fixtures::writeFileBytes(bankPath, levelBank()));
    }
    void TearDown() override { closeWithInitialRequests(lib()); }

    // A fresh engine on the Host driver with the bank's preset 0:0 on
    // track 1.
    void start()
    {
        closeWithInitialRequests(lib());
        ASSERT_EQ(lib().ResetAudioEngine(), 1) << lib().lastError(); // tracks as new
        ASSERT_EQ(lib().SetDriverType("Host"), 1);
        ASSERT_EQ(lib().SetSampleRate(rate), 1) << lib().lastError();
        ASSERT_EQ(lib().SetBufferSize(block), 1) << lib().lastError();
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        ASSERT_EQ(lib().LoadInstrumentPresetToTrack(1, bankPath.c_str(), 0, 0), 1) << lib().lastError();
        render(block); // the instrument is installed
    }

    std::vector<float> render(int frames)
    {
        std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
        for (int done = 0; done < frames; done += block)
        {
            float* channels[2] = {left.data() + done, right.data() + done};
            EXPECT_EQ(lib().RenderAudioBlock(channels, 2, std::min(block, frames - done)), 1)
                << lib().lastError();
        }
        return left;
    }

    // The steps, one block apart, then key 60 on channel for 0.5 s.
    std::vector<float> play(const std::vector<Step>& steps, int channel)
    {
        start();
        for (const Step& step : steps)
        {
            if (!step.sysex.empty())
                EXPECT_EQ(lib().SendMidiSysex(1, step.sysex.data(), static_cast<int>(step.sysex.size())), 1)
                    << lib().lastError();
            else
                EXPECT_EQ(lib().SendMidiMessage(1, step.status, step.data1, step.data2), 1)
                    << lib().lastError();
            render(block);
        }
        // A preset a program change chose is built meanwhile by the loader.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(lib().SendMidiNoteOn(1, channel, 60, 1.0f), 1);
        return render(static_cast<int>(rate / 2));
    }

    // The same through libfluidsynth (reverb and chorus off).
    std::vector<float> playFluid(const std::vector<Step>& steps, int channel)
    {
#if ORVANEL_WITH_FLUIDSYNTH
        fluid_settings_t* settings = new_fluid_settings();
        fluid_settings_setnum(settings, "synth.sample-rate", rate);
        fluid_settings_setint(settings, "synth.reverb.active", 0);
        fluid_settings_setint(settings, "synth.chorus.active", 0);
        fluid_settings_setint(settings, "synth.cpu-cores", 1);
        // The device ID the GS and XG messages here carry (the engine takes any).
        fluid_settings_setint(settings, "synth.device-id", 0x10);
        fluid_synth_t* synth = new_fluid_synth(settings);
        EXPECT_NE(fluid_synth_sfload(synth, bankPath.c_str(), 1), FLUID_FAILED);
        for (const Step& step : steps)
        {
            if (!step.sysex.empty())
                fluid_synth_sysex(synth, reinterpret_cast<const char*>(step.sysex.data()),
                                  static_cast<int>(step.sysex.size()), nullptr, nullptr, nullptr, 0);
            else if ((step.status & 0xF0) == 0xB0)
                fluid_synth_cc(synth, step.status & 0x0F, step.data1, step.data2);
            else if ((step.status & 0xF0) == 0xC0)
                fluid_synth_program_change(synth, step.status & 0x0F, step.data1);
            else if ((step.status & 0xF0) == 0xE0)
                fluid_synth_pitch_bend(synth, step.status & 0x0F, step.data2 << 7 | step.data1);
        }
        fluid_synth_noteon(synth, channel, 60, 127);
        std::vector<float> left(static_cast<size_t>(rate / 2)), right(left.size());
        fluid_synth_write_float(synth, static_cast<int>(left.size()), left.data(), 0, 1, right.data(), 0, 1);
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        return left;
#else
        (void)steps;
        (void)channel;
        return {};
#endif
    }

    fixtures::TempDir folder;
    std::string bankPath;
};

const Bytes gmOn{0x7E, 0x7F, 0x09, 0x01};
const Bytes gm2On{0x7E, 0x7F, 0x09, 0x03};
const Bytes gsReset{0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41};
const Bytes xgOn{0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00};
const Bytes part11Drums{0x41, 0x10, 0x42, 0x12, 0x40, 0x1A, 0x15, 0x01, 0x10};

struct Case
{
    const char* name;
    std::vector<Step> steps;
    int channel;
    double db;    // level against the plain note
    double cents; // pitch against the plain note
    bool resets;  // the note then sounds as the plain one at CC 7 = 100
    bool fluid;   // FluidSynth implements it: its change must match
};
} // namespace

TEST_F(Sysex, EachMessageDoesWhatItSaysToTheInstrument)
{
    // A reset brings every channel to General MIDI's power-on state (volume
    // 100): after one the note sounds as the plain note at CC 7 = 100, sample
    // for sample.
    const std::vector<Step> muddled = {message(0xB0, 7, 30), message(0xC0, 5, 0), message(0xE0, 0, 100),
                                       message(0xB0, 11, 50),
                                       sysexStep({0x7F, 0x7F, 0x04, 0x04, 0x00, 0x45})};
    auto then = [&](Bytes reset)
    {
        std::vector<Step> steps = muddled;
        steps.push_back(sysexStep(std::move(reset)));
        return steps;
    };
    const Case cases[] = {
        {"GM system on", then(gmOn), 0, 0.0, 0.0, true, true},
        {"GM2 system on", then(gm2On), 0, 0.0, 0.0, true, true},
        {"GS reset", then(gsReset), 0, 0.0, 0.0, true, true},
        {"XG system on", then(xgOn), 0, 0.0, 0.0, true, true},
        {"master volume 11598: -6 dB",
         {sysexStep({0x7F, 0x7F, 0x04, 0x01, 11598 & 0x7F, 11598 >> 7})},
         0,
         -6.0,
         0.0,
         false,
         false},
        {"master volume 0", {sysexStep({0x7F, 0x7F, 0x04, 0x01, 0x00, 0x00})}, 0, -200.0, 0.0, false, false},
        {"master fine tuning +100 cents",
         {sysexStep({0x7F, 0x7F, 0x04, 0x03, 0x7F, 0x7F})},
         0,
         0.0,
         8191 * 100.0 / 8192.0,
         false,
         false},
        {"master coarse tuning +1",
         {sysexStep({0x7F, 0x7F, 0x04, 0x04, 0x00, 0x41})},
         0,
         0.0,
         100.0,
         false,
         false},
        {"fine and coarse add",
         {sysexStep({0x7F, 0x7F, 0x04, 0x03, 0x00, 0x60}), sysexStep({0x7F, 0x7F, 0x04, 0x04, 0x00, 0x3F})},
         0,
         0.0,
         -50.0,
         false,
         false},
        {"GS rhythm part: channel 11 plays the kit",
         {sysexStep(part11Drums), message(0xCA, 0, 0)},
         10,
         20.0 * std::log10(0.5),
         0.0,
         false,
         true},
        {"channel 11 without it plays program 0", {message(0xCA, 0, 0)}, 10, 0.0, 0.0, false, true},
        {"a reset makes channel 11 melodic again",
         {sysexStep(part11Drums), sysexStep(gsReset), message(0xCA, 0, 0)},
         10,
         0.0,
         0.0,
         true,
         true},
        {"program 5", {message(0xC0, 5, 0)}, 0, 20.0 * std::log10(2.0), 0.0, false, true},
        {"another maker's message",
         {sysexStep({0x00, 0x20, 0x33, 0x01, 0x10, 0x7F})},
         0,
         0.0,
         0.0,
         false,
         true},
    };
    const std::vector<float> plainNote = play({}, 0);
    const Heard plain = measure(plainNote);
    const std::vector<float> atVolume100 = play({message(0xB0, 7, 100)}, 0);
    const Heard plainFluid = besideFluidSynth ? measure(playFluid({}, 0)) : Heard{};
    ASSERT_NEAR(plain.hz, 750.0, 0.1);
    for (const Case& c : cases)
    {
        const std::vector<float> note = play(c.steps, c.channel);
        const Heard heard = measure(note);
        if (c.resets)
        {
            EXPECT_EQ(note, atVolume100) << c.name;
            continue;
        }
        if (c.db <= -199.0)
        {
            EXPECT_LT(heard.db, -150.0) << c.name;
            continue;
        }
        EXPECT_NEAR(heard.db - plain.db, c.db, 0.05) << c.name;
        EXPECT_NEAR(1200.0 * std::log2(heard.hz / plain.hz), c.cents, 0.5) << c.name;
        if (!c.fluid || !besideFluidSynth)
            continue;
        // FluidSynth's channels start at volume 100: both engines' changes
        // are measured from their own plain notes.
        const Heard fluid = measure(playFluid(c.steps, c.channel));
        EXPECT_NEAR(fluid.db - plainFluid.db, heard.db - plain.db, 0.5) << c.name << " beside FluidSynth";
        EXPECT_NEAR(fluid.hz, heard.hz, 0.5) << c.name << " beside FluidSynth";
    }
    // FluidSynth's resets: the note as its plain one.
    for (const Case& c : cases)
        if (c.resets && besideFluidSynth)
        {
            EXPECT_NEAR(measure(playFluid(c.steps, c.channel)).db, plainFluid.db, 0.5)
                << c.name << " in FluidSynth";
        }
}

TEST_F(Sysex, BadMessagesAreRefusedWithTheirReason)
{
    start();
    const Bytes framed{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    const Bytes longest(256, 0x01);
    const Bytes tooLong(257, 0x01);
    const struct
    {
        const unsigned char* data;
        int length;
        bool valid;
    } cases[] = {{gmOn.data(), 4, true},      {longest.data(), 256, true}, {nullptr, 4, false},
                 {gmOn.data(), 0, false},     {gmOn.data(), -1, false},    {framed.data(), 6, false},
                 {tooLong.data(), 257, false}};
    for (const auto& c : cases)
    {
        lib().ClearTrackInstrument(7); // clears the last error
        EXPECT_EQ(lib().SendMidiSysex(1, c.data, c.length), c.valid ? 1 : 0) << c.length;
        EXPECT_EQ(lib().lastError(), c.valid ? "" : "Invalid system exclusive message.") << c.length;
        lib().ClearTrackInstrument(7);
        EXPECT_EQ(lib().ScheduleMidiSysexSamples(1, c.data, c.length, 100), c.valid ? 1 : 0) << c.length;
        EXPECT_EQ(lib().lastError(), c.valid ? "" : "Invalid system exclusive message.") << c.length;
    }
    render(block); // the queue empty
    // A full queue takes none of a message: 52 slots for the longest.
    int sent = 0;
    while (lib().SendMidiSysex(1, longest.data(), 256) == 1 && sent < 1000)
        ++sent;
    EXPECT_EQ(sent, 4095 / 52);
    EXPECT_EQ(lib().lastError(), "MIDI queue is full.");
    render(block);
    EXPECT_EQ(lib().SendMidiSysex(1, gmOn.data(), 4), 1);
}

TEST_F(Sysex, AScheduledMessagePlaysAtItsExactSample)
{
    // The GS rhythm part at sample at: a note on channel 11 at that sample
    // plays the kit, one a sample earlier the melodic program.
    for (const int64_t noteAt : {int64_t{12345}, int64_t{12344}})
    {
        start();
        lib().SetTimelinePositionSamples(0);
        ASSERT_EQ(lib().ScheduleMidiSysexSamples(1, part11Drums.data(), static_cast<int>(part11Drums.size()),
                                                 12345),
                  1)
            << lib().lastError();
        lib().ScheduleMidiNoteSamples(1, 10, 60, 1.0f, noteAt, 48000);
        lib().PlayTransport();
        std::vector<float> left = render(12544 + 24000);
        ASSERT_EQ(left[static_cast<size_t>(noteAt) - 1], 0.0f);
        left.erase(left.begin(), left.begin() + 12544);
        const Heard heard = measure(left);
        const Heard plain = measure(play({}, 0));
        EXPECT_NEAR(heard.db - plain.db, noteAt == 12345 ? 20.0 * std::log10(0.5) : 0.0, 0.05) << noteAt;
    }
}

TEST_F(Sysex, PlugInsReceiveEveryMessageWhole)
{
    const std::string recorder =
        std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelMidiRecorder.vst3";
    struct stat info;
    if (stat(recorder.c_str(), &info) != 0)
        GTEST_SKIP() << "the recording instrument is built with the vst3 tests: " << recorder;
    const std::string record = folder.file("record.txt");
    ASSERT_EQ(setenv("ORVANEL_MIDI_RECORD", record.c_str(), 1), 0);
    start();
    ASSERT_EQ(lib().LoadVST3(4, recorder.c_str(), 9), 1) << lib().lastError();
    Bytes longest(256);
    for (size_t i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<unsigned char>(i & 0x7F);
    // A MIDI file's message in a clip from sample 1500: an XG reset at tick 0.
    const std::string song = folder.file("xg.mid");
    const std::vector<uint8_t> smf = {'M',  'T',  'h', 'd', 0,    0, 0,    6, 0,    0,    0,    1, 0,
                                      96,   'M',  'T', 'r', 'k',  0, 0,    0, 15,   0,    0xF0, 8, 0x43,
                                      0x10, 0x4C, 0,   0,   0x7E, 0, 0xF7, 0, 0xFF, 0x2F, 0};
    ASSERT_TRUE(fixtures::writeFileBytes(song, smf));
    ASSERT_EQ(lib().LoadMidiFileClip(1, 9, song.c_str(), 1500), 1) << lib().lastError();
    lib().SetTimelinePositionSamples(0);
    ASSERT_EQ(lib().ScheduleMidiSysexSamples(9, gsReset.data(), static_cast<int>(gsReset.size()), 1000), 1);
    ASSERT_EQ(lib().ScheduleMidiSysexSamples(9, longest.data(), 256, 1000), 1);
    lib().PlayTransport();
    render(2048);
    // Live: at the start of the next block, timeline sample 2048.
    ASSERT_EQ(lib().SendMidiSysex(9, gmOn.data(), 4), 1);
    render(block);
    ASSERT_EQ(lib().UnloadVST3ForTrack(9), 1);

    std::vector<std::vector<long long>> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
    {
        std::istringstream fields(line);
        std::vector<long long> values;
        for (long long v; fields >> v;)
            values.push_back(v);
        // The note-offs a plug-in gets when it is loaded are not looked at.
        if (values.size() > 2 && values[1] == 0xF0)
            lines.push_back(values);
    }
    auto framedAt = [](long long at, const Bytes& bytes)
    {
        std::vector<long long> line{at, 0xF0};
        line.insert(line.end(), bytes.begin(), bytes.end());
        line.push_back(0xF7);
        return line;
    };
    ASSERT_EQ(lines.size(), 4u) << record;
    // The recorder counts from its own first block: the live message gives
    // the timeline's place in its count.
    const long long timelineZero = lines[3][0] - 2048;
    EXPECT_EQ(lines[3], framedAt(timelineZero + 2048, gmOn));
    EXPECT_EQ(lines[2], framedAt(timelineZero + 1500, xgOn));
    // At one sample the messages keep the order scheduled.
    EXPECT_EQ(lines[0], framedAt(timelineZero + 1000, gsReset));
    EXPECT_EQ(lines[1], framedAt(timelineZero + 1000, longest));
}
