// The master reverb beside FluidSynth 2.3's on a real snare hit: the
// same dry hit through both at FluidSynth's default settings, their tails'
// loudness, echo density and spectral fine structure (modes that ring out
// of the tail as tones show as peaks over a noise-like spectrum).

#include "effects/EffectMeasures.h"
#include "render/effects/FdnReverb.h"

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <vector>

using namespace effect_measures;

namespace
{
constexpr double rate = 48000.0;
constexpr int totalSamples = 256 * 560; // about 3 s, whole blocks
const char* const bank = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

bool exists(const char* path)
{
    struct stat info
    {
    };
    return stat(path, &info) == 0;
}

struct Render
{
    std::vector<float> left, right;
};

// FluidR3's acoustic snare (drum kit, key 38) with CC 91 at 127, reverb on
// or off (FluidSynth's defaults otherwise).
Render fluidSnare(bool reverb)
{
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", rate);
    fluid_settings_setint(settings, "synth.reverb.active", reverb ? 1 : 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    Render out{std::vector<float>(totalSamples), std::vector<float>(totalSamples)};
    if (fluid_synth_sfload(synth, bank, 1) >= 0)
    {
        fluid_synth_cc(synth, 9, 91, 127);
        fluid_synth_noteon(synth, 9, 38, 110);
        for (int at = 0; at < totalSamples; at += 256)
        {
            if (at == 4800)
                fluid_synth_noteoff(synth, 9, 38);
            fluid_synth_write_float(synth, 256, out.left.data(), at, 1, out.right.data(), at, 1);
        }
    }
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return out;
}

struct TailFigures
{
    double energy = 0.0;
    double density = 0.0;
    FineStructure fine;
};

// The fine structure is the mean over three windows after the dry hit has
// died away (from 0.2, 0.3 and 0.5 s).
TailFigures measure(const std::vector<float>& wet)
{
    TailFigures figures;
    figures.energy = energy(wet, 0, wet.size());
    figures.density =
        echoDensity(wet, static_cast<size_t>(0.02 * rate), static_cast<size_t>(0.1 * rate), rate);
    for (double start : {0.2, 0.3, 0.5})
    {
        const FineStructure fine = fineStructure(wet, static_cast<size_t>(start * rate), 16384, rate);
        figures.fine.flatness += fine.flatness / 3.0;
        figures.fine.peakToMeanDb += fine.peakToMeanDb / 3.0;
        figures.fine.topPercentDb += fine.topPercentDb / 3.0;
    }
    return figures;
}

void print(const char* name, const TailFigures& f)
{
    std::printf(
        "%-10s energy %.4g  echo density 20-100 ms %.3f  flatness %.3f  peak %.2f dB  top 1%% %.2f dB\n",
        name, f.energy, f.density, f.fine.flatness, f.fine.peakToMeanDb, f.fine.topPercentDb);
}
} // namespace

TEST(ReverbAgainstFluidSynthTest, SnareTailIsAsLoudAsLongAndFlatterThanFluidSynths)
{
    if (!exists(bank))
        GTEST_SKIP() << bank << " is not installed";
    const Render dry = fluidSnare(false);
    const Render withReverb = fluidSnare(true);
    std::vector<float> fluidWet(totalSamples);
    for (int i = 0; i < totalSamples; ++i)
        fluidWet[static_cast<size_t>(i)] =
            withReverb.left[static_cast<size_t>(i)] - dry.left[static_cast<size_t>(i)];

    // The same send (the default modulator's 20 % at CC 91 = 127) into ours.
    FdnReverb reverb;
    reverb.setSampleRate(rate);
    ReverbSettings settings; // FluidSynth's defaults
    settings.enabled = true;
    reverb.setSettings(settings);
    std::vector<float> sendLeft(totalSamples), sendRight(totalSamples);
    for (int i = 0; i < totalSamples; ++i)
    {
        sendLeft[static_cast<size_t>(i)] = 0.2f * dry.left[static_cast<size_t>(i)];
        sendRight[static_cast<size_t>(i)] = 0.2f * dry.right[static_cast<size_t>(i)];
    }
    std::vector<float> ourLeft(totalSamples, 0.0f), ourRight(totalSamples, 0.0f);
    for (int at = 0; at < totalSamples; at += 256)
        reverb.process(sendLeft.data() + at, sendRight.data() + at, ourLeft.data() + at, ourRight.data() + at,
                       256);

    // Decaying Gaussian noise: the figures of an ideally dense tail.
    std::mt19937 random(11);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> noise(totalSamples);
    for (int i = 0; i < totalSamples; ++i)
        noise[static_cast<size_t>(i)] =
            gauss(random) * std::exp(-static_cast<float>(i) / static_cast<float>(rate * 0.2));

    const TailFigures fluid = measure(fluidWet);
    const TailFigures ours = measure(ourLeft);
    const TailFigures ideal = measure(noise);
    print("FluidSynth", fluid);
    print("ours", ours);
    print("noise", ideal);
    ASSERT_GT(fluid.energy, 0.0);
    const double levelDb = 10.0 * std::log10(ours.energy / fluid.energy);
    std::printf("tail energy ours against FluidSynth: %+.2f dB\n", levelDb);
    std::printf("decay (T20) FluidSynth %.2f s, ours %.2f s\n", decayTimeSeconds(fluidWet, rate),
                decayTimeSeconds(ourLeft, rate));

    const double ourDecay = decayTimeSeconds(ourLeft, rate);
    const double fluidDecay = decayTimeSeconds(fluidWet, rate);
    EXPECT_NEAR(levelDb, 0.0, 1.0);
    EXPECT_NEAR(ourDecay, fluidDecay, 0.1 * fluidDecay);
    // Closer to noise's 1 than FluidSynth's tail.
    EXPECT_LT(std::fabs(ours.density - 1.0), std::fabs(fluid.density - 1.0));
    EXPECT_GT(ours.fine.flatness, fluid.fine.flatness);
    EXPECT_LT(ours.fine.topPercentDb, fluid.fine.topPercentDb);
}
