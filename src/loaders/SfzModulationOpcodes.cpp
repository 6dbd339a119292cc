// The SFZ opcodes of modulation sources: SFZ v2 LFOs (lfoN_*), flex
// envelopes (egN_*), the v1 LFOs (amplfo_, pitchlfo_, fillfo_) and the v1
// filter and pitch envelopes (fileg_*, pitcheg_*), read into a region
// draft for SfzControllerOpcodes.cpp.
#include "loaders/SfzOpcodeSupport.h"

#include <algorithm>
#include <cmath>

namespace sfzsupport
{
// "lfo03_freq" with prefix "lfo": unit 3's "freq"; false for names of
// another form. LFOs and flex envelopes ("eg06_pitch") are named so.
bool unitParameter(const std::string& name, const char* prefix, int& number, std::string& parameter)
{
    // The prefix length serves twice: for the comparison and as the place where the digits must
    // start.
    const size_t length = std::char_traits<char>::length(prefix);
    // compare() cuts the range at the end of the name, so a name shorter than the prefix is just
    // unequal and cannot be read past its end.
    if (name.compare(0, length, prefix) != 0)
        return false;
    size_t at = length;
    int n = 0;
    // The bound on n stops the loop before an int can overflow. For "lfo12345_freq" it ends at n =
    // 1234 with '5' next, so the test for '_' below turns the name down.
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && n < 1000)
        n = n * 10 + (name[at++] - '0');
    // Refuses a name without digits ("lfo_freq") and one whose digits don't run up to an
    // underscore ("lfo3freq").
    if (at == length || at >= name.size() || name[at] != '_')
        return false;
    // The outputs are written only once the whole form has matched, so after false the caller's
    // variables are as they were.
    number = n;
    parameter = name.substr(at + 1);
    return true;
}

bool lfoParameter(const std::string& name, int& number, std::string& parameter)
{
    return unitParameter(name, "lfo", number, parameter);
}

bool envelopeParameter(const std::string& name, int& number, std::string& parameter)
{
    return unitParameter(name, "eg", number, parameter);
}

// The Lfo modulation target of an LFO parameter name ("freq", "pitch").
bool lfoTarget(const std::string& parameter, InstrumentControllerModulation::Target& target)
{
    using T = InstrumentControllerModulation;
    // "cutoff" and "cutoff1" name the same target. The match is exact, and a name outside the
    // table leaves target untouched.
    static const std::pair<const char*, T::Target> names[] = {
        {"freq", T::LfoFrequency},   {"delay", T::LfoDelay},        {"fade", T::LfoFade},
        {"pitch", T::LfoPitchCents}, {"volume", T::LfoVolumeDb},    {"amplitude", T::LfoAmplitudePercent},
        {"pan", T::LfoPanPercent},   {"cutoff", T::LfoCutoffCents}, {"cutoff1", T::LfoCutoffCents},
    };
    for (const auto& entry : names)
        if (parameter == entry.first)
        {
            target = entry.second;
            return true;
        }
    return false;
}

// An lfoN_ opcode without a controller: its LFO's setting.
SfzOpcodeUse readLfoOpcode(int number, const std::string& parameter, const std::string& value,
                           InstrumentRegion& r)
{
    double d = 0.0;
    // For wave and phase the lookup below is skipped and this start value stays, so both must be
    // handled before the test for LfoFrequency. Otherwise they would set the frequency.
    InstrumentControllerModulation::Target target = InstrumentControllerModulation::LfoFrequency;
    const bool wave = parameter == "wave";
    if (!wave && parameter != "phase" && !lfoTarget(parameter, target))
        return SfzOpcodeUse::NotPlayed; // lfoN_count, lfoN_offset, lfoN_eq1gain, ...
    // Units count from 1, so 0 is refused as well. These checks come before the list grows, so a
    // refused number or value adds no LFO.
    if (number < 1 || number > sfzMaxLfos || !sfzParseNumber(value, d))
        return SfzOpcodeUse::NotPlayed;
    // Grows only: with two LFOs present, lfo5_freq makes the list five long, and units 3 and 4
    // hold defaults until their own opcodes come. LFOs already read, also those in the SFZ v1
    // slots, stay in place.
    if (r.sfzLfos.size() < static_cast<size_t>(number))
        r.sfzLfos.resize(static_cast<size_t>(number));
    // Unit N lives at index N - 1. The phase set through this reference below keeps only its
    // fraction: 1.25 becomes 0.25 and -0.25 becomes 0.75.
    InstrumentSfzLfo& lfo = r.sfzLfos[static_cast<size_t>(number - 1)];
    using T = InstrumentControllerModulation;
    if (wave)
    {
        // The value becomes an enumerator by a cast, so only whole numbers from 0 to 7 may get
        // there; 2.5 is refused and not rounded.
        if (d < 0 || d > 7 || d != std::floor(d))
            return SfzOpcodeUse::NotPlayed; // noise and sample-and-hold waves
        lfo.wave = static_cast<InstrumentSfzLfo::Wave>(static_cast<int>(d));
    }
    else if (parameter == "phase")
        lfo.phase = d - std::floor(d);
    else if (target == T::LfoFrequency)
        lfo.frequency = clampTo(d, 0, 1000);
    else if (target == T::LfoDelay)
        lfo.delay = clampTo(d, 0, 100);
    else if (target == T::LfoFade)
        lfo.fade = clampTo(d, 0, 100);
    else if (target == T::LfoPitchCents)
        lfo.toPitchCents = clampTo(d, -9600, 9600);
    else if (target == T::LfoVolumeDb)
        lfo.toVolumeDb = clampTo(d, -144, 48);
    else if (target == T::LfoAmplitudePercent)
        lfo.toAmplitudePercent = clampTo(d, -100, 100);
    else if (target == T::LfoPanPercent)
        lfo.toPanPercent = clampTo(d, -100, 100);
    else
        lfo.toCutoffCents = clampTo(d, -9600, 9600);
    return use(Feature::Lfo);
}

// The egN_ counterpart of lfoTarget: on false, target keeps the caller's value.
bool envelopeTarget(const std::string& parameter, InstrumentControllerModulation::Target& target)
{
    using T = InstrumentControllerModulation;
    static const std::pair<const char*, T::Target> names[] = {
        {"pitch", T::EnvelopePitchCents},           {"volume", T::EnvelopeVolumeDb},
        {"amplitude", T::EnvelopeAmplitudePercent}, {"pan", T::EnvelopePanPercent},
        {"cutoff", T::EnvelopeCutoffCents},         {"cutoff1", T::EnvelopeCutoffCents},
    };
    for (const auto& entry : names)
        if (parameter == entry.first)
        {
            target = entry.second;
            return true;
        }
    return false;
}

// Finds flex envelope N (from 1) and creates it, with any missing ones before it, on first
// mention; null when the number is out of range. The pointer goes into the region's vector, so it
// must not be kept across a call that may grow that vector.
InstrumentFlexEnvelope* flexEnvelopeOf(InstrumentRegion& r, int number)
{
    if (number < 1 || number > sfzMaxFlexEnvelopes)
        return nullptr;
    if (r.flexEnvelopes.size() < static_cast<size_t>(number))
        r.flexEnvelopes.resize(static_cast<size_t>(number));
    return &r.flexEnvelopes[static_cast<size_t>(number - 1)];
}

// An egN_ opcode without a controller: a point, the sustain point or a depth.
SfzOpcodeUse readEnvelopeOpcode(int number, const std::string& parameter, const std::string& value,
                                InstrumentRegion& r)
{
    double d = 0.0;
    int point = 0;
    using T = InstrumentControllerModulation;
    // "sustain" skips the lookup below and leaves this start value, so it has to be tested before
    // the pitch depth, which has the same target.
    T::Target target = T::EnvelopePitchCents;
    const bool time = numbered(parameter, "time", "", point);
    // Asked only when "time" didn't match, so that a second try can't disturb the point number
    // already found.
    const bool level = !time && numbered(parameter, "level", "", point);
    if (!time && !level && parameter != "sustain" && !envelopeTarget(parameter, target))
        return SfzOpcodeUse::NotPlayed; // egN_shapeX, egN_dynamic, egN_ampeg, ...
    InstrumentFlexEnvelope* eg = flexEnvelopeOf(r, number);
    if (eg == nullptr || !sfzParseNumber(value, d) || ((time || level) && point >= sfzMaxFlexPoints))
        return SfzOpcodeUse::NotPlayed;
    // Points are numbered from 0 here, unlike envelopes. The sustain value in the next branch is a
    // point number too: it loses its fraction and is held between 0 and the last point allowed.
    if (time || level)
    {
        // The time and the level of a point may come in either order, and points may be skipped:
        // eg1_time3 on an empty envelope makes points 0 to 3, with defaults in those not yet
        // named.
        if (eg->points.size() <= static_cast<size_t>(point))
            eg->points.resize(static_cast<size_t>(point) + 1);
        if (time)
            eg->points[static_cast<size_t>(point)].time = clampTo(d, 0, 100);
        else
            eg->points[static_cast<size_t>(point)].level = clampTo(d, -1, 1);
    }
    else if (parameter == "sustain")
        eg->sustain = static_cast<int>(clampTo(d, 0, sfzMaxFlexPoints - 1));
    else if (target == T::EnvelopePitchCents)
        eg->toPitchCents = clampTo(d, -9600, 9600);
    else if (target == T::EnvelopeVolumeDb)
        eg->toVolumeDb = clampTo(d, -144, 48);
    else if (target == T::EnvelopeAmplitudePercent)
    {
        // The flag is set even for a depth of 0, so an amplitude depth that was given can be told
        // from one that never was.
        eg->toAmplitudePercent = clampTo(d, -100, 100);
        eg->shapesAmplitude = true;
    }
    else if (target == T::EnvelopePanPercent)
        eg->toPanPercent = clampTo(d, -100, 100);
    else
        eg->toCutoffCents = clampTo(d, -9600, 9600);
    return use(Feature::FlexEnvelope);
}

// fileg_* and pitcheg_* (SFZ v1): the model's modulation envelope to the
// cutoff or the pitch. Both in one region cannot play: the family that
// sets a stage first owns the stages, the other's are reported.
SfzOpcodeUse readModulationEnvelopeOpcode(const std::string& name, const std::string& value,
                                          SfzRegionDraft& draft)
{
    const bool filter = name.compare(0, 6, "fileg_") == 0;
    if (!filter && name.compare(0, 8, "pitcheg_") != 0)
        return SfzOpcodeUse::NotOurs;
    // A wrong prefix gave NotOurs, which leaves the name to other readers. From here on the name
    // belongs to this one, and a parameter it can't place is NotPlayed.
    const std::string parameter = name.substr(filter ? 6 : 8);
    InstrumentRegion& r = draft.region;
    double d = 0.0;
    if (!sfzParseNumber(value, d))
        return use(Feature::ModulationEnvelope);
    // Both depth forms are handled before the ownership check: each family has its own depth field
    // and modulator target, so they don't compete as the shared stages do.
    if (parameter == "depth")
    {
        (filter ? r.modEnvelopeToCutoffCents : r.modEnvelopeToPitchCents) = clampTo(d, -12000, 12000);
        return use(Feature::ModulationEnvelope);
    }
    if (parameter == "vel2depth" || parameter == "veltodepth")
    {
        // The depth grows by this much at full velocity.
        InstrumentModulator m;
        m.source.kind = InstrumentModulatorSource::Velocity;
        m.amount = clampTo(d, -12000, 12000);
        m.target = filter ? InstrumentModulatorTarget::ModEnvelopeToCutoffCents
                          : InstrumentModulatorTarget::ModEnvelopeToPitchCents;
        // One velocity modulator is kept for each target. If a group gives fileg_vel2depth=2400
        // and its region 1200, the inherited entry is changed to 1200; a second entry would stand
        // beside the first.
        auto& list = r.modulators;
        auto found = std::find_if(list.begin(), list.end(),
                                  [&m](const InstrumentModulator& x)
                                  { return x.target == m.target && x.source.kind == m.source.kind; });
        if (found != list.end())
            found->amount = m.amount;
        else
            list.push_back(m);
        return use(Feature::ModulationEnvelope);
    }
    InstrumentEnvelope& e = r.modEnvelope;
    // Both families point into the same modEnvelope, which is why a stage needs an owner.
    double* stage = parameter == "delay"     ? &e.delay
                    : parameter == "attack"  ? &e.attack
                    : parameter == "hold"    ? &e.hold
                    : parameter == "decay"   ? &e.decay
                    : parameter == "sustain" ? &e.sustain
                    : parameter == "release" ? &e.release
                                             : nullptr;
    if (stage == nullptr)
        return SfzOpcodeUse::NotPlayed; // fileg_start, fileg_*_onccN, ...
    // 1 stands for fileg_, 2 for pitcheg_, and 0 in the draft for no owner yet. The owner is part
    // of the draft and is inherited with it: after fileg_attack in a group, pitcheg_attack in its
    // region is refused.
    const uint8_t family = filter ? 1 : 2;
    if (draft.modEnvelopeOwner != 0 && draft.modEnvelopeOwner != family)
        return SfzOpcodeUse::NotPlayed;
    // Claimed only now, when the stage is known and the value is a number, so an opcode that sets
    // nothing can't shut out the other family. Sustain turns from percent into a fraction, 50 into
    // 0.5; the other stages are limited to 0 to 100.
    draft.modEnvelopeOwner = family;
    *stage = parameter == "sustain" ? clampTo(d, 0, 100) / 100.0 : clampTo(d, 0, 100);
    return use(Feature::ModulationEnvelope);
}

// amplfo_, pitchlfo_, fillfo_ (SFZ v1): the LFO slot, and the depth's
// target there; false for names of another form.
bool v1Lfo(const std::string& name, int& slot, InstrumentControllerModulation::Target& depth,
           std::string& parameter)
{
    using T = InstrumentControllerModulation;
    // Each v1 family has one fixed slot in the region's LFO list and one thing its depth acts on,
    // so the prefix alone settles both.
    static const struct
    {
        const char* prefix;
        int slot;
        T::Target depth;
    } kinds[] = {{"amplfo_", sfzAmpLfoSlot, T::LfoVolumeDb},
                 {"pitchlfo_", sfzPitchLfoSlot, T::LfoPitchCents},
                 {"fillfo_", sfzFilterLfoSlot, T::LfoCutoffCents}};
    for (const auto& kind : kinds)
    {
        const size_t length = std::char_traits<char>::length(kind.prefix);
        if (name.compare(0, length, kind.prefix) == 0)
        {
            slot = kind.slot;
            depth = kind.depth;
            parameter = name.substr(length);
            return true;
        }
    }
    return false;
}

// An SFZ v1 LFO opcode: sine by default (sfizz's reading), depth and
// frequency with their controller forms (depthccN, depth_onccN, freqccN).
SfzOpcodeUse readV1LfoOpcode(int slot, InstrumentControllerModulation::Target depthTarget,
                             const std::string& parameter, const std::string& value, SfzRegionDraft& draft)
{
    using T = InstrumentControllerModulation;
    InstrumentRegion& r = draft.region;
    double d = 0.0;
    int cc = 0;
    T::Target target = depthTarget;
    const bool depthCc = numbered(parameter, "depthcc", "", cc) || numbered(parameter, "depth_oncc", "", cc);
    // Skipped when a depth form has matched, so cc keeps the number found there.
    const bool freqCc =
        !depthCc && (numbered(parameter, "freqcc", "", cc) || numbered(parameter, "freq_oncc", "", cc));
    if (!depthCc && !freqCc && parameter != "depth" && parameter != "freq" && parameter != "delay" &&
        parameter != "fade")
        return SfzOpcodeUse::NotPlayed; // _depthchanaft, _wave, ...
    // Controllers 0 to 127, 130, 131, 133 and 142 to 511 pass; 128, 129, 132, 134 to 141 and
    // everything from 512 are refused. As this comes before the list grows, a refused opcode
    // creates no LFO.
    if (!sfzParseNumber(value, d) || cc >= 512 ||
        (cc >= 128 && cc < 142 && !(cc == 130 || cc == 131 || cc == 133)))
        return SfzOpcodeUse::NotPlayed;
    // Growing to a v1 slot can also create the numbered lfoN_ units below it. Only new entries
    // from sfzMaxLfos on are made sine; the numbered ones keep the model's default wave, and
    // entries already there aren't touched.
    if (r.sfzLfos.size() <= static_cast<size_t>(slot))
    {
        const size_t before = r.sfzLfos.size();
        r.sfzLfos.resize(static_cast<size_t>(slot) + 1);
        for (size_t i = before; i < r.sfzLfos.size(); ++i)
            if (i >= sfzMaxLfos)
                r.sfzLfos[i].wave = InstrumentSfzLfo::Sine;
    }
    InstrumentSfzLfo& lfo = r.sfzLfos[static_cast<size_t>(slot)];
    // A controller form goes into the draft's modulation for this target, controller and slot; the
    // LFO's own fixed depth and frequency stay as they are.
    if (depthCc || freqCc)
    {
        if (freqCc)
            target = T::LfoFrequency;
        modulationOf(draft, target, static_cast<uint16_t>(cc), static_cast<uint8_t>(slot)).depth =
            clampTo(d, -1e9, 1e9);
    }
    else if (parameter == "freq")
        lfo.frequency = clampTo(d, 0, 1000);
    else if (parameter == "delay")
        lfo.delay = clampTo(d, 0, 100);
    else if (parameter == "fade")
        lfo.fade = clampTo(d, 0, 100);
    else if (depthTarget == T::LfoVolumeDb)
        lfo.toVolumeDb = clampTo(d, -144, 48);
    else if (depthTarget == T::LfoPitchCents)
        lfo.toPitchCents = clampTo(d, -9600, 9600);
    else
        lfo.toCutoffCents = clampTo(d, -9600, 9600);
    return use(Feature::Lfo);
}
} // namespace sfzsupport
