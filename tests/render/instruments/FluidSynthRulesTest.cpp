// The SoundFont rules one at a time, on small banks built here, beside
// FluidSynth's renders of the same bank and messages: pan law, the
// channel's pan on a stereo pair, the filter's Q attenuation, each
// modulator source, curve, polarity and amount source, preset-level
// modulators, NRPN generator offsets, RPN tuning, the vibrato of held notes
// under CC 1 and pressure, portamento and release times. Levels within
// 0.5 dB, vibrato depth and times within 10 %.

#include "FluidSynthReference.h"
#include "SoundFontFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

using namespace reference;

namespace
{
using F = SoundFontFixture;

// Writes small SoundFont banks around a known sine, sends the same timed messages and note to both
// engines, and compares level, pitch and time measured on the two renders. The enumerators are the
// generator numbers those banks are built with. writeBank turns a Bank into a file, message turns
// a MIDI message into a step for each engine, and renderBoth puts the steps in order and returns
// the two renders as a Pair. The channel state behind this engine's steps is shared by one
// render's messages, so their order counts. Two tests differ: one plays an installed bank, the
// other renders this engine alone.
enum : uint16_t
{
    filterFc = 8,
    filterQ = 9,
    pan = 17,
    releaseVolEnv = 38,
    instrumentGen = 41,
    attenuation = 48,
    sampleId = 53,
    sampleModes = 54,
};

// A looped 480 Hz sine at 48 kHz, key 60: no resampling at key 60.
F::Sample sine(const char* name)
{
    F::Sample s;
    s.name = name;
    // One period is 100 samples and 4800 samples are 48 whole periods, so the loop closes without
    // a jump from its last point to its first. The peak of 16384 is half of full scale.
    for (int i = 0; i < 4800; ++i)
        s.points.push_back(
            static_cast<int16_t>(16384.0 * std::sin(2.0 * 3.14159265358979323846 * i / 100.0)));
    s.loopStart = 0;
    s.loopEnd = 4800;
    return s;
}

// Filled by position in the tests below, so the order of the fields matters.
struct Bank
{
    std::vector<F::Gen> gens;       // of the instrument zone
    std::vector<F::Mod> mods;       // of the instrument zone
    std::vector<F::Mod> presetMods; // of the preset zone
    bool stereo = false;            // a pair of zones panned hard left and right
};

std::string writeBank(const fixtures::TempDir& dir, const Bank& b, const std::string& name)
{
    F f;
    f.samples = {sine("left"), sine("right")};
    F::Instrument inst{"rule", {}};
    F::ZoneModulators mods;
    // Both samples hold the same sine, so a stereo pair differs only in the pan of its zones.
    for (int side = 0; side < (b.stereo ? 2 : 1); ++side)
    {
        F::Zone z = b.gens;
        z.push_back(F::gen(sampleModes, 1));
        // Pan counts in tenths of a percent, so -500 and 500 are the two hard sides.
        if (b.stereo)
            z.push_back(F::gen(pan, side == 0 ? -500 : 500));
        // The sample must come last in the zone, because the SoundFont format ignores generators
        // placed after it.
        z.push_back(F::gen(sampleId, side));
        inst.zones.push_back(z);
        // One modulator list is added for each zone, in step with inst.zones, so both halves of a
        // stereo pair get the same modulators.
        mods.push_back(b.mods);
    }
    f.instruments = {inst};
    f.instrumentModulators = {mods};
    f.presets = {{"Rule", 0, 0, {{F::gen(instrumentGen, 0)}}}};
    f.presetModulators = {{b.presetMods}};
    const std::vector<uint8_t> bytes = f.build();
    return dir.write(name, fixtures::Bytes(bytes.begin(), bytes.end()));
}

// A channel message to both engines: FluidSynth's own reading, and this
// engine's channel state passed on to the pool as the sampler's tracks do.
Step message(int at, int status, int data1, int data2, const std::shared_ptr<MidiChannelState>& state)
{
    Step s;
    s.at = at;
    // Messages go to channel 0 whatever the status, so a status is written with its low four bits
    // at zero. One that isn't listed is ignored on this side but still reaches the channel state
    // in the other closure.
    s.fluid = [=](fluid_synth_t* synth)
    {
        switch (status)
        {
        case 0xB0:
            fluid_synth_cc(synth, 0, data1, data2);
            break;
        case 0xD0:
            fluid_synth_channel_pressure(synth, 0, data1);
            break;
        case 0xA0:
            fluid_synth_key_pressure(synth, 0, data1, data2);
            break;
        case 0xE0:
            // The shift binds before the or, giving the 14-bit wheel value low byte first: data 0
            // and 96 make 12288, which is 4096 above the centre of 8192, or half the upward range.
            fluid_synth_pitch_bend(synth, 0, data1 | data2 << 7);
            break;
        default:
            break;
        }
    };
    s.ours = [=](InstrumentVoicePool& pool)
    {
        // The state gathers what earlier messages set, which RPN and NRPN need: the parameter
        // number and its value arrive in separate controllers. It is changed only when the step
        // runs, so messages take effect in the order of the render and not in the order they were
        // built.
        state->apply(status, data1, data2);
        const float gain = state->gain();
        // Both sides get the same gain, so a pan position can reach the pool only through
        // setChannelControls below.
        pool.setChannelMix(0, gain, gain);
        // The pool takes bend and tuning as one sum in cents, so both are passed on after each
        // message, whichever of them it changed.
        pool.setChannelBend(0, state->bendSemitones() * 100.0 + state->tuningCents());
        pool.setChannelControls(0, *state);
    };
    return s;
}

// The time is in samples from the start of the render. Channel pressure has a single data byte, so
// its data2 is left at 0.
struct Message
{
    int at, status, data1, data2;
};

// Both renders of one note (key, velocity, released at releaseAt) with the
// messages, CC 7 at full first.
struct Pair
{
    Stereo ours, theirs;
};

// The renderers walk the steps in 64-sample blocks and apply each at the first block start not
// before its time, so a message at 2400 acts at 2432 in both engines. With releaseAt equal to
// samples the loop ends before the note-off is reached, and the note is held throughout.
Pair renderBoth(const std::string& path, int key, int velocity, int samples, int releaseAt,
                const std::vector<Message>& messages, int program = 0)
{
    // Fresh for each call and changed only by this engine's closures, so FluidSynth's render
    // leaves it untouched. Rendering the same steps through the pool a second time would start
    // from the state the first run left.
    auto state = std::make_shared<MidiChannelState>();
    // Volume and the other messages at 0 go in before the note, so that the note starts with its
    // controllers already set.
    std::vector<Step> steps = {message(0, 0xB0, 7, 127, state)};
    for (const Message& m : messages)
        if (m.at == 0)
            steps.push_back(message(0, m.status, m.data1, m.data2, state));
    for (const Step& s : note(key, velocity, releaseAt))
        steps.push_back(s);
    for (const Message& m : messages)
        if (m.at > 0)
            steps.push_back(message(m.at, m.status, m.data1, m.data2, state));
    // Renderers move through the list with one index, so a step out of order would hold up those
    // behind it. The sort has to be stable to keep controllers before the note-on at 0 and to keep
    // the parts of an RPN or NRPN in sequence.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    Fluid fluid(path.c_str());
    // EXPECT and not ASSERT, which can only be used in functions returning void. On failure the
    // pair is returned with empty renders.
    EXPECT_TRUE(fluid.ok());
    const InstrumentProgramPtr preset = loadProgram(path.c_str(), 0, program);
    EXPECT_TRUE(preset);
    Pair p;
    if (!preset || !fluid.ok())
        return p;
    p.theirs = fluid.render(0, program, samples, steps);
    p.ours = renderOurs(preset, samples, steps);
    return p;
}

// The pitch in cents relative to 480 Hz of every period from rising zero
// crossings of the left (or right) output in [from, to).
std::vector<double> periodCents(const Stereo& s, size_t from, size_t to)
{
    // The louder side is read, so a note panned hard to one side still gives its pitch.
    const std::vector<float>& x = rms(s.left, from, to) > rms(s.right, from, to) ? s.left : s.right;
    std::vector<double> crossings;
    // The crossing is placed between samples by a straight line: -0.2 followed by 0.6 puts it a
    // quarter of the way on. Without this a period of 100 samples could only be read in steps of
    // about 17 cents.
    for (size_t i = from + 1; i < to && i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    std::vector<double> cents;
    // Each value needs two crossings, so fewer than two leave the result empty.
    for (size_t i = 1; i < crossings.size(); ++i)
        cents.push_back(1200.0 * std::log2(rate / (crossings[i] - crossings[i - 1]) / 480.0));
    return cents;
}

// Half the distance from the lowest to the highest period: a pitch moving between -48 and +50
// cents has a depth of 49. The window must cover at least one whole vibrato cycle for both
// extremes to be in it.
double depthCents(const Stereo& s, size_t from, size_t to)
{
    const std::vector<double> c = periodCents(s, from, to);
    if (c.empty())
        return 0.0;
    return (*std::max_element(c.begin(), c.end()) - *std::min_element(c.begin(), c.end())) / 2.0;
}

// With no period to measure it returns 0, the same figure as a note at exactly 480 Hz.
double meanCents(const Stereo& s, size_t from, size_t to)
{
    const std::vector<double> c = periodCents(s, from, to);
    double sum = 0.0;
    for (double v : c)
        sum += v;
    return c.empty() ? 0.0 : sum / static_cast<double>(c.size());
}

// A silent side gives -600 dB and not minus infinity, because toDb limits the ratio to 1e-30.
double sideDb(const std::vector<float>& x, size_t from, size_t to)
{
    return toDb(rms(x, from, to));
}
} // namespace

// Levels of each output after the messages, within 0.5 dB of FluidSynth's.
TEST(SoundFontRules, LevelsFollowThePanLawQAttenuationModulatorsAndNrpnsAsFluidSynth)
{
    fixtures::TempDir dir;
    struct Case
    {
        const char* what;
        Bank bank;
        int key, velocity;
        std::vector<Message> messages;
    };
    const std::vector<Message> none;
    // A modulator is written as source, destination generator, amount, amount source and
    // transform. In the source word the low seven bits are the index, bit 7 marks a MIDI
    // controller, bit 8 reverses the direction, bit 9 makes it bipolar and the bits from 10 up
    // choose the curve. So 0x00CA is CC 74, and 0x0695 is CC 21, bipolar and concave. Amounts for
    // attenuation and Q are in tenths of a decibel.
    const Case cases[] = {
        {"centre pan", {{}, {}, {}, false}, 60, 127, none},
        {"pan -250", {{F::gen(pan, -250)}, {}, {}, false}, 60, 127, none},
        {"pan +400", {{F::gen(pan, 400)}, {}, {}, false}, 60, 127, none},
        {"pan hard right", {{F::gen(pan, 500)}, {}, {}, false}, 60, 127, none},
        {"stereo pair", {{}, {}, {}, true}, 60, 127, none},
        {"stereo pair, CC 10 at 32", {{}, {}, {}, true}, 60, 127, {{0, 0xB0, 10, 32}}},
        {"stereo pair, CC 10 at 127", {{}, {}, {}, true}, 60, 127, {{0, 0xB0, 10, 127}}},
        {"mono, CC 10 at 100", {{}, {}, {}, false}, 60, 127, {{0, 0xB0, 10, 100}}},
        {"held note, CC 10 moved", {{}, {}, {}, false}, 60, 127, {{2400, 0xB0, 10, 20}}},
        {"Q 6 dB", {{F::gen(filterQ, 60)}, {}, {}, false}, 60, 127, none},
        {"Q 12 dB", {{F::gen(filterQ, 120)}, {}, {}, false}, 60, 127, none},
        {"Q 24 dB", {{F::gen(filterQ, 240)}, {}, {}, false}, 60, 127, none},
        {"attenuation 30 dB", {{F::gen(attenuation, 300)}, {}, {}, false}, 60, 127, none},
        {"velocity 64", {{}, {}, {}, false}, 60, 64, none},
        {"velocity 20", {{}, {}, {}, false}, 60, 20, none},
        {"velocity curve replaced", {{}, {{0x0502, 48, 480, 0, 0}}, {}, false}, 60, 40, none},
        {"preset adds to the velocity curve", {{}, {}, {{0x0502, 48, 480, 0, 0}}, false}, 60, 90, none},
        {"velocity linear", {{}, {{0x0002, 48, 300, 0, 0}}, {}, false}, 60, 64, none},
        {"velocity convex", {{}, {{0x0802, 48, 300, 0, 0}}, {}, false}, 60, 90, none},
        {"velocity switch", {{}, {{0x0C02, 48, 300, 0, 0}}, {}, false}, 60, 70, none},
        {"velocity bipolar under attenuation",
         {{F::gen(attenuation, 500)}, {{0x0202, 48, 150, 0, 0}}, {}, false},
         60,
         30,
         none},
        {"key, negative", {{}, {{0x0103, 48, 400, 0, 0}}, {}, false}, 72, 127, none},
        {"CC 74", {{}, {{0x00CA, 48, 300, 0, 0}}, {}, false}, 60, 127, {{0, 0xB0, 74, 100}}},
        {"CC 74 on a held note",
         {{}, {{0x00CA, 48, 300, 0, 0}}, {}, false},
         60,
         127,
         {{2400, 0xB0, 74, 100}}},
        {"CC 21 concave bipolar",
         {{F::gen(attenuation, 500)}, {{0x0695, 48, 150, 0, 0}}, {}, false},
         60,
         127,
         {{0, 0xB0, 21, 100}}},
        {"channel pressure on a held note",
         {{}, {{0x000D, 48, 300, 0, 0}}, {}, false},
         60,
         127,
         {{2400, 0xD0, 90, 0}}},
        {"poly pressure", {{}, {{0x000A, 48, 300, 0, 0}}, {}, false}, 60, 127, {{2400, 0xA0, 60, 80}}},
        {"pitch wheel", {{}, {{0x000E, 48, 300, 0, 0}}, {}, false}, 60, 127, {{0, 0xE0, 0, 32}}},
        {"amount source CC 1", {{}, {{0x0002, 48, 300, 0x0081, 0}}, {}, false}, 60, 64, {{0, 0xB0, 1, 64}}},
        {"pan from a modulator", {{}, {{0x0003, 17, 400, 0, 0}}, {}, false}, 60, 127, none},
        {"Q from velocity", {{}, {{0x0002, 9, 200, 0, 0}}, {}, false}, 60, 100, none},
        {"NRPN attenuation on a held note",
         {{}, {}, {}, false},
         60,
         127,
         {{2400, 0xB0, 99, 120}, {2400, 0xB0, 98, 48}, {2400, 0xB0, 38, 0}, {2400, 0xB0, 6, 65}}},
        {"NRPN pan", {{}, {}, {}, false}, 60, 127, {{0, 0xB0, 99, 120}, {0, 0xB0, 98, 17}, {0, 0xB0, 6, 66}}},
        {"velocity generator", {{F::gen(47, 30)}, {}, {}, false}, 60, 127, none},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        // The running index gives each case a file of its own in the shared directory.
        const std::string path = writeBank(dir, c.bank, "rule" + std::to_string(index++) + ".sf2");
        // The note is held for all 300 ms and only the second half is measured, well after the
        // messages sent at 2400. Those 7200 samples are 72 whole periods of the sine, so the level
        // doesn't depend on its phase.
        const Pair p = renderBoth(path, c.key, c.velocity, 14400, 14400, c.messages);
        for (int side = 0; side < 2; ++side)
        {
            const std::vector<float>& a = side == 0 ? p.ours.left : p.ours.right;
            const std::vector<float>& b = side == 0 ? p.theirs.left : p.theirs.right;
            const double theirs = sideDb(b, 7200, 14400), ours = sideDb(a, 7200, 14400);
            // On a side that is silent in FluidSynth a difference in decibels means nothing, so
            // this engine only has to be nearly silent there too. The hard right pan takes this
            // branch for its left output.
            if (theirs < -70.0)
                EXPECT_LT(ours, -60.0) << c.what << (side == 0 ? " left" : " right");
            else
                EXPECT_NEAR(ours, theirs, 0.5) << c.what << (side == 0 ? " left" : " right");
            // Prints the levels of each case when the variable is set in the environment, whatever
            // its value.
            if (getenv("ORVANEL_PRINT_RULES"))
                std::printf("%-40s %s ours %7.2f FluidSynth %7.2f dB\n", c.what, side == 0 ? "L" : "R", ours,
                            theirs);
        }
    }
}

// Vibrato of a held note moved by CC 1 and channel pressure (the default
// modulators, 50 cents at full), the pitch wheel, RPN and NRPN tuning, and
// portamento from CC 84: the depth within 10 %, the pitch within 3 cents,
// the glide's half-way time within 10 %.
TEST(SoundFontRules, PitchFollowsTheDefaultModulatorsTuningAndPortamentoAsFluidSynth)
{
    fixtures::TempDir dir;
    const std::string path = writeBank(dir, {{}, {}, {}, false}, "pitch.sf2");
    struct Depth
    {
        const char* what;
        std::vector<Message> messages;
    };
    const Depth depths[] = {
        {"CC 1 at 127 on a held note", {{4800, 0xB0, 1, 127}}},
        {"CC 1 at 90", {{0, 0xB0, 1, 90}}},
        {"channel pressure on a held note", {{4800, 0xD0, 127, 0}}},
    };
    for (const Depth& d : depths)
    {
        const Pair p = renderBoth(path, 60, 127, 72000, 72000, d.messages);
        // Measuring starts at 0.5 s, after the controllers at 4800 have acted, and spans a full
        // second of vibrato.
        const double theirs = depthCents(p.theirs, 24000, 72000), ours = depthCents(p.ours, 24000, 72000);
        // Without this floor two renders with no vibrato at all would agree and pass.
        EXPECT_GT(theirs, 20.0) << d.what;
        EXPECT_NEAR(ours, theirs, 0.1 * theirs) << d.what;
        std::printf("%-34s vibrato ours %5.1f FluidSynth %5.1f cents\n", d.what, ours, theirs);
    }
    struct Tuning
    {
        const char* what;
        std::vector<Message> messages;
    };
    // Data entry sends the low part (CC 38) before the high part (CC 6), and the 14-bit value is
    // centred on 8192. NRPN +2 is 64 * 128 + 2 = 8194, and -30 is 63 * 128 + 98 = 8162. RPN fine
    // tuning with 96 and 0 is 12288, half of the upward 100 cents, while RPN coarse tuning counts
    // CC 6 from 64, so 61 is -3 semitones.
    const Tuning tunings[] = {
        {"pitch wheel up", {{0, 0xE0, 0, 96}}},
        {"RPN coarse tuning -3", {{0, 0xB0, 101, 0}, {0, 0xB0, 100, 2}, {0, 0xB0, 6, 61}}},
        {"RPN fine tuning +50 on a held note",
         {{2400, 0xB0, 101, 0}, {2400, 0xB0, 100, 1}, {2400, 0xB0, 38, 0}, {2400, 0xB0, 6, 96}}},
        {"NRPN coarse tune +2", {{0, 0xB0, 99, 120}, {0, 0xB0, 98, 51}, {0, 0xB0, 38, 2}, {0, 0xB0, 6, 64}}},
        {"NRPN fine tune -30", {{0, 0xB0, 99, 120}, {0, 0xB0, 98, 52}, {0, 0xB0, 38, 98}, {0, 0xB0, 6, 63}}},
    };
    for (const Tuning& t : tunings)
    {
        const Pair p = renderBoth(path, 60, 127, 14400, 14400, t.messages);
        EXPECT_NEAR(meanCents(p.ours, 7200, 14400), meanCents(p.theirs, 7200, 14400), 3.0) << t.what;
    }
    // A keynum generator plays the region as that key.
    {
        const std::string forced = writeBank(dir, {{F::gen(46, 67)}, {}, {}, false}, "keynum.sf2");
        const Pair k = renderBoth(forced, 60, 127, 14400, 14400, {});
        EXPECT_NEAR(meanCents(k.ours, 7200, 14400), meanCents(k.theirs, 7200, 14400), 3.0) << "keynum";
        // Key 67 is seven semitones above the key played, hence 700 cents. The fixed figure shows
        // that the generator acted, which agreement between the engines alone would not.
        EXPECT_NEAR(meanCents(k.ours, 7200, 14400), 700.0, 3.0) << "keynum";
    }
    // Portamento: 200 ms (CC 5 and CC 37 as milliseconds) from key 48.
    const Pair p = renderBoth(path, 60, 127, 24000, 24000,
                              {{0, 0xB0, 5, 1}, {0, 0xB0, 37, 72}, {0, 0xB0, 65, 127}, {0, 0xB0, 84, 48}});
    // Finds when the glide passes -600 cents, the middle between key 48 at -1200 and key 60 at 0.
    auto halfway = [](const Stereo& s)
    {
        const std::vector<double> c = periodCents(s, 0, 24000);
        double t = 0.0;
        for (size_t i = 0; i < c.size(); ++i)
        {
            // Periods are turned back into seconds and added up, so time runs from the first
            // rising crossing. At -1200 cents a period is 200 samples, on arrival 100.
            t += rate / (480.0 * std::exp2(c[i] / 1200.0));
            if (c[i] > -600.0)
                return t / rate;
        }
        // A glide that never gets half-way returns a full second, far outside the limits below.
        return 1.0;
    };
    const double theirs = halfway(p.theirs), ours = halfway(p.ours);
    std::printf("portamento half-way ours %.3f s FluidSynth %.3f s\n", ours, theirs);
    // The 200 ms come from 1 * 128 + 72, and a glide even in cents is half-way after 100 ms.
    // FluidSynth is held to this first, so that the comparison after it has a sound reference.
    EXPECT_NEAR(theirs, 0.1, 0.02);
    EXPECT_NEAR(ours, theirs, 0.1 * theirs);
    EXPECT_NEAR(meanCents(p.ours, 14400, 24000), 0.0, 3.0) << "arrived";
}

TEST(SoundFontRules, ReleaseTimesMatchFluidSynths)
{
    fixtures::TempDir dir;
    // Timecents are powers of two of a second: -2400 is 0.25 s, -1200 is 0.5 s, 0 is 1 s and 1200
    // is 2 s.
    for (int timecents : {-2400, -1200, 0, 1200})
    {
        const std::string path = writeBank(dir, {{F::gen(releaseVolEnv, timecents)}, {}, {}, false},
                                           "r" + std::to_string(timecents) + ".sf2");
        // Three seconds are rendered after the note-off, longer than the longest release tried, so
        // that the 20 dB fall lies within the render.
        const Pair p = renderBoth(path, 60, 127, 24000 + 48000 * 3, 24000, {});
        const double theirs = releaseFallSeconds(p.theirs, 24000), ours = releaseFallSeconds(p.ours, 24000);
        EXPECT_NEAR(ours, theirs, 0.1 * theirs) << timecents << " timecents";
        std::printf("release %d tc: ours %.3f s FluidSynth %.3f s\n", timecents, ours, theirs);
    }
}

// A real bank: the vibrato CC 1 and channel pressure give a held note of
// TimGM6mb's church organ, with its own modulators beside the defaults.
TEST(SoundFontRules, ARealBanksHeldNoteTakesTheVibratoOfCc1AndPressureAsFluidSynth)
{
    const std::string path = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (access(path.c_str(), R_OK) != 0)
        GTEST_SKIP() << path << " is not installed";
    // The swing of the pitch found by autocorrelation in 40 ms windows
    // around A4 on a sustained organ.
    auto swing = [](const Stereo& s, size_t from, size_t to)
    {
        double lowest = 1e9, highest = -1e9;
        // Each position reads 1920 samples plus a lag of up to 126, which the margin of 2400 keeps
        // inside the range.
        for (size_t at = from; at + 2400 < to; at += 480)
        {
            // Lags 95 to 125 cover about 505 down to 384 Hz, room for some 235 cents of swing
            // either side of A4.
            const int lo = 95, hi = 125;
            double best = -1.0;
            int bestLag = lo;
            std::vector<double> c(hi + 2, 0.0);
            for (int lag = lo - 1; lag <= hi + 1; ++lag)
            {
                double sum = 0.0;
                // Products of both channels are summed, and not the channels themselves, so that
                // opposite phases on the two sides can't cancel.
                for (size_t i = at; i < at + 1920; ++i)
                    sum += static_cast<double>(s.left[i]) * s.left[i + static_cast<size_t>(lag)] +
                           static_cast<double>(s.right[i]) * s.right[i + static_cast<size_t>(lag)];
                c[static_cast<size_t>(lag)] = sum;
                if (lag >= lo && lag <= hi && sum > best)
                {
                    best = sum;
                    bestLag = lag;
                }
            }
            // The extra lags at 94 and 126 were computed only to serve as neighbours here; they
            // can't be chosen as the peak.
            const double a = c[static_cast<size_t>(bestLag) - 1], b = c[static_cast<size_t>(bestLag)],
                         d = c[static_cast<size_t>(bestLag) + 1];
            const double den = a - 2 * b + d;
            const double lag = bestLag + (den != 0.0 ? 0.5 * (a - d) / den : 0.0);
            const double cents = 1200.0 * std::log2(rate / lag / 440.0);
            lowest = std::min(lowest, cents);
            highest = std::max(highest, cents);
        }
        return (highest - lowest) / 2.0;
    };
    for (const Message& m : {Message{4800, 0xB0, 1, 127}, Message{4800, 0xD0, 127, 0}})
    {
        // Program 19 at key 69 is held for two seconds, and the second half is measured, long
        // after the message at 4800.
        const Pair p = renderBoth(path, 69, 100, 96000, 96000, {m}, 19);
        const double theirs = swing(p.theirs, 48000, 96000), ours = swing(p.ours, 48000, 96000);
        std::printf("TimGM6mb %s: vibrato ours %.1f FluidSynth %.1f cents\n",
                    m.status == 0xB0 ? "CC 1" : "pressure", ours, theirs);
        EXPECT_GT(theirs, 3.0);
        // The extra cent keeps the limit usable for a shallow swing: at 5 cents it allows 1.5,
        // where 10 % alone would allow 0.5.
        EXPECT_NEAR(ours, theirs, 0.1 * theirs + 1.0);
    }
}

// Portamento with CC 65 down: a note struck while the channel's last key is
// still held glides from it (FluidSynth glides only in its mono mode or
// after CC 84); one struck alone does not.
TEST(SoundFontRules, WithPortamentoOnALegatoNoteGlidesFromTheHeldKey)
{
    fixtures::TempDir dir;
    const InstrumentProgramPtr program =
        loadProgram(writeBank(dir, {{}, {}, {}, false}, "glide.sf2").c_str(), 0, 0);
    ASSERT_TRUE(program);
    for (bool legato : {true, false})
    {
        // A new state for each pass, so the second starts without the controllers of the first.
        auto state = std::make_shared<MidiChannelState>();
        std::vector<Step> steps = {message(0, 0xB0, 5, 1, state), message(0, 0xB0, 37, 72, state),
                                   message(0, 0xB0, 65, 127, state)};
        // The FluidSynth side of these steps is empty, as only renderOurs runs them.
        steps.push_back({0, nullptr, [](InstrumentVoicePool& p) { p.noteOn(0, 48, 1.0f, 0); }});
        if (!legato)
            steps.push_back({4800, nullptr, [](InstrumentVoicePool& p) { p.noteOff(0, 48, 0); }});
        steps.push_back({9600, nullptr, [](InstrumentVoicePool& p) { p.noteOn(0, 60, 1.0f, 0); }});
        // Key 48 goes up one 64-sample block after key 60 is struck, so in the legato pass the two
        // overlap. In the other pass it was already released at 4800.
        steps.push_back({9664, nullptr, [](InstrumentVoicePool& p) { p.noteOff(0, 48, 0); }});
        const Stereo s = renderOurs(program, 9600 + 24000, steps);
        // The new note alone sounds from 9664 on: its pitch 50 ms in.
        const double early = meanCents(s, 9600 + 2400, 9600 + 3360);
        // The window covers 50 to 70 ms of a 200 ms glide. At 60 ms an even glide from -1200 has
        // covered 30 %, which puts it near -840 cents, clearly below the limit.
        if (legato)
            EXPECT_LT(early, -600.0) << "a quarter of the way from key 48";
        else
            EXPECT_NEAR(early, 0.0, 3.0);
        // Measured from 300 ms after the note-on, when the 200 ms glide is over.
        EXPECT_NEAR(meanCents(s, 9600 + 14400, 9600 + 24000), 0.0, 3.0) << "arrived";
    }
}
