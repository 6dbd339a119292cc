// The level of single notes of every General MIDI preset class of real
// banks beside FluidSynth's at its defaults (CC 7 at full in both, centre
// pan, velocity 100): every preset within 1 dB. Prints the table, with the
// median difference of the release (the time to fall 20 dB).

#include "FluidSynthReference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace reference;

namespace
{
const char* const classNames[17] = {"piano",    "chrom perc", "organ",  "guitar", "bass",       "strings",
                                    "ensemble", "brass",      "reed",   "pipe",   "synth lead", "synth pad",
                                    "synth fx", "ethnic",     "percus", "sfx",    "drum kit"};

struct Case
{
    int bank, program, key;
    int group; // index into classNames
};

std::vector<Case> cases(bool everyProgram)
{
    std::vector<Case> list;
    for (int program = 0; program < 128; program += everyProgram ? 1 : 4)
        list.push_back({0, program, 60, program / 8});
    for (int key : {36, 38, 42, 46, 49, 56})
        list.push_back({128, 0, key, 16});
    return list;
}

struct Bank
{
    const char* path;
    bool held; // to the 1 dB goal; otherwise the table is only printed
};

class PresetLevels : public ::testing::TestWithParam<Bank>
{
};
} // namespace

TEST_P(PresetLevels, EveryPresetClassSoundsWithinOneDecibelOfFluidSynth)
{
    const char* path = GetParam().path;
    if (access(path, R_OK) != 0)
        GTEST_SKIP() << path << " is not installed";
    Fluid fluid(path);
    ASSERT_TRUE(fluid.ok());
    const bool compressed = std::string(path).find(".sf3") != std::string::npos;
    constexpr int samples = 24000;
    constexpr int released = 24000 + 96000;
    std::vector<double> perClass[17];
    std::vector<double> releaseDifference[17];
    for (const Case& c : cases(!compressed))
    {
        const InstrumentProgramPtr program = loadProgram(path, c.bank, c.program);
        if (!program)
            continue;
        std::vector<Step> steps = note(c.key, 100, samples);
        fullVolume(steps);
        const Stereo a = renderOurs(program, released, steps);
        const Stereo b = fluid.render(c.bank, c.program, released, steps);
        // Below 4 kHz: the level rules, apart from the interpolation.
        const double theirs = levelDb(lowPassed(b, 4000.0), 4800, 19200);
        if (theirs < -80.0)
            continue; // silent at this key in FluidSynth too
        const double difference = levelDb(lowPassed(a, 4000.0), 4800, 19200) - theirs;
        perClass[c.group].push_back(difference);
        if (levelDb(b, samples - 480, samples) > -60.0)
            releaseDifference[c.group].push_back(
                1000.0 * (releaseFallSeconds(a, samples) - releaseFallSeconds(b, samples)));
        if (GetParam().held)
        {
            EXPECT_NEAR(difference, 0.0, 1.0)
                << classNames[c.group] << " bank " << c.bank << " program " << c.program << " key " << c.key;
        }
    }
    std::printf("%s\n%-12s %8s %8s %8s %14s\n", path, "class", "median", "min", "max", "release ms");
    for (int g = 0; g < 17; ++g)
    {
        std::vector<double> d = perClass[g];
        if (d.empty())
            continue;
        std::sort(d.begin(), d.end());
        std::vector<double> r = releaseDifference[g];
        std::sort(r.begin(), r.end());
        std::printf("%-12s %+8.2f %+8.2f %+8.2f %+14.0f\n", classNames[g], d[d.size() / 2], d.front(),
                    d.back(), r.empty() ? 0.0 : r[r.size() / 2]);
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, PresetLevels,
                         ::testing::Values(Bank{"/usr/share/sounds/sf2/FluidR3_GM.sf2", true},
                                           Bank{"/usr/share/sounds/sf3/MuseScore_General.sf3", true},
                                           Bank{"/usr/share/sounds/sf2/TimGM6mb.sf2", false}));
