// The master reverb and chorus on their own: decay, stability, denormals,
// stereo, modulation depth, and the master bus that skips them when idle.

#include "render/effects/MasterEffects.h"
#include "effects/EffectMeasures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

using namespace effect_measures;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

struct Stereo
{
    std::vector<float> left, right;
};

// The reverb's wet answer to in (both sides the same unless right is given).
Stereo runReverb(FdnReverb& reverb, const std::vector<float>& left, const std::vector<float>& right)
{
    Stereo out{std::vector<float>(left.size(), 0.0f), std::vector<float>(left.size(), 0.0f)};
    for (size_t at = 0; at < left.size(); at += block)
    {
        const int n = static_cast<int>(std::min<size_t>(block, left.size() - at));
        reverb.process(left.data() + at, right.data() + at, out.left.data() + at, out.right.data() + at, n);
    }
    return out;
}

std::vector<float> impulse(size_t length)
{
    std::vector<float> x(length, 0.0f);
    x[0] = 1.0f;
    return x;
}

ReverbSettings reverbOn(float roomSize = 0.5f, float damping = 0.3f, float width = 1.0f)
{
    ReverbSettings settings;
    settings.enabled = true;
    settings.roomSize = roomSize;
    settings.damping = damping;
    settings.width = width;
    return settings;
}

bool flushesDenormals()
{
#if defined(__x86_64__) || defined(__SSE__)
    return (_mm_getcsr() & 0x8040u) != 0; // FTZ or DAZ
#else
    return false;
#endif
}
} // namespace

// The impulse response decays at the time the settings give, at every
// room size and at two rates.
TEST(FdnReverbTest, ImpulseResponseDecaysAtTheSetTime)
{
    struct Case
    {
        float roomSize;
        double rate;
    };
    for (const Case c : {Case{0.2f, 48000.0}, Case{0.5f, 48000.0}, Case{0.8f, 48000.0}, Case{0.5f, 96000.0},
                         Case{0.5f, 44100.0}})
    {
        FdnReverb reverb;
        reverb.setSampleRate(c.rate);
        reverb.setSettings(reverbOn(c.roomSize, 0.0f));
        const size_t length = static_cast<size_t>(c.rate * reverb.decaySeconds() * 1.5);
        const std::vector<float> in = impulse(length);
        const Stereo out = runReverb(reverb, in, in);
        const double measured = decayTimeSeconds(out.left, c.rate);
        EXPECT_NEAR(measured, reverb.decaySeconds(), 0.15 * reverb.decaySeconds())
            << "roomSize " << c.roomSize << " at " << c.rate;
        // Each tenth of the tail holds less energy than the one before.
        double previous = 1e300;
        for (size_t part = 1; part < 10; ++part)
        {
            const double e = energy(out.left, part * length / 10, (part + 1) * length / 10);
            EXPECT_LT(e, previous) << "part " << part << " roomSize " << c.roomSize;
            previous = e;
        }
    }
}

// Damping shortens the highs' decay only.
TEST(FdnReverbTest, DampingShortensTheHighsDecay)
{
    FdnReverb reverb;
    reverb.setSampleRate(rate);
    reverb.setSettings(reverbOn(0.5f, 1.0f));
    EXPECT_LT(reverb.highDecaySeconds(), 0.6 * reverb.decaySeconds());
    reverb.setSettings(reverbOn(0.5f, 0.0f));
    EXPECT_DOUBLE_EQ(reverb.highDecaySeconds(), reverb.decaySeconds());
}

// Fed noise for a long time, even at the longest room, the output level
// settles and stays (the loop neither grows nor dies away).
TEST(FdnReverbTest, EnergyStaysStableUnderSteadyInput)
{
    for (float roomSize : {0.2f, 1.0f})
    {
        FdnReverb reverb;
        reverb.setSampleRate(rate);
        reverb.setSettings(reverbOn(roomSize, 0.2f));
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        const size_t length = static_cast<size_t>(rate * 40.0);
        std::vector<float> left(length), right(length);
        for (size_t i = 0; i < length; ++i)
        {
            left[i] = noise(random);
            right[i] = noise(random);
        }
        const Stereo out = runReverb(reverb, left, right);
        const size_t second = static_cast<size_t>(rate);
        const double early = energy(out.left, 30 * second, 31 * second);
        const double late = energy(out.left, 39 * second, 40 * second);
        EXPECT_NEAR(10.0 * std::log10(late / early), 0.0, 1.0) << "roomSize " << roomSize;
        EXPECT_TRUE(std::isfinite(late));
    }
}

// After an impulse and a minute of silence no value the reverb keeps is
// subnormal, with the CPU's flush-to-zero off (as a host may leave it).
TEST(FdnReverbTest, NoSubnormalsAfterLongSilence)
{
    ASSERT_FALSE(flushesDenormals()) << "the test needs the CPU to keep subnormals";
    FdnReverb reverb;
    reverb.setSampleRate(rate);
    reverb.setSettings(reverbOn(0.3f, 0.5f));
    const std::vector<float> in = impulse(static_cast<size_t>(rate * 60.0));
    const Stereo out = runReverb(reverb, in, in);
    EXPECT_FALSE(reverb.holdsSubnormals());
    size_t subnormal = 0;
    for (size_t i = 0; i < out.left.size(); ++i)
        subnormal +=
            std::fpclassify(out.left[i]) == FP_SUBNORMAL || std::fpclassify(out.right[i]) == FP_SUBNORMAL;
    EXPECT_EQ(subnormal, 0u);
    EXPECT_LT(std::fabs(out.left.back()), 1e-15f);

    StereoChorus chorus;
    chorus.setSampleRate(rate);
    ChorusSettings settings;
    settings.enabled = true;
    chorus.setSettings(settings);
    std::vector<float> wetLeft(in.size(), 0.0f), wetRight(in.size(), 0.0f);
    for (size_t at = 0; at < in.size(); at += block)
        chorus.process(in.data() + at, in.data() + at, wetLeft.data() + at, wetRight.data() + at, block);
    EXPECT_FALSE(chorus.holdsSubnormals());
}

// One side in: both sides of the tail, uncorrelated at full width, the same
// at width 0.
TEST(FdnReverbTest, WidthDecorrelatesTheSides)
{
    for (float width : {1.0f, 0.0f})
    {
        FdnReverb reverb;
        reverb.setSampleRate(rate);
        reverb.setSettings(reverbOn(0.5f, 0.3f, width));
        const std::vector<float> in = impulse(static_cast<size_t>(rate * 1.5));
        const Stereo out = runReverb(reverb, in, in);
        const double rho =
            correlation(out.left, out.right, static_cast<size_t>(0.05 * rate), out.left.size());
        if (width == 1.0f)
            EXPECT_LT(std::fabs(rho), 0.2);
        else
            EXPECT_GT(rho, 0.999);
    }
}

// The tail of an impulse is noise-like soon after it starts: dense echoes,
// a flat fine structure (no mode rings out of it).
TEST(FdnReverbTest, TailIsDenseAndWithoutRingingModes)
{
    FdnReverb reverb;
    reverb.setSampleRate(rate);
    reverb.setSettings(reverbOn(0.5f, 0.2f));
    const std::vector<float> in = impulse(static_cast<size_t>(rate * 1.5));
    const Stereo out = runReverb(reverb, in, in);
    const double density =
        echoDensity(out.left, static_cast<size_t>(0.08 * rate), static_cast<size_t>(0.3 * rate), rate);
    EXPECT_GT(density, 0.85);
    const FineStructure fine = fineStructure(out.left, static_cast<size_t>(0.1 * rate), 16384, rate);
    std::printf("echo density %.3f, flatness %.3f, peak %.2f dB, top 1%% %.2f dB\n", density, fine.flatness,
                fine.peakToMeanDb, fine.topPercentDb);
    EXPECT_GT(fine.flatness, 0.45);
    EXPECT_LT(fine.topPercentDb, 8.5);
}

// The chorus's taps swing by the set depth, peak to peak, at the set speed;
// measured on the output: the delay of an impulse train's echoes.
TEST(StereoChorusTest, TapsSwingByTheDepth)
{
    StereoChorus chorus;
    chorus.setSampleRate(rate);
    ChorusSettings settings;
    settings.enabled = true;
    settings.voices = 1;
    settings.depth = 8.0f;
    settings.speed = 0.5f;
    chorus.setSettings(settings);
    const size_t period = 2400;                            // 50 ms between impulses
    const size_t length = static_cast<size_t>(rate * 2.0); // one turn of the sine
    std::vector<float> in(length, 0.0f);
    for (size_t i = 0; i < length; i += period)
        in[i] = 1.0f;
    std::vector<float> left(length, 0.0f), right(length, 0.0f);
    for (size_t at = 0; at < length; at += block)
        chorus.process(in.data() + at, in.data() + at, left.data() + at, right.data() + at, block);
    double lowest = 1e9, highest = -1e9;
    for (size_t start = 0; start + period <= length; start += period)
    {
        // The echo's centre of mass, for a delay between samples.
        double weighted = 0.0, sum = 0.0;
        for (size_t i = start; i < start + period; ++i)
        {
            const double v = std::fabs(static_cast<double>(left[i]) + right[i]);
            weighted += v * static_cast<double>(i - start);
            sum += v;
        }
        const double delay = weighted / sum;
        lowest = std::min(lowest, delay);
        highest = std::max(highest, delay);
    }
    const double depthSamples = 8.0 / 1000.0 * rate;
    EXPECT_NEAR(highest - lowest, depthSamples, 0.06 * depthSamples);
    EXPECT_NEAR(lowest, StereoChorus::minimumDelaySeconds * rate, 0.1 * depthSamples);
}

// Several voices spread over the field: the sides differ.
TEST(StereoChorusTest, VoicesSpreadAcrossTheSides)
{
    StereoChorus chorus;
    chorus.setSampleRate(rate);
    ChorusSettings settings;
    settings.enabled = true;
    chorus.setSettings(settings);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> in(48000);
    for (float& v : in)
        v = noise(random);
    std::vector<float> left(in.size(), 0.0f), right(in.size(), 0.0f);
    for (size_t at = 0; at + block <= in.size(); at += block)
        chorus.process(in.data() + at, in.data() + at, left.data() + at, right.data() + at, block);
    EXPECT_LT(correlation(left, right, 4800, in.size()), 0.9);
    EXPECT_GT(energy(left, 4800, in.size()), 0.0);
}

// With both effects off, or on with nothing sent, the master bus adds
// nothing: the outputs keep every bit (a -0.0 too).
TEST(MasterEffectsTest, IdleEffectsLeaveTheOutputsBitForBit)
{
    for (bool enabled : {false, true})
    {
        MasterEffects effects;
        MasterEffectsSettings settings;
        settings.reverb.enabled = enabled;
        settings.chorus.enabled = enabled;
        effects.setSettings(settings);
        std::vector<TrackSend> sends{{1, 0.0f, 0.0f}, {2, 0.5f, 0.5f}};
        effects.swapTrackSends(sends);
        std::vector<float> left(block, -0.0f), right(block, 0.25f), silent(block, 0.0f);
        const std::vector<float> leftBefore = left, rightBefore = right;
        float* outputs[2] = {left.data(), right.data()};
        for (int i = 0; i < 100; ++i)
        {
            effects.beginBlock(block, rate);
            effects.addTrack(1, right.data(), right.data(), block);   // its sends are 0
            effects.addTrack(2, silent.data(), silent.data(), block); // sends, but silent
            effects.addTrack(3, right.data(), right.data(), block);   // no sends at all
            effects.process(outputs, 2, block);
        }
        EXPECT_EQ(std::memcmp(left.data(), leftBefore.data(), sizeof(float) * block), 0);
        EXPECT_EQ(std::memcmp(right.data(), rightBefore.data(), sizeof(float) * block), 0);
        EXPECT_FALSE(effects.isReverbSounding());
    }
}

// A send is heard as a tail after its source stops; once the tail has died
// away the effect goes idle and adds nothing again.
TEST(MasterEffectsTest, TailRingsOnThenTheEffectGoesIdle)
{
    MasterEffects effects;
    MasterEffectsSettings settings;
    settings.reverb.enabled = true;
    effects.setSettings(settings);
    std::vector<TrackSend> sends{{5, 1.0f, 0.0f}};
    effects.swapTrackSends(sends);
    std::vector<float> source(block, 0.0f);
    for (int i = 0; i < block; ++i)
        source[static_cast<size_t>(i)] = std::sin(0.05f * static_cast<float>(i)) * 0.5f;
    std::vector<float> left(block), right(block);
    float* outputs[2] = {left.data(), right.data()};
    double tailEnergy = 0.0;
    int idleAfter = -1;
    for (int i = 0; i < 2000; ++i)
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        effects.beginBlock(block, rate);
        if (i < 10)
            effects.addTrack(5, source.data(), source.data(), block);
        effects.process(outputs, 2, block);
        if (i >= 10 && i < 60)
            tailEnergy += energy(left, 0, block);
        if (i >= 10 && idleAfter < 0 && !effects.isReverbSounding())
            idleAfter = i;
    }
    EXPECT_GT(tailEnergy, 1e-3);
    ASSERT_GT(idleAfter, 0);
    EXPECT_LT(idleAfter * block / rate, 8.0);
    for (float v : left)
        EXPECT_EQ(v, 0.0f);
}
