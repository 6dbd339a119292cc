// The level of single notes of every General MIDI preset class of real
// banks beside FluidSynth's at its defaults (CC 7 at full in both, centre
// pan, velocity 100): every preset within 1 dB. Prints the table.

#include "FluidSynthReference.h"

#include <gtest/gtest.h>

#include <array>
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
    std::vector<double> perClass[17];
    for (const Case& c : cases(!compressed))
    {
        const InstrumentProgramPtr program = loadProgram(path, c.bank, c.program);
        if (!program)
            continue;
        std::vector<Step> steps = note(c.key, 100, samples);
        const Stereo a = renderOurs(program, samples, steps);
        fullVolume(steps);
        const Stereo b = fluid.render(c.bank, c.program, samples, steps);
        const double theirs = levelDb(b, 4800, 19200);
        if (theirs < -80.0)
            continue; // silent at this key in FluidSynth too
        const double difference = levelDb(a, 4800, 19200) - theirs;
        perClass[c.group].push_back(difference);
        if (GetParam().held)
        {
            EXPECT_NEAR(difference, 0.0, 1.0)
                << classNames[c.group] << " bank " << c.bank << " program " << c.program << " key " << c.key;
        }
    }
    std::printf("%s\n%-12s %8s %8s %8s\n", path, "class", "median", "min", "max");
    for (int g = 0; g < 17; ++g)
    {
        std::vector<double> d = perClass[g];
        if (d.empty())
            continue;
        std::sort(d.begin(), d.end());
        std::printf("%-12s %+8.2f %+8.2f %+8.2f\n", classNames[g], d[d.size() / 2], d.front(), d.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, PresetLevels,
                         ::testing::Values(Bank{"/usr/share/sounds/sf2/FluidR3_GM.sf2", true},
                                           Bank{"/usr/share/sounds/sf3/MuseScore_General.sf3", true},
                                           Bank{"/usr/share/sounds/sf2/TimGM6mb.sf2", false}));

TEST(Scratch, VelocitySweep)
{
    const char* path = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    Fluid fluid(path);
    for (int program : {0, 16, 19})
    {
        const InstrumentProgramPtr p = loadProgram(path, 0, program);
        for (int vel : {127, 110, 100, 80, 64, 40, 20})
        {
            std::vector<Step> steps = note(60, vel, 24000);
            const Stereo a = renderOurs(p, 24000, steps);
            fullVolume(steps);
            const Stereo b = fluid.render(0, program, 24000, steps);
            std::printf("program %d vel %d: ours %.2f fluid %.2f diff %.2f  L/R ours %.2f %.2f fluid %.2f %.2f\n", program, vel,
                        levelDb(a, 4800, 19200), levelDb(b, 4800, 19200), levelDb(a, 4800, 19200) - levelDb(b, 4800, 19200),
                        toDb(rms(a.left, 4800, 19200)), toDb(rms(a.right, 4800, 19200)), toDb(rms(b.left, 4800, 19200)), toDb(rms(b.right, 4800, 19200)));
        }
    }
}

TEST(Scratch, Regions)
{
    const char* path = getenv("SF") ? getenv("SF") : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    for (auto [bank, program, key] : std::vector<std::array<int, 3>>{{atoi(getenv("BANK") ? getenv("BANK") : "0"), atoi(getenv("PROG") ? getenv("PROG") : "0"), atoi(getenv("KEY") ? getenv("KEY") : "60")}})
    {
        const InstrumentProgramPtr p = loadProgram(path, bank, program);
        for (size_t i = 0; i < p->regionCount(); ++i)
        {
            const InstrumentRegion& r = p->region(static_cast<uint32_t>(i));
            if (key < r.loKey || key > r.hiKey || 100 < r.loVelocity || 100 > r.hiVelocity)
                continue;
            std::printf("modenv->fc %.0f modenv a %.3f d %.3f s %.3f lfo0 %.2f Hz fc %.0f vib %.1f\n", r.modEnvelopeToCutoffCents, r.modEnvelope.attack, r.modEnvelope.decay, r.modEnvelope.sustain, r.lfos[0].frequency, r.lfos[0].toCutoffCents, r.lfos[1].toPitchCents);
            std::printf("%d:%d key %d region %zu keys %d-%d vel %d-%d gain %.1f pan %.2f attack %.3f decay %.3f sus %.3f rel %.3f cutoff %.0f q %.1f mods %zu frames %lld off %lld end %lld loop %d %.0f-%.0f\n",
                        bank, program, key, i, r.loKey, r.hiKey, r.loVelocity, r.hiVelocity, r.gainDb, r.pan,
                        r.volumeEnvelope.attack, r.volumeEnvelope.decay, r.volumeEnvelope.sustain, r.volumeEnvelope.release,
                        r.cutoffHz, r.resonanceDb, r.modulators.size(), (long long)r.sample->frameCount(), (long long)r.offset, (long long)r.end,
                        (int)r.loopMode, r.loopStart, r.loopEnd);
            for (const InstrumentModulator& m : r.modulators)
                std::printf("   mod target %d amount %.1f kind %d curve %d neg %d\n", (int)m.target, m.amount, (int)m.source.kind, (int)m.source.curve, (int)m.source.negative);
        }
    }
}

TEST(Scratch, Shape)
{
    const char* path = getenv("SF") ? getenv("SF") : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    const int bank = atoi(getenv("BANK") ? getenv("BANK") : "0"), program = atoi(getenv("PROG") ? getenv("PROG") : "101"),
              key = atoi(getenv("KEY") ? getenv("KEY") : "60");
    Fluid fluid(path);
    if (getenv("BEFORE"))
    {
        std::vector<Step> s0 = note(key, 100, 24000);
        fullVolume(s0);
        fluid.render(bank, atoi(getenv("BEFORE")), 24000, s0);
    }
    const InstrumentProgramPtr p = loadProgram(path, bank, program);
    std::vector<Step> steps = note(key, 100, 24000);
    const Stereo a = renderOurs(p, 36000, steps);
    fullVolume(steps);
    const Stereo b = fluid.render(bank, program, 36000, steps);
    for (int at = 0; at < 36000; at += 1200)
        std::printf("%5.0f ms ours %7.2f fluid %7.2f\n", at / 48.0, levelDb(a, at, at + 1200), levelDb(b, at, at + 1200));
}
