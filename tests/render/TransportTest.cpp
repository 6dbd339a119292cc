/*
 * Checks the play position, the limits on tempo and sample rate, and the conversion from beats to
 * samples. The position moves only through setPositionSamples, or through advance while playing.
 * The conversion depends on the tempo and rate set at the time, and must give a defined integer
 * even for infinite or undefined input.
 */
#include "render/Transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(Transport, StartsStoppedAtZeroWith120BpmAnd44100Hz)
{
    Transport transport;
    EXPECT_FALSE(transport.isPlaying());
    EXPECT_EQ(transport.getPositionSamples(), 0);
    EXPECT_EQ(transport.getBpm(), 120.0);
    EXPECT_EQ(transport.getSampleRate(), 44100.0);
    // At 120 BPM a beat lasts half a second, so 44100 / 2 samples.
    EXPECT_EQ(transport.beatsToSamples(1.0), 22050);
}

TEST(Transport, LimitsTempoRateAndPosition)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double in;
        // The lower limit is 1 BPM and NaN falls to it too. There is no upper limit: even infinity
        // is kept, and beatsToSamples has to cope with it.
        double bpm;
    } tempos[] = {{0.0, 1.0}, {-5.0, 1.0}, {nan, 1.0}, {0.5, 1.0}, {1000.0, 1000.0}, {inf, inf}, {1.0, 1.0}};
    Transport transport;
    for (const auto& t : tempos)
    {
        transport.setBpm(t.in);
        EXPECT_EQ(transport.getBpm(), t.bpm) << t.in;
    }

    // Rates have a floor of 8000 Hz, which NaN does not get past either.
    transport.setSampleRate(100.0);
    EXPECT_EQ(transport.getSampleRate(), 8000.0);
    transport.setSampleRate(nan);
    EXPECT_EQ(transport.getSampleRate(), 8000.0);
    transport.setSampleRate(96000.0);
    EXPECT_EQ(transport.getSampleRate(), 96000.0);

    transport.setPositionSamples(-100);
    EXPECT_EQ(transport.getPositionSamples(), 0);
    // Too large for 32 bits, so a narrowing anywhere on the way would show.
    transport.setPositionSamples(123456789012);
    EXPECT_EQ(transport.getPositionSamples(), 123456789012);
}

TEST(Transport, AdvancesOnlyWhilePlaying)
{
    Transport transport;
    transport.setPositionSamples(1000);
    transport.advance(512);
    EXPECT_EQ(transport.getPositionSamples(), 1000);

    transport.play();
    EXPECT_TRUE(transport.isPlaying());
    transport.advance(512);
    transport.advance(0);
    transport.advance(-64);
    // 1000 + 512: the advances by 0 and by -64 changed nothing.
    EXPECT_EQ(transport.getPositionSamples(), 1512);

    transport.stop();
    EXPECT_FALSE(transport.isPlaying());
    transport.advance(512);
    EXPECT_EQ(transport.getPositionSamples(), 1512); // stop keeps the position

    // The position stops at the largest value instead of turning negative.
    transport.play();
    // Ten samples of room for an advance of 512, so a plain addition would overflow.
    transport.setPositionSamples(std::numeric_limits<int64_t>::max() - 10);
    transport.advance(512);
    EXPECT_EQ(transport.getPositionSamples(), std::numeric_limits<int64_t>::max());
}

TEST(Transport, BeatsToSamples)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A row is beats * (60 / bpm * rate), rounded: 1.5 beats at 120 BPM and 48000 Hz are 1.5 *
    // 24000 = 36000. The 8001 Hz rows give 4000.5, a true half, at a rate just above the floor.
    // With infinite tempo a beat lasts 0 seconds; infinite beats times 0 is NaN, which becomes 0.
    const struct
    {
        double bpm;
        double rate;
        double beats;
        int64_t samples;
    } cases[] = {
        {120.0, 48000.0, 1.0, 24000},
        {120.0, 48000.0, 1.5, 36000},
        {120.0, 48000.0, 0.25, 6000},
        {120.0, 48000.0, 0.0, 0},
        {120.0, 48000.0, -2.0, -48000},
        {120.0, 44100.0, 1.0, 22050},
        // Halves round away from zero.
        {120.0, 8001.0, 1.0, 4001},
        {120.0, 8001.0, -1.0, -4001},
        // 60 / bpm first, then * rate, then * beats: 64165.4999...; the
        // order 60 * rate * beats / bpm would give 64166.
        {3.0, 22050.0, 0.1455, 64165},
        // Out of range or undefined results stay defined.
        {1.0, 48000.0, 1e300, std::numeric_limits<int64_t>::max()},
        {1.0, 48000.0, -1e300, std::numeric_limits<int64_t>::min()},
        {120.0, 48000.0, nan, 0},
        {120.0, 48000.0, inf, std::numeric_limits<int64_t>::max()},
        {inf, 48000.0, 4.0, 0},
        {inf, 48000.0, inf, 0},
    };
    for (const auto& c : cases)
    {
        Transport transport;
        transport.setBpm(c.bpm);
        transport.setSampleRate(c.rate);
        EXPECT_EQ(transport.beatsToSamples(c.beats), c.samples)
            << c.bpm << " bpm, " << c.rate << " Hz, " << c.beats << " beats";
    }
}
