// The master reverb and chorus through the C interface: their settings as
// JSON and its errors, track sends, and output that stays bit for bit what
// it was while nothing is sent.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

constexpr double rate = 48000.0;
constexpr int64_t length = 96000;
const char* const defaultsJson =
    "{\"reverb\":{\"enabled\":false,\"roomSize\":0.2,\"damping\":0,\"width\":0.5,"
    "\"level\":0.9},\"chorus\":{\"enabled\":false,\"voices\":3,\"level\":2,"
    "\"speed\":0.3,\"depth\":8},\"sends\":[]}";

double energy(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to && i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

class MasterEffects : public testing::Test
{
protected:
    void SetUp() override
    {
        closeWithInitialRequests(lib());
        ASSERT_EQ(lib().ResetAudioEngine(), 1) << lib().lastError();
        // A 0.2 s decaying tone: the note ends well before the render does.
        std::vector<int16_t> samples(9600);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(12000.0 * std::sin(0.06 * static_cast<double>(i)) *
                                              std::exp(-static_cast<double>(i) / 3000.0));
        fixtures::writeFileBytes(sample, fixtures::wav16(samples, 1, 48000));
        ASSERT_EQ(lib().LoadSampleToInstrument(1, sample.c_str(), 60), 1) << lib().lastError();
        lib().SetTimelinePositionSamples(0);
        lib().ScheduleMidiNoteSamples(1, 0, 60, 0.8f, 1000, 4000);
    }

    void TearDown() override
    {
        lib().ResetAudioEngine();
        closeWithInitialRequests(lib());
    }

    std::vector<std::vector<float>> render(const char* name)
    {
        const std::string path = folder.file(name);
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, length, rate, 32), 1) << lib().lastError();
        EXPECT_TRUE(waitFor(
            [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 30.0));
        const WavContents wav = readWavFile(path);
        EXPECT_TRUE(wav.valid);
        return wav.samples;
    }

    fixtures::TempDir folder;
    const std::string sample = folder.file("tone.wav");
};
} // namespace

// Both effects on but nothing sent, or sends on a track that is not the
// one playing: the bounce is the one without effects, bit for bit.
TEST_F(MasterEffects, NothingSentLeavesTheRenderBitForBit)
{
    const auto plain = render("plain.wav");
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(lib().SetMasterEffectsJson("{\"reverb\":{\"enabled\":true},\"chorus\":{\"enabled\":true}}"), 1)
        << lib().lastError();
    ASSERT_EQ(lib().SetTrackSends(1, 0.0f, 0.0f), 1) << lib().lastError();
    ASSERT_EQ(lib().SetTrackSends(7, 1.0f, 1.0f), 1) << lib().lastError();
    const auto unsent = render("unsent.wav");
    ASSERT_EQ(unsent.size(), 2u);
    for (size_t side = 0; side < 2; ++side)
    {
        ASSERT_EQ(unsent[side].size(), plain[side].size());
        EXPECT_EQ(std::memcmp(unsent[side].data(), plain[side].data(), plain[side].size() * sizeof(float)), 0)
            << "side " << side;
    }
}

// A single-sample track's sends: the reverb rings on after its note has
// ended, the chorus thickens the note itself; the effects off again give
// the plain render back.
TEST_F(MasterEffects, TrackSendsFeedTheEffects)
{
    const auto plain = render("plain.wav");
    ASSERT_EQ(lib().SetMasterEffectsJson("{\"reverb\":{\"enabled\":true,\"roomSize\":0.5}}"), 1)
        << lib().lastError();
    ASSERT_EQ(lib().SetTrackSends(1, 0.5f, 0.0f), 1) << lib().lastError();
    const auto reverb = render("reverb.wav");
    // After the note (its release included): silence without the reverb, a
    // tail with it, in both sides.
    const size_t tailFrom = 1000 + 4000 + 9600;
    EXPECT_EQ(energy(plain[0], tailFrom, plain[0].size()), 0.0);
    EXPECT_GT(energy(reverb[0], tailFrom, tailFrom + 24000), 1e-4);
    EXPECT_GT(energy(reverb[1], tailFrom, tailFrom + 24000), 1e-4);
    // It decays: the tail's last quarter holds far less than its first.
    EXPECT_LT(energy(reverb[0], 72000, 96000), 0.1 * energy(reverb[0], tailFrom, tailFrom + 24000));

    ASSERT_EQ(lib().SetMasterEffectsJson("{\"reverb\":{\"enabled\":false},\"chorus\":{\"enabled\":true}}"),
              1);
    ASSERT_EQ(lib().SetTrackSends(1, 0.0f, 1.0f), 1) << lib().lastError();
    const auto chorus = render("chorus.wav");
    double difference = 0.0;
    for (size_t i = 0; i < plain[0].size(); ++i)
        difference += std::fabs(chorus[0][i] - plain[0][i]);
    EXPECT_GT(difference, 1.0);

    ASSERT_EQ(lib().SetMasterEffectsJson("{\"chorus\":{\"enabled\":false}}"), 1);
    const auto off = render("off.wav");
    EXPECT_EQ(std::memcmp(off[0].data(), plain[0].data(), plain[0].size() * sizeof(float)), 0);
}

// The settings come back whole; a partial text changes only its keys.
TEST_F(MasterEffects, SettingsRoundTrip)
{
    EXPECT_EQ(std::string(lib().GetMasterEffectsJson()), defaultsJson);
    ASSERT_EQ(lib().SetMasterEffectsJson("{\"reverb\":{\"enabled\":true,\"roomSize\":0.75,\"level\":1},"
                                         "\"chorus\":{\"voices\":5,\"depth\":2.5}}"),
              1)
        << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    ASSERT_EQ(lib().SetTrackSends(3, 0.25f, 0.5f), 1);
    EXPECT_EQ(std::string(lib().GetMasterEffectsJson()),
              "{\"reverb\":{\"enabled\":true,\"roomSize\":0.75,\"damping\":0,\"width\":0.5,\"level\":1},"
              "\"chorus\":{\"enabled\":false,\"voices\":5,\"level\":2,\"speed\":0.3,\"depth\":2.5},"
              "\"sends\":[{\"trackId\":3,\"reverb\":0.25,\"chorus\":0.5}]}");
    ASSERT_EQ(lib().ResetAudioEngine(), 1);
    EXPECT_EQ(std::string(lib().GetMasterEffectsJson()), defaultsJson);
}

// Every faulty text fails with its reason and changes nothing.
TEST_F(MasterEffects, FaultySettingsFailWithTheirReason)
{
    struct Case
    {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {nullptr, "The master effects JSON is missing (NULL)."},
        {"[1,2]", "The master effects JSON must be an object with \"reverb\" and/or \"chorus\"."},
        {"{\"delay\":{}}", "Unknown key \"delay\" in the master effects JSON."},
        {"{\"reverb\":{\"size\":1}}", "Unknown key \"reverb.size\" in the master effects JSON."},
        {"{\"reverb\":3}", "\"reverb\" must be an object."},
        {"{\"reverb\":{\"enabled\":1}}", "\"reverb.enabled\" must be true or false."},
        {"{\"reverb\":{\"roomSize\":1.5}}", "\"reverb.roomSize\" must be a number from 0 to 1."},
        {"{\"reverb\":{\"damping\":-0.1}}", "\"reverb.damping\" must be a number from 0 to 1."},
        {"{\"reverb\":{\"width\":\"wide\"}}", "\"reverb.width\" must be a number from 0 to 1."},
        {"{\"reverb\":{\"level\":2}}", "\"reverb.level\" must be a number from 0 to 1."},
        {"{\"chorus\":{\"voices\":2.5}}", "\"chorus.voices\" must be a whole number from 0 to 99."},
        {"{\"chorus\":{\"voices\":100}}", "\"chorus.voices\" must be a whole number from 0 to 99."},
        {"{\"chorus\":{\"level\":11}}", "\"chorus.level\" must be a number from 0 to 10."},
        {"{\"chorus\":{\"speed\":0}}", "\"chorus.speed\" must be a number from 0.1 to 5."},
        {"{\"chorus\":{\"depth\":300}}", "\"chorus.depth\" must be a number from 0 to 256."},
        // A valid key before the faulty one is not applied either.
        {"{\"reverb\":{\"enabled\":true},\"chorus\":{\"nr\":3}}",
         "Unknown key \"chorus.nr\" in the master effects JSON."},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(lib().SetMasterEffectsJson(c.json), 0) << (c.json ? c.json : "NULL");
        EXPECT_EQ(lib().lastError(), c.error) << (c.json ? c.json : "NULL");
    }
    for (const char* broken : {"", "  ", "{", "{\"reverb\":}", "not json", "{} {}", "{\"reverb\":{}} x"})
    {
        EXPECT_EQ(lib().SetMasterEffectsJson(broken), 0) << broken;
        EXPECT_EQ(lib().lastError().rfind("The master effects JSON is not valid JSON", 0), 0u)
            << broken << ": " << lib().lastError();
    }
    EXPECT_EQ(std::string(lib().GetMasterEffectsJson()), defaultsJson);

    for (float bad : {-0.1f, 1.5f, std::nanf("")})
    {
        EXPECT_EQ(lib().SetTrackSends(1, bad, 0.0f), 0);
        EXPECT_EQ(lib().lastError(), "Track sends must be from 0 to 1.");
        EXPECT_EQ(lib().SetTrackSends(1, 0.0f, bad), 0);
    }
    EXPECT_EQ(std::string(lib().GetMasterEffectsJson()), defaultsJson);
}

namespace
{
const char* const fluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

bool exists(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (file != nullptr)
        std::fclose(file);
    return file != nullptr;
}
} // namespace

// A whole instrument's channels feed the effects by CC 91 and CC 93: a
// FluidR3 note with CC 91 rings on after its release, one without keeps
// its render bit for bit; CC 93 alone changes the note itself.
TEST_F(MasterEffects, ChannelSendsOfAWholeInstrument)
{
    if (!exists(fluidR3))
        GTEST_SKIP() << fluidR3 << " is not installed";
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(2, fluidR3, 0, 115), 1) << lib().lastError(); // woodblock
    lib().ClearScheduledEvents(2);
    auto schedule = [](int reverb, int chorus)
    {
        lib().ClearScheduledEvents(2);
        lib().SetTimelinePositionSamples(0);
        ASSERT_EQ(lib().ScheduleMidiMessageSamples(2, 0xB1, 91, reverb, 0), 1) << lib().lastError();
        ASSERT_EQ(lib().ScheduleMidiMessageSamples(2, 0xB1, 93, chorus, 0), 1) << lib().lastError();
        lib().ScheduleMidiNoteSamples(2, 1, 72, 0.9f, 1000, 2400);
    };
    schedule(0, 0);
    const auto plain = render("plain.wav");
    ASSERT_EQ(lib().SetMasterEffectsJson("{\"reverb\":{\"enabled\":true},\"chorus\":{\"enabled\":true}}"), 1);
    const auto unsent = render("unsent.wav");
    EXPECT_EQ(std::memcmp(unsent[0].data(), plain[0].data(), plain[0].size() * sizeof(float)), 0);

    schedule(127, 0);
    const auto reverb = render("reverb.wav");
    // The woodblock has died away by half a second; the reverb has not.
    const size_t tailFrom = 24000;
    EXPECT_LT(energy(plain[0], tailFrom, tailFrom + 24000), 1e-6);
    EXPECT_GT(energy(reverb[0], tailFrom, tailFrom + 24000), 1e-3);
    EXPECT_GT(energy(reverb[1], tailFrom, tailFrom + 24000), 1e-3);

    schedule(0, 127);
    const auto chorus = render("chorus.wav");
    double difference = 0.0;
    for (size_t i = 0; i < plain[0].size(); ++i)
        difference += std::fabs(chorus[0][i] - plain[0][i]);
    EXPECT_GT(difference, 0.1);
}
