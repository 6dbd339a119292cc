// A preset turned into regions: the preset and instrument zones' generators
// and modulators, layered over the defaults, become each region's settings.
#include "loaders/SoundFontBank.h"
#include "loaders/SoundFontSamples.h"

#include <algorithm>
#include <cmath>

namespace
{

// Generator numbers of the format.
enum Gen : int
{
    StartOffset = 0,
    EndOffset = 1,
    LoopStartOffset = 2,
    LoopEndOffset = 3,
    StartCoarseOffset = 4,
    ModLfoToPitch = 5,
    VibLfoToPitch = 6,
    ModEnvToPitch = 7,
    FilterFc = 8,
    FilterQ = 9,
    ModLfoToFilterFc = 10,
    ModEnvToFilterFc = 11,
    EndCoarseOffset = 12,
    ModLfoToVolume = 13,
    ChorusSend = 15,
    ReverbSend = 16,
    Pan = 17,
    DelayModLfo = 21,
    FreqModLfo = 22,
    DelayVibLfo = 23,
    FreqVibLfo = 24,
    DelayModEnv = 25,
    AttackModEnv = 26,
    HoldModEnv = 27,
    DecayModEnv = 28,
    SustainModEnv = 29,
    ReleaseModEnv = 30,
    KeyToModEnvHold = 31,
    KeyToModEnvDecay = 32,
    DelayVolEnv = 33,
    AttackVolEnv = 34,
    HoldVolEnv = 35,
    DecayVolEnv = 36,
    SustainVolEnv = 37,
    ReleaseVolEnv = 38,
    KeyToVolEnvHold = 39,
    KeyToVolEnvDecay = 40,
    InstrumentGen = 41,
    KeyRange = 43,
    VelRange = 44,
    LoopStartCoarseOffset = 45,
    Keynum = 46,
    Velocity = 47,
    Attenuation = 48,
    LoopEndCoarseOffset = 50,
    CoarseTune = 51,
    FineTune = 52,
    SampleId = 53,
    SampleModes = 54,
    ScaleTuning = 56,
    ExclusiveClass = 57,
    RootKey = 58,
    // One past the highest generator number a GeneratorSet stores. Numbers below it that have no
    // name here are stored as well, but makeRegion never asks for them.
    GenCount = 61
};

// The generator amounts of one level, preset or instrument. Copying a set and applying a zone to
// the copy is how a local zone is layered over its global zone. Left as constructed, it is
// neutral: zero offsets and full key and velocity ranges.
struct GeneratorSet
{
    int32_t value[GenCount] = {};
    bool set[GenCount] = {};
    int loKey = 0, hiKey = 127, loVel = 0, hiVel = 127;

    // A later generator overwrites an earlier one of the same number, so the global zone has to be
    // applied before the local one. Amounts other than ranges are signed 16-bit: 0xFF38 is stored
    // as -200.
    void apply(const SoundFontBank::Generator& g)
    {
        // The number comes straight from the bank and indexes the arrays below, so larger ones are
        // dropped.
        if (g.oper >= GenCount)
            return;
        // A range packs its low bound in the low byte and its high bound in the high byte: 0x7F3C
        // means 60 to 127. It replaces the global zone's range instead of narrowing it.
        if (g.oper == KeyRange)
        {
            loKey = g.amount & 0xFF;
            hiKey = g.amount >> 8;
        }
        else if (g.oper == VelRange)
        {
            loVel = g.amount & 0xFF;
            hiVel = g.amount >> 8;
        }
        else
            value[g.oper] = static_cast<int16_t>(g.amount);
        set[g.oper] = true;
    }
};

// The zone's range is half open, and its bounds must lie within gens because they are not checked
// here.
void applyZone(const std::vector<SoundFontBank::Generator>& gens, const SoundFontBank::Zone& zone,
               GeneratorSet& set)
{
    for (uint32_t i = zone.firstGenerator; i < zone.endGenerator; ++i)
        set.apply(gens[i]);
}

// The generator that names what a zone plays (instrument or sample), or -1.
int zoneTarget(const std::vector<SoundFontBank::Generator>& gens, const SoundFontBank::Zone& zone, int oper)
{
    for (uint32_t i = zone.firstGenerator; i < zone.endGenerator; ++i)
        if (gens[i].oper == oper)
            return gens[i].amount;
    // Amounts are unsigned 16-bit, so -1 cannot be confused with a real index.
    return -1;
}

// 1200 timecents double the time: 0 is 1 s, 1200 is 2 s and -1200 is 0.5 s.
double timecentsToSeconds(double timecents)
{
    // The format's "no time" value gives exactly zero, where the formula would leave about 1 ms.
    if (timecents <= -12000.0)
        return 0.0;
    // The cap at 8000, about 102 s, bounds the sum of an instrument's and a preset's amounts.
    return std::pow(2.0, std::min(timecents, 8000.0) / 1200.0);
}

// Cents above 8.176 Hz, the pitch of MIDI key 0: 6900 gives 440 Hz and 13500 about 19.9 kHz.
double absoluteCentsToHz(double cents)
{
    return 8.176 * std::pow(2.0, cents / 1200.0);
}

// For instrument-level sets alone. Preset amounts are added to these, so giving a preset set the
// same defaults would count them twice, for example 27000 cents of cutoff instead of 13500.
// Generators not listed here start at 0.
void setDefaults(GeneratorSet& s)
{
    for (int g : {DelayModLfo, DelayVibLfo, DelayModEnv, AttackModEnv, HoldModEnv, DecayModEnv, ReleaseModEnv,
                  DelayVolEnv, AttackVolEnv, HoldVolEnv, DecayVolEnv, ReleaseVolEnv})
        s.value[g] = -12000;
    s.value[FilterFc] = 13500;
    s.value[ScaleTuning] = 100;
    // For these three, -1 means not given; makeRegion takes over values from 0 to 127 and falls
    // back otherwise.
    s.value[Keynum] = -1;
    s.value[Velocity] = -1;
    s.value[RootKey] = -1;
}

// Tells whether a preset zone's amount is added to the instrument's. For the generators refused
// here, makeRegion uses the instrument's value alone, except that the key and velocity ranges of
// both levels are intersected.
bool presetMayAdd(int g)
{
    switch (g)
    {
    case StartOffset:
    case EndOffset:
    case LoopStartOffset:
    case LoopEndOffset:
    case StartCoarseOffset:
    case EndCoarseOffset:
    case LoopStartCoarseOffset:
    case LoopEndCoarseOffset:
    case Keynum:
    case Velocity:
    case SampleModes:
    case ExclusiveClass:
    case RootKey:
    case InstrumentGen:
    case SampleId:
    case KeyRange:
    case VelRange:
        return false;
    default:
        return true;
    }
}

// Keeps one entry per name, since the same name can come up for many modulators and regions of a
// preset.
void addUnsupported(InstrumentDescription& out, const char* name)
{
    if (std::find(out.unsupportedOpcodes.begin(), out.unsupportedOpcodes.end(), name) ==
        out.unsupportedOpcodes.end())
        out.unsupportedOpcodes.push_back(name);
}

using ModulatorList = std::vector<SoundFontBank::Modulator>;

// The amount is left out of the comparison on purpose of replacement: a modulator that differs in
// amount alone takes the place of the earlier one instead of adding to it.
bool sameModulator(const SoundFontBank::Modulator& a, const SoundFontBank::Modulator& b)
{
    return a.source == b.source && a.destination == b.destination && a.amountSource == b.amountSource &&
           a.transform == b.transform;
}

// A zone's modulators replace identical ones already in the list (from the
// global zone or the defaults), the others join it.
void applyModulators(const ModulatorList& all, const SoundFontBank::Zone& zone, ModulatorList& list)
{
    // Each modulator is compared with the whole list, so the limit of 256 also bounds that work.
    // Once the list is full the zone's remaining modulators are ignored, replacements included.
    for (uint32_t i = zone.firstModulator; i < zone.endModulator && list.size() < 256; ++i)
    {
        bool replaced = false;
        // Modulators added from this same zone are searched too, so of two identical ones in a
        // zone the later wins.
        for (SoundFontBank::Modulator& m : list)
            if (sameModulator(m, all[i]))
            {
                m = all[i];
                replaced = true;
            }
        if (!replaced)
            list.push_back(all[i]);
    }
}

// The format's default modulators (section 8.4). Those of the channel's
// volume, expression, pan, bend and effect sends are the channel's own
// business (the track applies them to every voice); the others become the
// voice's modulators.
const SoundFontBank::Modulator velocityToAttenuation{0x0502, 48, 960, 0, 0};
// The fields are source, destination, amount, amount source and transform. Source 0x0102 reads as
// index 2 (velocity) with the negative bit and a linear curve; amount source 0x0D02 is velocity
// again, negative, with curve type 3. It stays in the default list so that a bank can replace it
// with another amount.
const SoundFontBank::Modulator velocityToCutoff{0x0102, 8, -2400, 0x0D02, 0};
const SoundFontBank::Modulator pressureToVibrato{0x000D, 6, 50, 0, 0};
const SoundFontBank::Modulator wheelToVibrato{0x0081, 6, 50, 0, 0};
// Used twice: defaultModulators puts these in the list so that a bank can replace them, and
// convertModulators subtracts their amounts again. A bank that sets the pan row to 300 instead of
// 500 leaves -200 for the voice, which corrects what the channel already applies.
const SoundFontBank::Modulator channelDefaults[] = {
    {0x0582, 48, 960, 0, 0},        // CC 7 volume
    {0x0583, 48, 960, 0, 0},        // CC 11 expression
    {0x028A, 17, 500, 0, 0},        // CC 10 pan
    {0x00DB, 16, 200, 0, 0},        // CC 91 reverb send
    {0x00DD, 15, 200, 0, 0},        // CC 93 chorus send
    {0x020E, 52, 12700, 0x0010, 0}, // pitch wheel times its range
};

// The starting list of an instrument. The defaults must be in it before any zone is applied, or a
// bank's replacement would be added beside the default.
ModulatorList defaultModulators()
{
    ModulatorList list = {velocityToAttenuation, velocityToCutoff, pressureToVibrato, wheelToVibrato};
    list.insert(list.end(), std::begin(channelDefaults), std::end(channelDefaults));
    return list;
}

// A source as the model reads it; false for those no voice can follow
// (link, unknown general controllers, controllers the format reserves).
bool convertSource(uint16_t oper, InstrumentModulatorSource& out)
{
    // Bits 0-6 hold the index, bit 7 marks a MIDI controller, bit 8 is negative, bit 9 bipolar,
    // and the bits from 10 up are the curve type. 0x020E is thus index 14, the pitch wheel,
    // bipolar and linear.
    const int index = oper & 0x7F;
    const bool controller = (oper & 0x80) != 0;
    out.negative = (oper & 0x100) != 0;
    out.bipolar = (oper & 0x200) != 0;
    const int type = oper >> 10;
    if (type > 3)
        return false;
    // The cast relies on the Curve enumerators having the format's numbers 0 to 3, which the check
    // above guarantees is the range of type.
    out.curve = static_cast<InstrumentModulatorSource::Curve>(type);
    if (controller)
    {
        out.kind = InstrumentModulatorSource::Controller;
        out.controller = static_cast<uint8_t>(index);
        // Refuses bank select (0, 32), data entry (6, 38), the NRPN and RPN selectors (98 to 101)
        // and the channel mode messages from 120 up. The output is already filled in at this
        // point, so a caller must drop it when the result is false.
        return index != 0 && index != 6 && index != 32 && index != 38 && (index < 98 || index > 101) &&
               index < 120;
    }
    switch (index)
    {
    // No controller is a valid answer, because most amount sources are empty; convertModulators
    // discards it when it is the first source.
    case 0:
        out.kind = InstrumentModulatorSource::None;
        return true;
    case 2:
        out.kind = InstrumentModulatorSource::Velocity;
        return true;
    case 3:
        out.kind = InstrumentModulatorSource::Key;
        return true;
    case 10:
        out.kind = InstrumentModulatorSource::PolyPressure;
        return true;
    case 13:
        out.kind = InstrumentModulatorSource::ChannelPressure;
        return true;
    case 14:
        out.kind = InstrumentModulatorSource::PitchWheel;
        return true;
    case 16:
        out.kind = InstrumentModulatorSource::PitchWheelRange;
        return true;
    default:
        return false;
    }
}

void convertModulators(const ModulatorList& list, bool instrumentLevel, InstrumentRegion& region,
                       InstrumentDescription& out);

// One instrument zone under one preset zone becomes a region.
bool makeRegion(const SoundFontBank& bank, SoundFontSource& source, const GeneratorSet& inst,
                const GeneratorSet& preset, const ModulatorList& modulators,
                const ModulatorList& presetModulators, InstrumentRegion& region, InstrumentDescription& out)
{
    // The region covers the overlap of both levels: instrument keys 48-127 under preset keys 0-60
    // give 48-60. The bounds are raw bytes up to 255, hence the limit of 127.
    region.loKey = std::max(inst.loKey, preset.loKey);
    region.hiKey = std::min({inst.hiKey, preset.hiKey, 127});
    region.loVelocity = std::max(inst.loVel, preset.loVel);
    region.hiVelocity = std::min({inst.hiVel, preset.hiVel, 127});
    // Tested before the sample is fetched, so zones that can never sound together cost no
    // decoding.
    if (region.loKey > region.hiKey || region.loVelocity > region.hiVelocity)
        return false;
    // The mask undoes the sign extension of GeneratorSet: index 40000 was stored as -25536 and
    // comes back as 40000.
    const int sampleIndex = inst.value[SampleId] & 0xFFFF;
    if (static_cast<size_t>(sampleIndex) >= bank.samples.size())
        return false;
    // A sample already decoded and still in use is shared instead of read again. The lookup
    // indexes bank.decodedSamples, which must be as long as bank.samples. Null means the sample
    // has no readable data here, and the zone is dropped.
    InstrumentSamplePtr sample = decodeSoundFontSample(bank, source, static_cast<size_t>(sampleIndex));
    if (!sample)
        return false;
    const SoundFontBank::SampleHeader& header = bank.samples[static_cast<size_t>(sampleIndex)];

    // The levels are summed in the generator's own units, before conversion. In timecents that
    // multiplies times: an instrument's 0 (1 s) plus a preset's 1200 gives 2 s.
    auto g = [&](int oper) -> double
    { return static_cast<double>(inst.value[oper]) + (presetMayAdd(oper) ? preset.value[oper] : 0); };

    const int64_t frames = sample->frameCount();
    const bool vorbis = (header.type & 0x10u) != 0;
    // A coarse step is 32768 points: coarse 1 with fine -100 moves the start by 32668.
    const int64_t startShift =
        static_cast<int64_t>(g(StartOffset)) + 32768 * static_cast<int64_t>(g(StartCoarseOffset));
    const int64_t endShift =
        static_cast<int64_t>(g(EndOffset)) + 32768 * static_cast<int64_t>(g(EndCoarseOffset));
    // These limits keep at least one frame playable. With 1000 frames and a shift of 1500, offset
    // becomes 999 and end 1000.
    region.offset = std::max<int64_t>(0, std::min<int64_t>(frames - 1, startShift));
    region.end = std::max<int64_t>(region.offset + 1, std::min<int64_t>(frames, frames + endShift));
    // Loop points count from the sample's first point (SF3: already relative).
    const int64_t base = vorbis ? 0 : static_cast<int64_t>(header.start);
    // Computed in signed 64 bits, so a loop point before the sample's start becomes negative and
    // is clamped to 0 below instead of wrapping. With start 5000, a header loop start of 5200
    // becomes frame 200.
    int64_t loopStart = static_cast<int64_t>(header.loopStart) - base +
                        static_cast<int64_t>(g(LoopStartOffset)) +
                        32768 * static_cast<int64_t>(g(LoopStartCoarseOffset));
    int64_t loopEnd = static_cast<int64_t>(header.loopEnd) - base + static_cast<int64_t>(g(LoopEndOffset)) +
                      32768 * static_cast<int64_t>(g(LoopEndCoarseOffset));
    loopStart = std::max<int64_t>(0, std::min<int64_t>(loopStart, frames));
    loopEnd = std::max<int64_t>(0, std::min<int64_t>(loopEnd, frames));
    const int modes = inst.value[SampleModes] & 3;
    // Modes 0 and 2 play without a loop. A loop also needs at least two frames after clamping;
    // otherwise the region keeps its default loop settings.
    if ((modes == 1 || modes == 3) && loopEnd > loopStart + 1)
    {
        region.loopMode = modes == 1 ? InstrumentLoopMode::Continuous : InstrumentLoopMode::Sustain;
        region.loopStart = static_cast<double>(loopStart);
        region.loopEnd = static_cast<double>(loopEnd);
    }

    // The fallback key was already checked by decodeSoundFontSample, which puts 60 in place of
    // anything above 127.
    region.rootKey =
        inst.value[RootKey] >= 0 && inst.value[RootKey] <= 127 ? inst.value[RootKey] : sample->fileRootKey;
    region.keytrackCents = g(ScaleTuning);
    // Semitones and cents together: coarse -2 and fine 30 give -170 cents.
    region.tuneCents = g(CoarseTune) * 100.0 + g(FineTune);
    region.pitchCorrectionCents = header.pitchCorrection;
    if (inst.value[Keynum] >= 0 && inst.value[Keynum] <= 127)
        region.forcedKey = inst.value[Keynum];
    if (inst.value[Velocity] >= 0 && inst.value[Velocity] <= 127)
        region.forcedVelocity = inst.value[Velocity];

    // The 0.4 factor is what E-mu hardware and FluidSynth apply to this
    // generator. A negative sum stays: it takes back modulators'
    // attenuation before the total is kept within 0..144 dB.
    region.gainDb = -0.4 * g(Attenuation) / 10.0;
    region.attenuationOnly = true;
    region.ampVelocityTrack = 1.0;
    // The generator runs from -500 (left) to 500 (right), so 250 becomes 0.5.
    region.pan = std::max(-1.0, std::min(1.0, g(Pan) / 500.0));

    InstrumentEnvelope& vol = region.volumeEnvelope;
    vol.timing = EnvelopeTiming::FullScale;
    vol.delay = timecentsToSeconds(g(DelayVolEnv));
    vol.attack = timecentsToSeconds(g(AttackVolEnv));
    vol.hold = timecentsToSeconds(g(HoldVolEnv));
    vol.decay = timecentsToSeconds(g(DecayVolEnv));
    // Sustain is given as attenuation in centibels and stored as an amplitude factor: 0 is full
    // level, 200 is 20 dB down, or 0.1.
    vol.sustain = std::pow(10.0, -std::max(0.0, std::min(1440.0, g(SustainVolEnv))) / 200.0);
    vol.release = timecentsToSeconds(g(ReleaseVolEnv));
    // The per-key amounts stay in timecents, unlike the times above.
    vol.holdPerKeyTimecents = g(KeyToVolEnvHold);
    vol.decayPerKeyTimecents = g(KeyToVolEnvDecay);

    InstrumentEnvelope& mod = region.modEnvelope;
    mod.timing = EnvelopeTiming::FullScale;
    mod.convexAttack = true;
    mod.delay = timecentsToSeconds(g(DelayModEnv));
    mod.attack = timecentsToSeconds(g(AttackModEnv));
    mod.hold = timecentsToSeconds(g(HoldModEnv));
    mod.decay = timecentsToSeconds(g(DecayModEnv));
    // Here sustain is a decrease in tenths of a percent, not centibels: 300 gives a level of 0.7.
    mod.sustain = 1.0 - std::max(0.0, std::min(1000.0, g(SustainModEnv))) / 1000.0;
    mod.release = timecentsToSeconds(g(ReleaseModEnv));
    mod.holdPerKeyTimecents = g(KeyToModEnvHold);
    mod.decayPerKeyTimecents = g(KeyToModEnvDecay);
    region.modEnvelopeToPitchCents = g(ModEnvToPitch);
    region.modEnvelopeToCutoffCents = g(ModEnvToFilterFc);

    // A reference, as is vibLfo below: the loop after the modulator conversion still changes the
    // frequency through it.
    InstrumentLfo& modLfo = region.lfos[0];
    modLfo.delay = timecentsToSeconds(g(DelayModLfo));
    modLfo.frequency = absoluteCentsToHz(g(FreqModLfo));
    modLfo.toPitchCents = g(ModLfoToPitch);
    modLfo.toCutoffCents = g(ModLfoToFilterFc);
    modLfo.toVolumeDb = g(ModLfoToVolume) / 10.0;
    // Without any depth of its own the LFO is stopped with frequency 0; a modulator that gives it
    // depth restores the frequency further down.
    if (modLfo.toPitchCents == 0.0 && modLfo.toCutoffCents == 0.0 && modLfo.toVolumeDb == 0.0)
        modLfo.frequency = 0.0;
    InstrumentLfo& vibLfo = region.lfos[1];
    vibLfo.delay = timecentsToSeconds(g(DelayVibLfo));
    vibLfo.frequency = g(VibLfoToPitch) != 0.0 ? absoluteCentsToHz(g(FreqVibLfo)) : 0.0;
    vibLfo.toPitchCents = g(VibLfoToPitch);

    region.filterType = InstrumentFilterType::LowPass2Pole;
    // The sum of both levels can leave the generator's range, so it is held to 1500..13500 cents,
    // about 19.4 Hz to 19.9 kHz.
    region.cutoffHz = absoluteCentsToHz(std::max(1500.0, std::min(13500.0, g(FilterFc))));
    region.resonanceDb = std::max(0.0, std::min(96.0, g(FilterQ) / 10.0));
    // Velocity reaches the volume through the velocityToAttenuation modulator in the list, so
    // tracking here as well would apply it twice.
    region.ampVelocityTrack = 0.0;
    region.velocityToCutoffCents = 0.0;
    region.modulators.clear();
    // The two lists are converted separately because the channel defaults are present in the
    // instrument's alone; subtracting them from preset modulators would take away something never
    // added.
    convertModulators(modulators, true, region, out);
    convertModulators(presetModulators, false, region, out);
    // An LFO a modulator may give depth to runs even when its own depths are 0.
    for (const InstrumentModulator& m : region.modulators)
    {
        using T = InstrumentModulatorTarget;
        // Has to follow both conversions, since the modulators of either level can give an LFO its
        // depth.
        if (m.target == T::VibLfoToPitchCents)
            vibLfo.frequency = absoluteCentsToHz(g(FreqVibLfo));
        if (m.target == T::ModLfoToPitchCents || m.target == T::ModLfoToCutoffCents ||
            m.target == T::ModLfoToVolumeDb)
            modLfo.frequency = absoluteCentsToHz(g(FreqModLfo));
    }
    region.panLaw = InstrumentPanLaw::SoundFont;
    region.filterQAttenuates = true;
    region.followsSoundFontNrpns = true;

    const int exclusive = inst.value[ExclusiveClass];
    // Class 0 means none. The class is both the region's group and the group that cuts it off, so
    // regions of one class silence each other, including those from different instruments of the
    // preset.
    if (exclusive > 0)
    {
        region.group = exclusive;
        region.hasOffBy = true;
        region.offBy = exclusive;
        region.offMode = InstrumentOffMode::Fast;
    }
    region.sample = std::move(sample);
    return true;
}

// A list's first zone is global when it does not name its target.
bool isGlobalZone(const std::vector<SoundFontBank::Generator>& gens, const SoundFontBank::Zone& zone,
                  int oper)
{
    // Position is not checked here. buildSoundFontPreset applies such a zone when it comes first
    // in its list and skips it anywhere else.
    return zoneTarget(gens, zone, oper) < 0;
}
// Instrument-level modulators have replaced the defaults they are identical
// to; preset-level ones add to them.
void convertModulators(const ModulatorList& list, bool instrumentLevel, InstrumentRegion& region,
                       InstrumentDescription& out)
{
    for (const SoundFontBank::Modulator& m : list)
    {
        // A double, because subtracting a channel default can leave the 16-bit range: -32768 -
        // 12700 is -45468.
        double amount = m.amount;
        // A channel default the track applies already: only a bank's change
        // of its amount is left for the voice.
        if (instrumentLevel)
            for (const SoundFontBank::Modulator& d : channelDefaults)
                if (sameModulator(m, d))
                    amount -= d.amount;
        // The default velocity-to-cutoff modulator is left out, as FluidSynth
        // does: banks are voiced without it (its -2400 cents darken every
        // soft note of a low-pass zone by up to two octaves).
        if (instrumentLevel && sameModulator(m, velocityToCutoff) && m.amount == velocityToCutoff.amount)
            continue;
        // Drops channel defaults the bank left unchanged (500 - 500) and modulators it switched
        // off with amount 0. Coming before the source checks, it keeps the latter from being
        // reported as unsupported.
        if (amount == 0.0)
            continue;
        InstrumentModulator converted;
        if (!convertSource(m.source, converted.source) ||
            !convertSource(m.amountSource, converted.amountSource) || (m.transform != 0 && m.transform != 2))
        {
            addUnsupported(out, "modulators");
            continue;
        }
        // A modulator without a first source adds nothing.
        if (converted.source.kind == InstrumentModulatorSource::None)
            continue;
        // Transform 2 is the format's absolute value; 0 is linear.
        converted.absolute = m.transform == 2;
        double scale = 0.0;
        if (!soundFontGeneratorTarget(m.destination, converted.target, scale))
        {
            // The effect sends follow the channel's CC 91 and CC 93.
            if (m.destination != ReverbSend && m.destination != ChorusSend)
                addUnsupported(out, "modulators");
            continue;
        }
        // From here on the amount is in the target's units: 960 centibels of attenuation become
        // -96 dB of gain. The 0.4 factor makeRegion applies to the attenuation generator is not
        // applied to modulators.
        converted.amount = amount * scale;
        region.modulators.push_back(converted);
    }
}
} // namespace

// On false, target and scale are left as they were.
bool soundFontGeneratorTarget(int generator, InstrumentModulatorTarget& target, double& scale) noexcept
{
    using T = InstrumentModulatorTarget;
    struct Destination
    {
        uint16_t generator;
        T target;
        double scale;
    };
    // Coarse and fine generators share a target and differ in scale. Factors are negative where
    // the generator counts downwards and the target upwards, as with attenuation and both
    // sustains: 300 on SustainModEnv lowers the level by 0.3.
    static const Destination destinations[] = {
        {FilterFc, T::CutoffCents, 1.0},
        {FilterQ, T::ResonanceDb, 0.1},
        {Attenuation, T::GainDb, -0.1},
        {CoarseTune, T::PitchCents, 100.0},
        {FineTune, T::PitchCents, 1.0},
        {Pan, T::Pan, 1.0 / 500.0},
        {ModLfoToPitch, T::ModLfoToPitchCents, 1.0},
        {VibLfoToPitch, T::VibLfoToPitchCents, 1.0},
        {ModLfoToFilterFc, T::ModLfoToCutoffCents, 1.0},
        {ModLfoToVolume, T::ModLfoToVolumeDb, 0.1},
        {DelayModLfo, T::ModLfoDelayTimecents, 1.0},
        {FreqModLfo, T::ModLfoFrequencyCents, 1.0},
        {DelayVibLfo, T::VibLfoDelayTimecents, 1.0},
        {FreqVibLfo, T::VibLfoFrequencyCents, 1.0},
        {ModEnvToPitch, T::ModEnvelopeToPitchCents, 1.0},
        {ModEnvToFilterFc, T::ModEnvelopeToCutoffCents, 1.0},
        {DelayModEnv, T::ModDelayTimecents, 1.0},
        {AttackModEnv, T::ModAttackTimecents, 1.0},
        {HoldModEnv, T::ModHoldTimecents, 1.0},
        {DecayModEnv, T::ModDecayTimecents, 1.0},
        {SustainModEnv, T::ModSustain, -0.001},
        {ReleaseModEnv, T::ModReleaseTimecents, 1.0},
        {DelayVolEnv, T::DelayTimecents, 1.0},
        {AttackVolEnv, T::AttackTimecents, 1.0},
        {HoldVolEnv, T::HoldTimecents, 1.0},
        {DecayVolEnv, T::DecayTimecents, 1.0},
        {SustainVolEnv, T::SustainDb, -0.1},
        {ReleaseVolEnv, T::ReleaseTimecents, 1.0},
        {StartOffset, T::OffsetFrames, 1.0},
        {StartCoarseOffset, T::OffsetFrames, 32768.0},
        {EndOffset, T::EndFrames, 1.0},
        {EndCoarseOffset, T::EndFrames, 32768.0},
        {LoopStartOffset, T::LoopStartFrames, 1.0},
        {LoopStartCoarseOffset, T::LoopStartFrames, 32768.0},
        {LoopEndOffset, T::LoopEndFrames, 1.0},
        {LoopEndCoarseOffset, T::LoopEndFrames, 32768.0},
    };
    for (const Destination& d : destinations)
        if (d.generator == generator)
        {
            target = d.target;
            scale = d.scale;
            return true;
        }
    return false;
}

bool buildSoundFontPreset(const SoundFontBank& bank, SoundFontSource& source, int bankNumber, int program,
                          InstrumentDescription& out, std::string& error)
{
    const SoundFontBank::Preset* preset = nullptr;
    // When several presets have the same numbers, the first in file order is used.
    for (const SoundFontBank::Preset& candidate : bank.presets)
        if (candidate.bank == bankNumber && candidate.program == program)
        {
            preset = &candidate;
            break;
        }
    if (preset == nullptr)
    {
        error =
            "No preset " + std::to_string(bankNumber) + ":" + std::to_string(program) + " in the SoundFont.";
        return false;
    }
    // Built aside and moved into out at the end, so a failure leaves the caller's description
    // untouched.
    InstrumentDescription result;
    result.name = preset->name;
    constexpr size_t maxRegions = 1 << 16;

    const auto& pgens = bank.presetGenerators;
    const auto& igens = bank.instrumentGenerators;
    // No defaults at this level: preset generators are offsets to the instrument's values, and
    // preset modulators add to the instrument's, so both start empty.
    GeneratorSet presetGlobal;
    ModulatorList presetGlobalModulators;
    for (uint32_t pz = preset->firstZone; pz < preset->endZone; ++pz)
    {
        const SoundFontBank::Zone& pzone = bank.presetZones[pz];
        if (isGlobalZone(pgens, pzone, InstrumentGen))
        {
            if (pz == preset->firstZone)
            {
                applyZone(pgens, pzone, presetGlobal);
                applyModulators(bank.presetModulators, pzone, presetGlobalModulators);
            }
            continue;
        }
        // A copy, so that one zone's settings do not leak into the next.
        GeneratorSet presetSet = presetGlobal;
        applyZone(pgens, pzone, presetSet);
        ModulatorList presetModulators = presetGlobalModulators;
        applyModulators(bank.presetModulators, pzone, presetModulators);
        const int instrumentIndex = zoneTarget(pgens, pzone, InstrumentGen);
        // A zone naming an instrument the bank lacks is skipped; the preset's other zones can
        // still sound.
        if (instrumentIndex < 0 || static_cast<size_t>(instrumentIndex) >= bank.instruments.size())
            continue;
        const SoundFontBank::Instrument& instrument = bank.instruments[static_cast<size_t>(instrumentIndex)];
        // Started afresh for each preset zone, because the defaults and the global zone belong to
        // the instrument it names.
        GeneratorSet instrumentGlobal;
        setDefaults(instrumentGlobal);
        ModulatorList instrumentGlobalModulators = defaultModulators();
        for (uint32_t iz = instrument.firstZone; iz < instrument.endZone; ++iz)
        {
            const SoundFontBank::Zone& izone = bank.instrumentZones[iz];
            if (isGlobalZone(igens, izone, SampleId))
            {
                if (iz == instrument.firstZone)
                {
                    applyZone(igens, izone, instrumentGlobal);
                    applyModulators(bank.instrumentModulators, izone, instrumentGlobalModulators);
                }
                continue;
            }
            GeneratorSet instrumentSet = instrumentGlobal;
            applyZone(igens, izone, instrumentSet);
            ModulatorList modulators = instrumentGlobalModulators;
            applyModulators(bank.instrumentModulators, izone, modulators);
            InstrumentRegion region;
            // The limit is tested first, so once it is reached no further samples are decoded.
            if (result.regions.size() < maxRegions &&
                makeRegion(bank, source, instrumentSet, presetSet, modulators, presetModulators, region,
                           result))
                result.regions.push_back(std::move(region));
        }
    }
    // Reached when zones were skipped, their ranges never overlapped or their samples gave no
    // data.
    if (result.regions.empty())
    {
        error = "SF2 preset " + std::to_string(bankNumber) + ":" + std::to_string(program) +
                " has no zone with a playable sample.";
        return false;
    }
    // Makes the order of the names independent of the order of the zones.
    std::sort(result.unsupportedOpcodes.begin(), result.unsupportedOpcodes.end());
    out = std::move(result);
    return true;
}
