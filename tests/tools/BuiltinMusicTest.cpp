// The demo's own piece and instruments: the synthesized samples are WAV
// files the engine's reader accepts, at the pitch their root key says, and
// the piece is a playable length.

#include "BuiltinMusic.h"
#include "SampleBuffers.h"

#include "loaders/WavReader.h"
#include "samples/OrvanelSampleBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

using namespace orvanel_demo;

namespace
{
// Fundamental frequency by autocorrelation of the first channel over half a
// second after the attack: the shortest lag whose correlation comes within
// 10 % of the best one (so an octave below never wins), refined to a
// fraction of a sample.
double measuredFrequency(const OrvanelSampleBuffer& buffer)
{
    const std::vector<float>& x = leftOf(buffer);
    const std::size_t start = std::size_t(0.2 * buffer.sampleRate);
    const std::size_t length = std::size_t(0.5 * buffer.sampleRate);
    const std::size_t minLag = std::size_t(buffer.sampleRate / 2000);
    const std::size_t maxLag = std::size_t(buffer.sampleRate / 30);
    if (x.size() < start + length + maxLag + 1)
        return 0.0;
    std::vector<double> r(maxLag + 2, 0.0);
    for (std::size_t lag = minLag; lag <= maxLag + 1; ++lag)
        for (std::size_t i = start; i < start + length; ++i)
            r[lag] += double(x[i]) * x[i + lag];
    double best = 0;
    for (std::size_t lag = minLag; lag <= maxLag; ++lag)
        best = std::max(best, r[lag]);
    for (std::size_t lag = minLag + 1; lag <= maxLag; ++lag)
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1])
        {
            // Parabolic interpolation of the peak.
            const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
            const double denominator = a - 2 * b + c;
            const double shift = denominator != 0 ? 0.5 * (a - c) / denominator : 0.0;
            return buffer.sampleRate / (double(lag) + shift);
        }
    return 0.0;
}
} // namespace

TEST(BuiltinMusic, SynthesizedInstrumentsAreValidWavFilesAtTheirRootKey)
{
    struct Case
    {
        const char* name;
        SynthSample sample;
        int rootKey;
        double seconds;
    } cases[] = {
        {"electric piano", synthesizeElectricPiano(44100), 60, 3.0},
        {"plucked bass", synthesizePluckedBass(44100), 36, 2.5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        OrvanelSampleBuffer buffer;
        std::string error;
        ASSERT_TRUE(readWavBytes(buffer, ByteView(c.sample.wav.data(), c.sample.wav.size()), error)) << error;
        EXPECT_EQ(c.sample.rootKey, c.rootKey);
        EXPECT_EQ(buffer.sampleRate, 44100);
        EXPECT_EQ(leftOf(buffer).size(), std::size_t(c.seconds * 44100));
        float peak = 0;
        for (float v : leftOf(buffer))
            peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.3f);
        EXPECT_LE(peak, 1.0f);
        // The sample ends in silence, so a voice that plays it out does not click.
        EXPECT_LT(std::fabs(leftOf(buffer).back()), 1e-3f);
        const double expected = 440.0 * std::pow(2.0, (c.rootKey - 69) / 12.0);
        EXPECT_NEAR(measuredFrequency(buffer), expected, expected * 0.01);
    }
}

TEST(BuiltinMusic, PieceLastsBetweenTenAndTwentySecondsWithEveryPart)
{
    const double seconds = builtinPieceBeats() * 60.0 / builtinPieceBpm;
    EXPECT_GE(seconds, 10.0);
    EXPECT_LE(seconds, 20.0);
    int perPart[3] = {0, 0, 0};
    double lastStart = -1;
    for (const PieceNote& n : builtinPiece())
    {
        ++perPart[int(n.part)];
        EXPECT_GE(n.startBeat, lastStart); // in start order
        lastStart = n.startBeat;
        EXPECT_GT(n.lengthBeats, 0);
        EXPECT_LE(n.startBeat + n.lengthBeats, builtinPieceBeats());
        EXPECT_GE(n.note, 24);
        EXPECT_LE(n.note, 96);
        EXPECT_GT(n.velocity, 0.0f);
        EXPECT_LE(n.velocity, 1.0f);
    }
    for (int count : perPart)
        EXPECT_GT(count, 10);
}

TEST(BuiltinMusic, TemporaryWavFileHoldsTheBytesAndIsNamedWav)
{
    const std::vector<uint8_t> bytes = encodeWav16({0.5f, -0.5f}, {0.25f, -0.25f}, 8000);
    ASSERT_EQ(bytes.size(), 44u + 8u);
    std::string path, error;
    ASSERT_TRUE(writeTemporaryWav(bytes, path, error)) << error;
    EXPECT_EQ(path.substr(path.size() - 4), ".wav");
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> back(100);
    back.resize(std::fread(back.data(), 1, back.size(), file));
    std::fclose(file);
    unlink(path.c_str());
    EXPECT_EQ(back, bytes);
    // 0.5 is written as 16384 (0.5 * 32767 rounded), little-endian.
    EXPECT_EQ(back[44], 0x00);
    EXPECT_EQ(back[45], 0x40);
}
