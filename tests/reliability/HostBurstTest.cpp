// What a host creates in bursts must not stall the audio thread: a million
// scheduled notes, a hundred thousand new track numbers and sixty thousand
// mixer channels, each while the Virtual device renders. The device renders
// at the pace of real time, so a stalled audio thread shows as a position
// that falls behind the clock.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <unistd.h>

namespace
{
// Under the sanitizers every thread runs several times slower; the device
// keeps its pace only roughly there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double minimumPace = 0.5;
#else
constexpr double minimumPace = 0.9;
#endif

EngineLibrary& lib()
{
    return engineLibrary();
}

// The timeline samples rendered per sample of wall-clock time while burst
// runs, and for at least `atLeast` seconds.
double paceDuring(const std::function<void()>& burst, double atLeast)
{
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const int64_t from = lib().GetTimelinePositionSamples();
    burst();
    while (std::chrono::duration<double>(Clock::now() - begin).count() < atLeast)
        usleep(10000);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const int64_t rendered = lib().GetTimelinePositionSamples() - from;
    return static_cast<double>(rendered) / (seconds * lib().GetCurrentSampleRate());
}

class HostBursts : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setenv("JACK_DEFAULT_SERVER", ("orvanel-absent-" + std::to_string(getpid())).c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void SetUp() override
    {
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        lib().PlayTransport();
        usleep(100000);
    }
    void TearDown() override { lib().ShutdownAudioEngine(); }
};
} // namespace

TEST_F(HostBursts, AMillionScheduledNotesLeaveTheAudioAtRealTimePace)
{
    const double pace = paceDuring(
        []
        {
            const int64_t start = lib().GetTimelinePositionSamples() + 48000;
            for (int i = 0; i < 1000000; ++i)
                lib().ScheduleMidiNoteSamples(1 + i % 8, 0, 40 + i % 40, 0.5f, start + i * 3, 100);
        },
        1.0);
    EXPECT_GT(pace, minimumPace);
}

TEST_F(HostBursts, NotesForAHundredThousandNewTracksAndSixtyThousandChannelsLeaveItAtPace)
{
    const double pace = paceDuring(
        []
        {
            for (int i = 0; i < 100000; ++i)
                lib().SendMidiNoteOn(1000 + i, 0, 60, 0.5f);
            for (int i = 0; i < 60000; ++i)
                lib().SetMixerChannel(i, 0.5f, 0.0f, 0, 0);
        },
        1.0);
    EXPECT_GT(pace, minimumPace);
    // The meters text is built when asked, with every channel in it.
    const std::string meters = lib().GetMixerMetersJson();
    EXPECT_NE(meters.find("{\"id\":59999,"), std::string::npos);
}
