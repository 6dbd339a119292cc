// SoundFont banks read as whole instruments: preset lists, the generator
// rules of preset and instrument zones, samples (16 and 24 bit), broken
// indices; and the real General MIDI banks Debian ships.

#include "loaders/SoundFontBank.h"
#include "SampleBuffers.h"
#include "SoundFontFixture.h"
#include "loaders/InstrumentFileCache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <unistd.h>

namespace
{
using F = SoundFontFixture;

// Generator numbers used below.
enum : uint16_t
{
    // The enum's underlying type is the one F::gen and F::range take, so these names pass straight
    // in without a cast.
    startOffset = 0,
    endOffset = 1,
    loopStartOffset = 2,
    pan = 17,
    attackVolEnv = 34,
    sustainVolEnv = 37,
    releaseVolEnv = 38,
    instrument = 41,
    keyRange = 43,
    velRange = 44,
    attenuation = 48,
    coarseTune = 51,
    fineTune = 52,
    sampleId = 53,
    sampleModes = 54,
    exclusiveClass = 57,
    rootKey = 58
};

// Point i holds i * 100, so a value read back tells which point it came from: 300 is point 3. That
// holds up to point 327 (32700); a longer ramp would not fit in 16 bits.
F::Sample ramp(const char* name, int count)
{
    F::Sample s;
    s.name = name;
    for (int i = 0; i < count; ++i)
        s.points.push_back(static_cast<int16_t>(i * 100));
    return s;
}

// Takes a fixture the whole way: bytes, parsed bank, then the regions of one preset. A failure in
// either step returns false. bytes and source end with this call, while the tests go on to read
// sample points through out, so the description has to hold its sample data without them.
bool build(const F& fixture, int bank, int program, InstrumentDescription& out, std::string& error)
{
    const std::vector<uint8_t> bytes = fixture.build();
    MemorySoundFontSource source(bytes.data(), bytes.size());
    SoundFontBank parsed;
    if (!readSoundFontBank(source, parsed, error))
        return false;
    return buildSoundFontPreset(parsed, source, bank, program, out, error);
}

// Two samples, one instrument and three presets that all play instrument 0. Other tests change it
// by position, so the order matters: in instruments[0], zones[0] is global, zones[1] low and
// zones[2] high, and presets[2] is Grand with its playing zone at zones[1].
F pianoFixture()
{
    F f;
    F::Sample low = ramp("low", 200);
    // The low zone sets no rootKey, so this key reaches the region, whereas the high zone's
    // rootKey of 70 takes the place of the 72 below.
    low.key = 48;
    low.correction = -43;
    low.loopStart = 50;
    low.loopEnd = 150;
    F::Sample high = ramp("high", 300);
    high.key = 72;
    // Positions here are the numbers the sampleId generators use: 0 is low, 1 is high.
    f.samples = {low, high};
    // Global zone: attenuation and pan; local zones override pan, set ranges.
    f.instruments.push_back(
        {"piano",
         {{F::gen(attenuation, 100), F::gen(pan, -250), F::gen(releaseVolEnv, 0)},
          {F::range(keyRange, 0, 59), F::gen(sampleModes, 1), F::gen(loopStartOffset, 10),
           F::gen(startOffset, 5), F::gen(sampleId, 0)},
          {F::range(keyRange, 60, 127), F::gen(pan, 250), F::gen(rootKey, 70), F::gen(fineTune, -20),
           F::gen(endOffset, -50), F::gen(exclusiveClass, 3), F::gen(sampleId, 1)}}});
    // The preset adds tuning and attenuation, narrows the keys and velocities.
    F::Preset preset{"Grand", 0, 0, {}};
    // The first zone names no instrument, which makes it the preset's global zone: its two
    // semitones reach both regions. In the zone after it the instrument generator stands last, and
    // the broken-index test counts on that when it replaces back().
    preset.zones = {{F::gen(coarseTune, 2)},
                    {F::range(keyRange, 40, 80), F::range(velRange, 10, 100), F::gen(attenuation, 50),
                     F::gen(releaseVolEnv, -1200), F::gen(instrument, 0)}};
    // The numbers are program first, then bank: Drums is 128:0 and Organ is 0:5.
    f.presets = {
        {"Drums", 0, 128, {{F::gen(instrument, 0)}}}, {"Organ", 5, 0, {{F::gen(instrument, 0)}}}, preset};
    return f;
}
} // namespace

// The file holds Drums, Organ and Grand in that order, the exact reverse of the expected list, so
// handing back the file's own order would fail.
TEST(SoundFontBank, PresetsAreListedByBankThenProgram)
{
    const std::vector<uint8_t> bytes = pianoFixture().build();
    MemorySoundFontSource source(bytes.data(), bytes.size());
    SoundFontBank bank;
    std::string error;
    ASSERT_TRUE(readSoundFontBank(source, bank, error)) << error;
    const std::vector<InstrumentPresetInfo> list = listSoundFontPresets(bank);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Grand");
    EXPECT_EQ(list[1].name, "Organ");
    EXPECT_EQ(list[1].program, 5);
    EXPECT_EQ(list[2].name, "Drums");
    EXPECT_EQ(list[2].bank, 128);
}

// Both local zones of the instrument give one region each, in zone order: regions[0] plays the low
// sample, regions[1] the high one. The expected ranges, pan, gain, tuning and offsets follow from
// the numbers in pianoFixture().
TEST(SoundFontBank, ZonesFollowTheGeneratorRulesOfTheFormat)
{
    InstrumentDescription d;
    std::string error;
    ASSERT_TRUE(build(pianoFixture(), 0, 0, d, error)) << error;
    // Neither global zone becomes a region of its own.
    ASSERT_EQ(d.regions.size(), 2u);
    const InstrumentRegion& low = d.regions[0];
    const InstrumentRegion& high = d.regions[1];

    // Ranges intersected with the preset zone's.
    EXPECT_EQ(low.loKey, 40);
    // The low zone's 0 to 59 meets the preset's 40 to 80 in 40 to 59; the high zone's 60 to 127
    // meets it in 60 to 80.
    EXPECT_EQ(low.hiKey, 59);
    EXPECT_EQ(high.loKey, 60);
    EXPECT_EQ(high.hiKey, 80);
    EXPECT_EQ(low.loVelocity, 10);
    EXPECT_EQ(low.hiVelocity, 100);
    // Instrument values absolute (local over global), preset values added.
    EXPECT_NEAR(low.pan, -0.5, 1e-9);
    // Pan counts in tenths of a percent with 500 at one full side, so 250 / 500 gives 0.5. The low
    // zone sets none and inherits the global -250.
    EXPECT_NEAR(high.pan, 0.5, 1e-9);
    EXPECT_NEAR(low.gainDb, -0.4 * 15.0, 1e-9) << "100 + 50 cB, with the E-mu factor of 0.4";
    // The preset's coarseTune of 2 is 200 cents; the high zone's own fineTune of -20 brings that
    // region to 180.
    EXPECT_NEAR(low.tuneCents, 200.0, 1e-9);
    EXPECT_NEAR(high.tuneCents, 180.0, 1e-9);
    EXPECT_EQ(low.rootKey, 48) << "the sample's own key";
    EXPECT_EQ(high.rootKey, 70) << "overridingRootKey";
    // The sample's correction stays in a field of its own and is not mixed into tuneCents, which
    // is still 200 here.
    EXPECT_NEAR(low.pitchCorrectionCents, -43.0, 1e-9);
    // Offsets and loops in the sample's own frames.
    EXPECT_EQ(low.offset, 5);
    EXPECT_EQ(low.loopMode, InstrumentLoopMode::Continuous);
    // The sample's 50 plus the loopStartOffset of 10. The startOffset of 5 moves where playing
    // begins, not the loop.
    EXPECT_DOUBLE_EQ(low.loopStart, 60.0);
    EXPECT_DOUBLE_EQ(low.loopEnd, 150.0);
    EXPECT_EQ(high.loopMode, InstrumentLoopMode::NoLoop);
    // The sample's 300 points less 50 from the endOffset.
    EXPECT_EQ(high.end, 250);
    // Envelope: 0 timecents (one second) and the preset's -1200 make half a second.
    EXPECT_NEAR(low.volumeEnvelope.release, 0.5, 1e-9);
    // No zone sets attackVolEnv, and the attack is then exactly zero, compared without a
    // tolerance.
    EXPECT_EQ(low.volumeEnvelope.attack, 0.0);
    // Exclusive class and the default modulators.
    EXPECT_EQ(high.group, 3);
    // One exclusiveClass sets both sides: the region belongs to group 3 and is also cut off by
    // group 3. The low zone names no class and so has no offBy.
    EXPECT_TRUE(high.hasOffBy);
    EXPECT_EQ(high.offBy, 3);
    EXPECT_FALSE(low.hasOffBy);
    // The default modulators the voice works out (the channel's volume,
    // expression, pan and bend are the track's; velocity to cutoff is left
    // out, as FluidSynth does): velocity to attenuation on the concave
    // curve, channel pressure and the modulation wheel to vibrato.
    EXPECT_DOUBLE_EQ(low.ampVelocityTrack, 0.0);
    EXPECT_EQ(low.panLaw, InstrumentPanLaw::SoundFont);
    EXPECT_TRUE(low.filterQAttenuates);
    using S = InstrumentModulatorSource;
    using T = InstrumentModulatorTarget;
    // One row per default modulator, in the order the region lists them, since the loop below
    // compares by index.
    struct Expected
    {
        T target;
        double amount;
        S::Kind kind;
        S::Curve curve;
        bool negative;
        S::Kind amountKind;
    };
    // The -96 dB are 960 centibels without the 0.4 factor that the attenuation generator gets. The
    // negative direction makes soft notes the most attenuated ones.
    const Expected defaults[] = {
        {T::GainDb, -96.0, S::Velocity, S::Concave, true, S::None},
        {T::VibLfoToPitchCents, 50.0, S::ChannelPressure, S::Linear, false, S::None},
        {T::VibLfoToPitchCents, 50.0, S::Controller, S::Linear, false, S::None},
    };
    ASSERT_EQ(low.modulators.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        const InstrumentModulator& m = low.modulators[i];
        EXPECT_EQ(m.target, defaults[i].target) << i;
        EXPECT_DOUBLE_EQ(m.amount, defaults[i].amount) << i;
        EXPECT_EQ(m.source.kind, defaults[i].kind) << i;
        EXPECT_EQ(m.source.curve, defaults[i].curve) << i;
        EXPECT_EQ(m.source.negative, defaults[i].negative) << i;
        EXPECT_FALSE(m.source.bipolar) << i;
        EXPECT_EQ(m.amountSource.kind, defaults[i].amountKind) << i;
    }
    // The table says no more than that the third source is a controller; this pins it to number 1,
    // the modulation wheel.
    EXPECT_EQ(low.modulators[2].source.controller, 1);
    // Sample points as floats.
    ASSERT_EQ(low.sample->frameCount(), 200);
    // Frame 3 is still the ramp's 3 * 100: the startOffset of 5 lives in the region and does not
    // trim the sample.
    EXPECT_FLOAT_EQ(leftOf(*low.sample)[3], 300.0f / 32768.0f);
    // Kept as the bank holds them: 16-bit mono points.
    EXPECT_EQ(low.sample->data->format, SampleFormat::Int16);
    EXPECT_EQ(low.sample->data->channels, 1);
}

TEST(SoundFontBank, TwentyFourBitSamplesTakeTheirLowBytesFromSm24)
{
    F f = pianoFixture();
    // Both samples need one low byte per point, because sm24 runs in parallel with the whole
    // sample pool.
    for (F::Sample& s : f.samples)
        s.low.assign(s.points.size(), 0x80);
    InstrumentDescription d;
    std::string error;
    ASSERT_TRUE(build(f, 0, 0, d, error)) << error;
    // Point 3 becomes 300 * 256 + 128 = 76928, scaled by 2 to the power of 23.
    EXPECT_FLOAT_EQ(leftOf(*d.regions[0].sample)[3], (300.0f * 256 + 128) / 8388608.0f);
    EXPECT_EQ(d.regions[0].sample->data->format, SampleFormat::Int24);
}

// Covers a preset the bank lacks, zones whose indices lead nowhere, and bytes that are no
// SoundFont. Broken zones are dropped one by one; building fails when none is left.
TEST(SoundFontBank, AMissingPresetAndBrokenIndicesFailWithAReason)
{
    InstrumentDescription d;
    std::string error;
    EXPECT_FALSE(build(pianoFixture(), 3, 7, d, error));
    EXPECT_EQ(error, "No preset 3:7 in the SoundFont.");

    F f = pianoFixture();
    // Grand loses its one playing zone, while Organ still reaches instrument 0 through its own.
    f.presets[2].zones[1].back() = F::gen(instrument, 9);     // no such instrument
    f.instruments[0].zones[1].back() = F::gen(sampleId, 200); // no such sample
    // Sample 1 exists, so this is the zone that Organ can still play.
    f.instruments[0].zones[2].back() = F::gen(sampleId, 1);
    EXPECT_FALSE(build(f, 0, 0, d, error));
    EXPECT_EQ(error, "SF2 preset 0:0 has no zone with a playable sample.");
    InstrumentDescription organ;
    ASSERT_TRUE(build(f, 0, 5, organ, error)) << error;
    EXPECT_EQ(organ.regions.size(), 1u) << "the zone with a real sample still plays";

    const std::vector<uint8_t> notRiff = {'R', 'I', 'F', 'X', 0, 0, 0, 0};
    MemorySoundFontSource source(notRiff.data(), notRiff.size());
    SoundFontBank bank;
    EXPECT_FALSE(readSoundFontBank(source, bank, error));
    EXPECT_EQ(error, "SF2 is not a RIFF sfbk SoundFont.");
}

TEST(SoundFontBank, TheCacheReadsAFileOnceAndLetsItGoWithItsLastUser)
{
    // mkstemp writes the chosen name into this array and wants the six X at the end, so the .sf2
    // ending is added by the rename below.
    char path[] = "/tmp/orvanel-sf2-cacheXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::vector<uint8_t> bytes = pianoFixture().build();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is renamed and loaded.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string sf2 = std::string(path) + ".sf2";
    ASSERT_EQ(std::rename(path, sf2.c_str()), 0);

    // Counting from here keeps the checks independent of files that may already be live.
    const size_t before = liveInstrumentFileCount();
    InstrumentDescriptionPtr a, b, c;
    std::string error;
    ASSERT_TRUE(loadInstrumentPreset(sf2.c_str(), 0, 0, a, error)) << error;
    ASSERT_TRUE(loadInstrumentPreset(sf2.c_str(), 0, 0, b, error)) << error;
    ASSERT_TRUE(loadInstrumentPreset(sf2.c_str(), 0, 5, c, error)) << error;
    EXPECT_EQ(a.get(), b.get()) << "one description for one preset";
    EXPECT_EQ(a->regions[0].sample.get(), c->regions[0].sample.get()) << "presets share their samples";
    EXPECT_EQ(liveInstrumentFileCount(), before + 1);
    a.reset();
    b.reset();
    // c alone keeps the file live, though it was loaded for another preset than a and b.
    EXPECT_EQ(liveInstrumentFileCount(), before + 1);
    c.reset();
    EXPECT_EQ(liveInstrumentFileCount(), before);
    std::remove(sf2.c_str());
}

namespace
{
// The preset count and first name are compared exactly, so a bank with another preset list needs
// its row changed.
struct RealBank
{
    const char* path;
    size_t presets;
    const char* firstName;
};

class RealBanks : public ::testing::TestWithParam<RealBank>
{
};
} // namespace

TEST_P(RealBanks, EveryPresetIsListedAndEveryOneLoads)
{
    const RealBank& real = GetParam();
    if (access(real.path, R_OK) != 0)
        GTEST_SKIP() << real.path << " is not installed";
    std::vector<InstrumentPresetInfo> list;
    std::string error;
    ASSERT_TRUE(listInstrumentPresets(real.path, list, error)) << error;
    EXPECT_EQ(list.size(), real.presets);
    EXPECT_EQ(list.front().name, real.firstName);
    // Equal programs are let through, so two presets may share a bank and program number.
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_TRUE(list[i - 1].bank < list[i].bank ||
                    (list[i - 1].bank == list[i].bank && list[i - 1].program <= list[i].program));
    size_t regions = 0;
    for (const InstrumentPresetInfo& p : list)
    {
        InstrumentDescriptionPtr d;
        ASSERT_TRUE(loadInstrumentPreset(real.path, p.bank, p.program, d, error))
            << p.bank << ":" << p.program << " " << error;
        for (const InstrumentRegion& r : d->regions)
        {
            ASSERT_TRUE(r.sample);
            ASSERT_GT(r.sample->frameCount(), 0);
            EXPECT_LE(r.end, r.sample->frameCount());
            const std::vector<float> frames = leftOf(*r.sample);
            // One frame in 97 is looked at, which limits the work over a whole bank. A NaN fails
            // as well, since its comparison is false.
            for (size_t k = 0; k < frames.size(); k += 97)
                ASSERT_TRUE(std::fabs(frames[k]) <= 1.0f);
        }
        regions += d->regions.size();
    }
    // Holds when at least one preset has several regions, so a reader that kept one zone per
    // preset would fail.
    EXPECT_GT(regions, list.size());
}

// The sf3 bank stores its samples compressed, so its row also covers decoding them.
INSTANTIATE_TEST_SUITE_P(
    Debian, RealBanks,
    ::testing::Values(RealBank{"/usr/share/sounds/sf2/TimGM6mb.sf2", 136, "Piano 1"},
                      RealBank{"/usr/share/sounds/sf2/FluidR3_GM.sf2", 189, "Yamaha Grand Piano"},
                      RealBank{"/usr/share/sounds/sf3/MuseScore_General_Lite.sf3", 311, "Grand Piano"}));

// A bank's modulators against the defaults: identical ones at the
// instrument level replace them (a zero amount removes one), preset-level
// ones add; the channel's own defaults keep only a bank's change of amount.
TEST(SoundFontBank, BankModulatorsMergeWithTheDefaultsByTheFormatsRules)
{
    using S = InstrumentModulatorSource;
    using T = InstrumentModulatorTarget;
    struct Case
    {
        const char* what;
        // Modulators for the instrument's global zone, for both of its local zones, and for
        // Grand's playing zone.
        std::vector<F::Mod> global, local, preset;
        // The modulator expected beside (or instead of) the three defaults.
        size_t count;
        // Position in the region's list. The defaults take 0 to 2, so an added modulator is looked
        // for at 3, and a replaced one in the slot of the default it replaces.
        size_t index;
        T target;
        double amount;
        S::Kind kind;
        bool bipolar;
        bool absolute;
        // The one name expected in unsupportedOpcodes, or null when the list must be empty.
        const char* unsupported;
    };
    // A Mod reads source, destination, amount, amount source, transform, and destinations are
    // generator numbers. Amounts come out in the target's unit: 800 centibels to attenuation give
    // -80 dB. For pan 500 is 1.0, so the doubled 1000 leaves 1.0 beyond the channel's default. A
    // volume modulator of 960 equals the default and leaves nothing, while 800 at preset level is
    // added in full.
    const Case cases[] = {
        {"velocity curve changed",
         {},
         {{0x0502, 48, 800, 0, 0}},
         {},
         3,
         0,
         T::GainDb,
         -80.0,
         S::Velocity,
         false,
         false,
         nullptr},
        {"wheel to vibrato removed",
         {},
         {{0x0081, 6, 0, 0, 0}},
         {},
         2,
         1,
         T::VibLfoToPitchCents,
         50.0,
         S::ChannelPressure,
         false,
         false,
         nullptr},
        {"local zone over global",
         {{0x0081, 6, 20, 0, 0}},
         {{0x0081, 6, 30, 0, 0}},
         {},
         3,
         2,
         T::VibLfoToPitchCents,
         30.0,
         S::Controller,
         false,
         false,
         nullptr},
        {"pan doubled",
         {},
         {{0x028A, 17, 1000, 0, 0}},
         {},
         4,
         3,
         T::Pan,
         1.0,
         S::Controller,
         true,
         false,
         nullptr},
        {"volume as the default",
         {},
         {{0x0582, 48, 960, 0, 0}},
         {},
         3,
         2,
         T::VibLfoToPitchCents,
         50.0,
         S::Controller,
         false,
         false,
         nullptr},
        {"preset adds to volume",
         {},
         {},
         {{0x0582, 48, 800, 0, 0}},
         4,
         3,
         T::GainDb,
         -80.0,
         S::Controller,
         false,
         false,
         nullptr},
        {"absolute value",
         {},
         {{0x0203, 8, 1200, 0, 2}},
         {},
         4,
         3,
         T::CutoffCents,
         1200.0,
         S::Key,
         true,
         true,
         nullptr},
        {"poly pressure to pitch",
         {},
         {{0x000A, 52, 100, 0x000E, 0}},
         {},
         4,
         3,
         T::PitchCents,
         100.0,
         S::PolyPressure,
         false,
         false,
         nullptr},
        {"linked source",
         {},
         {{0x007F, 8, 100, 0, 0}},
         {},
         3,
         2,
         T::VibLfoToPitchCents,
         50.0,
         S::Controller,
         false,
         false,
         "modulators"},
    };
    for (const Case& c : cases)
    {
        F f = pianoFixture();
        // Outer index is the instrument, the next its zones: global, low, high.
        f.instrumentModulators = {{c.global, c.local, c.local}};
        // Drums and Organ come first and get none; in Grand the global zone gets none and the
        // playing zone the case's own.
        f.presetModulators = {{}, {}, {{}, c.preset}};
        InstrumentDescription d;
        std::string error;
        ASSERT_TRUE(build(f, 0, 0, d, error)) << error;
        const InstrumentRegion& r = d.regions[0];
        ASSERT_EQ(r.modulators.size(), c.count) << c.what;
        const InstrumentModulator& m = r.modulators[c.index];
        EXPECT_EQ(m.target, c.target) << c.what;
        EXPECT_DOUBLE_EQ(m.amount, c.amount) << c.what;
        EXPECT_EQ(m.source.kind, c.kind) << c.what;
        EXPECT_EQ(m.source.bipolar, c.bipolar) << c.what;
        EXPECT_EQ(m.absolute, c.absolute) << c.what;
        // Both local zones carry the linked modulator, yet the list must hold its name once.
        if (c.unsupported != nullptr)
            EXPECT_EQ(d.unsupportedOpcodes, std::vector<std::string>{c.unsupported}) << c.what;
        else
            EXPECT_TRUE(d.unsupportedOpcodes.empty()) << c.what;
    }
}

// How many modulators the Debian banks carry, all read.
TEST(SoundFontBank, RealBanksReportTheirModulators)
{
    struct Bank
    {
        const char* path;
        size_t modulators;
    };
    const Bank banks[] = {{"/usr/share/sounds/sf2/FluidR3_GM.sf2", 746},
                          {"/usr/share/sounds/sf2/TimGM6mb.sf2", 455},
                          {"/usr/share/sounds/sf3/MuseScore_General.sf3", 1754}};
    for (const Bank& b : banks)
    {
        // Moves on rather than skipping the test, so the banks that are installed still get
        // checked.
        if (access(b.path, R_OK) != 0)
            continue;
        std::string error;
        std::unique_ptr<SoundFontSource> source = openSoundFontFile(b.path, error);
        ASSERT_TRUE(source) << error;
        SoundFontBank bank;
        ASSERT_TRUE(readSoundFontBank(*source, bank, error)) << error;
        // Counts the records as parsed, before any merging with the defaults or dropping of
        // unsupported ones.
        EXPECT_EQ(bank.presetModulators.size() + bank.instrumentModulators.size(), b.modulators) << b.path;
        RecordProperty(b.path,
                       std::to_string(bank.presetModulators.size() + bank.instrumentModulators.size()));
    }
}

TEST(SoundFontBank, KeynumAndVelocityGeneratorsForceWhatTheRegionSees)
{
    F f = pianoFixture();
    // push_back puts these two behind the zone's sampleId, so the test also needs the zone to be
    // read to its end.
    f.instruments[0].zones[1].push_back(F::gen(46, 70));
    f.instruments[0].zones[1].push_back(F::gen(47, 90));
    InstrumentDescription d;
    std::string error;
    ASSERT_TRUE(build(f, 0, 0, d, error)) << error;
    EXPECT_EQ(d.regions[0].forcedKey, 70);
    EXPECT_EQ(d.regions[0].forcedVelocity, 90);
    // -1 stands for no forced key; the high zone has neither generator.
    EXPECT_EQ(d.regions[1].forcedKey, -1);
    EXPECT_TRUE(d.unsupportedOpcodes.empty());
}
