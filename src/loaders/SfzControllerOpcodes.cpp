/*
 * Turns SFZ opcodes, given as name and value text, into settings of a region draft, and reports
 * whether each is played, not played or not handled here. readSfzControllerOpcode tries families
 * of names in turn and the first match decides, with the general controller suffix parsed last.
 * Opcodes may come in any order, so values that depend on each other wait in the draft until
 * finishSfzControllerDraft combines them. SfzCurveSet gathers curves separately, and its resolve
 * attaches them to the modulations by number once regions and curves have been read.
 */
#include "loaders/SfzControllerOpcodes.h"

#include "loaders/SfzOpcodeSupport.h"

#include <algorithm>
#include <cmath>

using namespace sfzsupport;

namespace
{

// The note's own sources the voices read (InstrumentControllerModulation).
bool knownSource(int controller) noexcept
{
    // Leaves out 128, 129, 132, 134, 138, 139 and everything from 512 up.
    return controller < 128 || controller == 130 || controller == 131 || controller == 133 ||
           (controller >= 135 && controller <= 137) || controller == 140 || controller == 141 ||
           (controller >= 142 && controller < 512);
}

// The one place that decides what is reported as played. A feature missing from the list falls to
// the default, and its opcodes report NotPlayed even where their value was stored in the draft.
bool played(Feature feature) noexcept
{
    switch (feature)
    {
    case Feature::ControllerModulation:
    case Feature::EnvelopeModulation:
    case Feature::ControllerRange:
    case Feature::VelocityCurve:
    case Feature::NoteCrossfade:
    case Feature::ControllerCrossfade:
    case Feature::NotePolyphony:
    case Feature::OffTime:
    case Feature::InitialControllers:
    case Feature::DynamicEnvelope:
    case Feature::Width:
    case Feature::WidthModulation:
    case Feature::NoteModulation:
    case Feature::AftertouchTrigger:
    case Feature::GroupPolyphony:
    case Feature::Lfo:
    case Feature::FlexEnvelope:
    case Feature::ModulationEnvelope:
    case Feature::HeaderLevels:
    case Feature::KeyTracking:
    case Feature::ProgramRange:
    case Feature::NoteRandoms:
    case Feature::BendRange:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace sfzsupport
{
SfzOpcodeUse use(Feature feature) noexcept
{
    return played(feature) ? SfzOpcodeUse::Played : SfzOpcodeUse::NotPlayed;
}

// The number n of a name prefix + n (+ suffix): "locc64" with "locc".
bool numbered(const std::string& name, const char* prefix, const char* suffix, int& n)
{
    const size_t p = std::char_traits<char>::length(prefix);
    const size_t s = std::char_traits<char>::length(suffix);
    // At least one character must remain between prefix and suffix, so "locc" alone does not match
    // the prefix "locc".
    if (name.size() <= p + s || name.compare(0, p, prefix) != 0 ||
        name.compare(name.size() - s, s, suffix) != 0)
        return false;
    int value = 0;
    for (size_t i = p; i < name.size() - s; ++i)
    {
        const char c = name[i];
        // The size test runs before the next digit is added, so value never passes 1000009 and
        // cannot overflow an int. n is written only when the whole name matches.
        if (c < '0' || c > '9' || value > 100000)
            return false;
        value = value * 10 + (c - '0');
    }
    n = value;
    return true;
}

// Finds the modulation with this target, controller and unit, or appends one.
// controllerModulations and modulationCurves are parallel lists and must grow together, because
// resolve pairs them by index; -1 means no curve was named. The returned reference lasts only
// until the next append.
InstrumentControllerModulation& modulationOf(SfzRegionDraft& draft,
                                             InstrumentControllerModulation::Target target,
                                             uint16_t controller, uint8_t lfo)
{
    auto& list = draft.region.controllerModulations;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].target == target && list[i].controller == controller && list[i].unit == lfo)
            return list[i];
    InstrumentControllerModulation made;
    made.target = target;
    made.controller = controller;
    made.unit = lfo;
    list.push_back(made);
    draft.modulationCurves.push_back(-1);
    return list.back();
}
} // namespace sfzsupport

namespace
{
// The number after the last "cc" of names such as "pan_oncc10", with the
// part before it: "pan_on" and 10.
bool controllerSuffix(const std::string& name, std::string& head, int& controller)
{
    // Only digits may follow the last "cc". For "locc64" the head is "lo", which is why the
    // branches further down compare against heads such as "lo", "on_lo" and "xfin_lo".
    const size_t at = name.rfind("cc");
    if (at == std::string::npos || at + 2 >= name.size())
        return false;
    if (!numbered(name.substr(at), "cc", "", controller))
        return false;
    head = name.substr(0, at);
    return true;
}

bool midiValue(const std::string& value, double& v)
{
    if (!sfzParseNumber(value, v))
        return false;
    // The clamp is what lets callers cast the result to uint8_t: 200 becomes 127. A fraction
    // survives here and is kept for crossfades, but the cast drops it for controller ranges.
    v = clampTo(v, 0, 127);
    return true;
}

// There is one entry for each source, direction and controller, so the low and high opcodes of a
// fade meet in it whichever comes first. The reference lasts until the next append.
InstrumentCrossfade& crossfadeOf(SfzRegionDraft& draft, InstrumentCrossfade::Source source, bool fadeIn,
                                 uint16_t controller)
{
    auto& list = draft.region.crossfades;
    for (InstrumentCrossfade& x : list)
        if (x.source == source && x.fadeIn == fadeIn && x.controller == controller)
            return x;
    InstrumentCrossfade made;
    made.source = source;
    made.fadeIn = fadeIn;
    made.controller = controller;
    // The defaults leave the level alone: a fade in over 0..0, out over 127..127.
    made.lo = made.hi = fadeIn ? 0.0 : 127.0;
    list.push_back(made);
    return list.back();
}

bool modulationTarget(const std::string& head, InstrumentControllerModulation::Target& target)
{
    using T = InstrumentControllerModulation;
    // Two spellings can share a target: volume and gain on the same controller end up in one
    // modulation, where the later depth replaces the earlier.
    if (head == "amplitude")
        target = T::AmplitudePercent;
    else if (head == "pan")
        target = T::PanPercent;
    else if (head == "width")
        target = T::WidthPercent;
    else if (head == "volume" || head == "gain")
        target = T::VolumeDb;
    else if (head == "ampeg_delay")
        target = T::AmpegDelay;
    else if (head == "ampeg_attack")
        target = T::AmpegAttack;
    else if (head == "ampeg_hold")
        target = T::AmpegHold;
    else if (head == "ampeg_decay")
        target = T::AmpegDecay;
    else if (head == "ampeg_sustain")
        target = T::AmpegSustain;
    else if (head == "ampeg_release")
        target = T::AmpegRelease;
    else if (head == "amp_veltrack")
        target = T::AmpVeltrackPercent;
    else if (head == "offset")
        target = T::OffsetFrames;
    else if (head == "cutoff")
        target = T::CutoffCents;
    else if (head == "tune" || head == "pitch")
        target = T::PitchCents;
    else
        return false;
    return true;
}
} // namespace

// Follows the controller modulation feature, since modulations are what numbered curves are
// attached to.
bool sfzCurvesPlayed() noexcept
{
    return played(Feature::ControllerModulation);
}

// The result speaks of the name, not the value: in the branches written out here a value that does
// not parse leaves the setting as it was, yet the opcode still counts as recognised.
SfzOpcodeUse readSfzControllerOpcode(const std::string& name, const std::string& value, SfzRegionDraft& draft)
{
    InstrumentRegion& r = draft.region;
    double d = 0.0;
    int n = 0;
    std::string parameter;
    // Names containing "cc" are held back here and in the envelope test below, because they set a
    // controller's influence on a parameter and are taken apart at the end of this function.
    if (lfoParameter(name, n, parameter) && parameter.find("cc") == std::string::npos)
        return readLfoOpcode(n, parameter, value, r);
    if (envelopeParameter(name, n, parameter) && parameter.find("cc") == std::string::npos)
        return readEnvelopeOpcode(n, parameter, value, r);
    InstrumentControllerModulation::Target lfoDepth;
    if (v1Lfo(name, n, lfoDepth, parameter))
        return readV1LfoOpcode(n, lfoDepth, parameter, value, draft);
    static const char* const headerLevels[] = {"global_", "master_", "group_"};
    // The level picks the slot in the draft's header arrays: global 0, master 1, group 2. So
    // master_amplitude at 50 stores 0.5 in slot 1, to be multiplied in when the draft is finished.
    for (size_t level = 0; level < 3; ++level)
    {
        const size_t length = std::char_traits<char>::length(headerLevels[level]);
        if (name.compare(0, length, headerLevels[level]) != 0)
            continue;
        const std::string what = name.substr(length);
        // No other prefix can match now, so the search stops and the name goes on to the later
        // branches.
        if (what != "volume" && what != "amplitude")
            break;
        if (sfzParseNumber(value, d))
        {
            if (what == "volume")
                draft.headerVolumeDb[level] = clampTo(d, -144, 48);
            else
                draft.headerAmplitude[level] = clampTo(d, 0, 100) / 100.0;
        }
        return use(Feature::HeaderLevels);
    }
    if (name == "amp_random" || name == "pitch_random" || name == "offset_random" || name == "fil_random" ||
        name == "cutoff_random")
    {
        if (sfzParseNumber(value, d))
        {
            // The last arm takes both fil_random and cutoff_random, so those two write the same
            // field and the later one wins.
            if (name == "amp_random")
                r.randomGainDb = clampTo(d, 0, 24);
            else if (name == "pitch_random")
                r.randomPitchCents = clampTo(d, 0, 9600);
            else if (name == "offset_random")
                r.randomOffsetFrames = clampTo(d, 0, 1e9);
            else
                r.randomCutoffCents = clampTo(d, 0, 9600);
        }
        return use(Feature::NoteRandoms);
    }
    if (name == "bend_up" || name == "bendup" || name == "bend_down" || name == "benddown")
    {
        if (sfzParseNumber(value, d))
        {
            // Either direction alone sets the flag; the other keeps the value it had. The limits
            // are signed, so an upward bend may lower the pitch.
            r.hasBendRange = true;
            (name.compare(0, 6, "bend_u") == 0 || name == "bendup" ? r.bendUpCents : r.bendDownCents) =
                clampTo(d, -9600, 9600);
        }
        return use(Feature::BendRange);
    }
    if (name == "loprog" || name == "hiprog")
    {
        if (sfzParseNumber(value, d))
            (name == "loprog" ? r.loProgram : r.hiProgram) = static_cast<int>(clampTo(d, 0, 127));
        return use(Feature::ProgramRange);
    }
    if (name == "pan_keytrack" || name == "pan_keycenter" || name == "fil_keycenter")
    {
        int note = 0;
        // Key tracking is a percentage stored as a fraction, 50 as 0.5, while both key centres
        // take a note. A note that parses below 0 is dropped and the earlier centre stays.
        if (name == "pan_keytrack" && sfzParseNumber(value, d))
            r.panKeytrack = clampTo(d, -100, 100) / 100.0;
        else if (name != "pan_keytrack" && parseSfzNote(value, note) && note >= 0)
            (name == "pan_keycenter" ? r.panKeycenter : draft.filterKeycenter) = note;
        return use(Feature::KeyTracking);
    }
    if (name.find("cc") == std::string::npos)
    {
        // Unlike the readers called above, this one is asked about any name still left, so NotOurs
        // means that the search goes on.
        const SfzOpcodeUse envelope = readModulationEnvelopeOpcode(name, value, draft);
        if (envelope != SfzOpcodeUse::NotOurs)
            return envelope;
    }
    if (name == "polyphony")
    {
        // The lower limit is 1, so a polyphony of 0 is stored as one voice.
        if (sfzParseNumber(value, d))
            r.groupPolyphony = static_cast<int>(clampTo(d, 1, 256));
        return use(Feature::GroupPolyphony);
    }
    if (name == "note_polyphony")
    {
        if (sfzParseNumber(value, d))
            r.notePolyphony = static_cast<int>(clampTo(d, 1, 256));
        return use(Feature::NotePolyphony);
    }
    if (name == "off_time")
    {
        if (sfzParseNumber(value, d))
        {
            // Giving a time also switches the region to timed release, so no separate mode opcode
            // is needed.
            r.offMode = InstrumentOffMode::Time;
            r.offTime = clampTo(d, 0, 100);
        }
        return use(Feature::OffTime);
    }
    if (name == "width")
    {
        if (sfzParseNumber(value, d))
            r.width = clampTo(d, -100, 100) / 100.0;
        return use(Feature::Width);
    }
    if (name == "ampeg_dynamic")
    {
        if (sfzParseNumber(value, d))
            r.ampegDynamic = d != 0.0;
        return use(Feature::DynamicEnvelope);
    }
    if (numbered(name, "amp_velcurve_", "", n))
    {
        // An index above 127 is dropped here, which keeps the cast to uint8_t exact and the array
        // index in finishSfzControllerDraft in range.
        if (n <= 127 && sfzParseNumber(value, d))
        {
            // One point per velocity, so that a draft stays small to copy.
            const float level = static_cast<float>(clampTo(d, 0, 1));
            auto& points = draft.velocityPoints;
            auto found = std::find_if(points.begin(), points.end(),
                                      [n](const std::pair<uint8_t, float>& p) { return p.first == n; });
            if (found != points.end())
                found->second = level;
            else
                points.emplace_back(static_cast<uint8_t>(n), level);
        }
        return use(Feature::VelocityCurve);
    }
    using S = InstrumentCrossfade;
    // One row for each key or velocity crossfade opcode: which fade it belongs to and which end of
    // it the value sets.
    struct NoteRange
    {
        const char* name;
        S::Source source;
        bool fadeIn;
        bool low;
    };
    static const NoteRange noteRanges[] = {
        {"xfin_lokey", S::Key, true, true},        {"xfin_hikey", S::Key, true, false},
        {"xfout_lokey", S::Key, false, true},      {"xfout_hikey", S::Key, false, false},
        {"xfin_lovel", S::Velocity, true, true},   {"xfin_hivel", S::Velocity, true, false},
        {"xfout_lovel", S::Velocity, false, true}, {"xfout_hivel", S::Velocity, false, false},
    };
    for (const NoteRange& range : noteRanges)
        if (name == range.name)
        {
            int note = 0;
            bool ok = false;
            if (range.source == S::Key)
            {
                // Key limits go through the note parser, velocity limits through the plain 0 to
                // 127 number.
                ok = parseSfzNote(value, note) && note >= 0;
                d = note;
            }
            else
                ok = midiValue(value, d);
            if (ok)
            {
                // Key and velocity fades have no controller; they all pass 0, so the lookup finds
                // the same entry for both ends.
                InstrumentCrossfade& x = crossfadeOf(draft, range.source, range.fadeIn, 0);
                (range.low ? x.lo : x.hi) = d;
            }
            return use(Feature::NoteCrossfade);
        }
    if (name == "xf_keycurve" || name == "xf_velcurve" || name == "xf_cccurve")
    {
        const S::Source source =
            name == "xf_keycurve" ? S::Key : (name == "xf_velcurve" ? S::Velocity : S::Controller);
        // The shape is kept for each source and copied to the fades at the end, so it also reaches
        // fades named later. Any other word leaves the shape unchanged.
        if (value == "power" || value == "gain")
            draft.crossfadePower[source] = value == "power";
        return use(source == S::Controller ? Feature::ControllerCrossfade : Feature::NoteCrossfade);
    }
    std::string head;
    int controller = 0;
    // Past this point the name ends in "cc" and a number.
    if (!controllerSuffix(name, head, controller))
        return SfzOpcodeUse::NotOurs;
    // Rejected before anything is stored. What passes is below 512 and so fits the uint16_t used
    // from here on.
    if (!knownSource(controller))
        return SfzOpcodeUse::NotPlayed;
    const uint16_t cc = static_cast<uint16_t>(controller);
    if (head == "on_lo" || head == "on_hi" || head == "start_lo" || head == "start_hi")
    {
        if (midiValue(value, d))
        {
            auto& triggers = r.controllerTriggers;
            auto found =
                std::find_if(triggers.begin(), triggers.end(),
                             [cc](const InstrumentControllerRange& x) { return x.controller == cc; });
            if (found == triggers.end())
            {
                InstrumentControllerRange made;
                made.controller = cc;
                triggers.push_back(made);
                // The append may have moved the list's storage, so the iterator is taken again.
                found = triggers.end() - 1;
            }
            (head.back() == 'o' ? found->lo : found->hi) = static_cast<uint8_t>(d);
        }
        // Only controller 130 reports a feature in the played list; a trigger on another
        // controller is kept in the draft but reports NotPlayed.
        return use(cc == 130 ? Feature::AftertouchTrigger : Feature::ControllerTrigger);
    }
    // locc64 at 10 and hicc64 at 90 fill the two ends of one range for controller 64. When only
    // one is given, the other end keeps the default of a new range.
    if (head == "lo" || head == "hi")
    {
        if (midiValue(value, d))
        {
            auto& ranges = r.controllerRanges;
            auto found =
                std::find_if(ranges.begin(), ranges.end(),
                             [cc](const InstrumentControllerRange& x) { return x.controller == cc; });
            if (found == ranges.end())
            {
                InstrumentControllerRange made;
                made.controller = cc;
                ranges.push_back(made);
                found = ranges.end() - 1;
            }
            (head == "lo" ? found->lo : found->hi) = static_cast<uint8_t>(d);
        }
        return use(Feature::ControllerRange);
    }
    if (head == "xfin_lo" || head == "xfin_hi" || head == "xfout_lo" || head == "xfout_hi")
    {
        if (midiValue(value, d))
        {
            // The head is one of four known names, so its first four letters tell a fade in from a
            // fade out and its last letter tells the low end from the high one.
            InstrumentCrossfade& x = crossfadeOf(draft, S::Controller, head.compare(0, 4, "xfin") == 0, cc);
            (head.back() == 'o' ? x.lo : x.hi) = d;
        }
        return use(Feature::ControllerCrossfade);
    }
    InstrumentControllerModulation::Target target;
    // The strict size tests ask for a parameter name in front of the ending, so a bare "_on" or
    // "_curve" does not count.
    const bool onCc = head.size() > 3 && head.compare(head.size() - 3, 3, "_on") == 0;
    const bool curveCc = head.size() > 6 && head.compare(head.size() - 6, 6, "_curve") == 0;
    const bool plainCc = !head.empty() && head.back() == '_';
    // Cuts the ending off to leave the parameter: "cutoff_on" becomes "cutoff", "pan_curve"
    // becomes "pan" and "volume_" becomes "volume". The older envelope spelling has no ending and
    // stays whole.
    const std::string base = head.substr(0, head.size() - (onCc ? 3 : (curveCc ? 6 : (plainCc ? 1 : 0))));
    // The envelope's older spelling has no separator: ampeg_releasecc64.
    const bool envelopeCc = head.compare(0, 6, "ampeg_") == 0 && !onCc && !curveCc && !plainCc;
    if (!(onCc || curveCc || plainCc || envelopeCc))
        return SfzOpcodeUse::NotOurs;
    // lfoN_freq_onccN and the like: a parameter of LFO N.
    uint8_t lfo = 0;
    int lfoNumber = 0;
    const bool ofLfo = lfoParameter(base, lfoNumber, parameter) && lfoTarget(parameter, target);
    const bool ofEnvelope =
        !ofLfo && envelopeParameter(base, lfoNumber, parameter) && envelopeTarget(parameter, target);
    if (ofLfo)
    {
        // Names count LFOs from 1 and units from 0, so LFO 3 is unit 2 and needs a list of three.
        // The list only grows, and the check on the number bounds both its size and the cast.
        if (lfoNumber < 1 || lfoNumber > sfzMaxLfos)
            return SfzOpcodeUse::NotPlayed;
        lfo = static_cast<uint8_t>(lfoNumber - 1);
        if (r.sfzLfos.size() < static_cast<size_t>(lfoNumber))
            r.sfzLfos.resize(static_cast<size_t>(lfoNumber));
    }
    else if (ofEnvelope)
    {
        InstrumentFlexEnvelope* eg = flexEnvelopeOf(r, lfoNumber);
        if (eg == nullptr)
            return SfzOpcodeUse::NotPlayed;
        // A controller acting on the amplitude is enough to mark the envelope as shaping it.
        if (target == InstrumentControllerModulation::EnvelopeAmplitudePercent)
            eg->shapesAmplitude = true;
        lfo = static_cast<uint8_t>(lfoNumber - 1);
    }
    else if (!modulationTarget(base, target))
        return SfzOpcodeUse::NotOurs;
    if (curveCc)
    {
        // The number is only noted here; the curve itself may not have been read yet, and resolve
        // looks it up later. A fraction is cut, and values outside 0 to 255 are ignored.
        if (sfzParseNumber(value, d) && d >= 0 && d < 256)
        {
            // Makes the modulation if its depth has not been given yet, so the curve and depth
            // opcodes can come in either order.
            modulationOf(draft, target, cc, lfo);
            const auto& list = r.controllerModulations;
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i].target == target && list[i].controller == cc && list[i].unit == lfo)
                    draft.modulationCurves[i] = static_cast<int>(d);
        }
    }
    else if (sfzParseNumber(value, d))
        modulationOf(draft, target, cc, lfo).depth = clampTo(d, -1e9, 1e9);
    // The order of these tests matters. LFO and envelope targets must leave before the comparisons
    // below, which would otherwise file them by their enumerator value.
    if (ofLfo)
        return use(Feature::Lfo);
    if (ofEnvelope)
        return use(Feature::FlexEnvelope);
    if (target == InstrumentControllerModulation::WidthPercent)
        return use(Feature::WidthModulation);
    // This and the next comparison rely on the order of the Target enumerators, with the
    // AmpegDelay group before AmpVeltrackPercent. Swapping the two tests would report the note
    // modulations as envelope modulations, and a new enumerator is reported according to where it
    // is inserted.
    if (target >= InstrumentControllerModulation::AmpVeltrackPercent)
        return use(Feature::NoteModulation);
    if (target >= InstrumentControllerModulation::AmpegDelay)
        return use(Feature::EnvelopeModulation);
    return use(Feature::ControllerModulation);
}

SfzOpcodeUse readSfzControlOpcode(const std::string& name, const std::string& value, SfzText& out)
{
    int n = 0;
    double d = 0.0;
    // The set_cc spelling takes 0 to 127 and is divided by 127, so 64 is stored as about 0.504.
    // The other two spellings take 0 to 1 directly.
    const bool midi = numbered(name, "set_cc", "", n);
    if (!midi && !numbered(name, "set_hdcc", "", n) && !numbered(name, "set_realcc", "", n))
        return SfzOpcodeUse::NotOurs;
    if (n >= 512 || (n >= 128 && n < 142))
        return SfzOpcodeUse::NotPlayed; // beyond sfizz's controllers, or a note's own source
    if (sfzParseNumber(value, d))
    {
        const float v = static_cast<float>(midi ? clampTo(d, 0, 127) / 127.0 : clampTo(d, 0, 1));
        auto& list = out.initialControllers;
        // Each controller keeps one initial value, and the last one given wins.
        auto found = std::find_if(list.begin(), list.end(),
                                  [n](const std::pair<uint16_t, float>& x) { return x.first == n; });
        if (found != list.end())
            found->second = v;
        else
            list.emplace_back(static_cast<uint16_t>(n), v);
    }
    return use(Feature::InitialControllers);
}

namespace
{
// Fills the points not given by straight lines between those that are.
void fillBetween(std::array<float, 128>& points, std::array<bool, 128>& given)
{
    // Entry 0 counts as given without a check, and nothing after the last given entry is filled,
    // so callers must mark both 0 and 127. With 0 at 0.0 and 4 at 1.0, entries 1 to 3 become 0.25,
    // 0.5 and 0.75.
    int last = 0;
    for (int i = 1; i < 128; ++i)
    {
        if (!given[static_cast<size_t>(i)])
            continue;
        for (int j = last + 1; j < i; ++j)
        {
            const float t = static_cast<float>(j - last) / static_cast<float>(i - last);
            points[static_cast<size_t>(j)] =
                points[static_cast<size_t>(last)] +
                t * (points[static_cast<size_t>(i)] - points[static_cast<size_t>(last)]);
        }
        last = i;
    }
}

// Samples f at 128 even steps, with x running from exactly 0 to exactly 1.
InstrumentCurvePtr curveOf(float (*f)(double))
{
    auto curve = std::make_shared<InstrumentCurve>();
    for (size_t i = 0; i < 128; ++i)
        curve->points[i] = f(static_cast<double>(i) / 127.0);
    return curve;
}
} // namespace

// Call it once for each draft, after its last opcode: header levels are added and multiplied in
// place, so a second call would apply them twice. The cutoff is shifted so that it has its written
// value at the chosen key centre. With 100 cents of tracking for each key and a centre of 72 it is
// halved here, and tracking from key 60 doubles it again at key 72.
void finishSfzControllerDraft(SfzRegionDraft& draft)
{
    InstrumentRegion& r = draft.region;
    for (size_t level = 0; level < 3; ++level)
    {
        r.gainDb += draft.headerVolumeDb[level];
        r.amplitude *= draft.headerAmplitude[level];
    }
    // The model tracks the cutoff around key 60.
    if (draft.filterKeycenter != 60 && r.cutoffKeytrackCents != 0.0)
        r.cutoffHz *= std::exp2(-r.cutoffKeytrackCents * (draft.filterKeycenter - 60) / 1200.0);
    // Sets the shape on every fade, whichever of the two opcodes came first.
    for (InstrumentCrossfade& x : draft.region.crossfades)
        x.power = draft.crossfadePower[x.source];
    // With no points the region's velocity curve is left as it was.
    if (draft.velocityPoints.empty())
        return;
    std::array<float, 128> points{};
    std::array<bool, 128> given{};
    // The ends default to 0 and 1, and a given point may replace either. A single point of 1 at
    // velocity 64 thus gives a line up to 64 and full level from there to 127.
    points[127] = 1.0f;
    given[0] = given[127] = true;
    for (const auto& point : draft.velocityPoints)
    {
        points[point.first] = point.second;
        given[point.first] = true;
    }
    fillBetween(points, given);
    auto curve = std::make_shared<InstrumentCurve>();
    curve->points = points;
    draft.region.velocityCurve = std::move(curve);
}

// The position in the list is the number a curve opcode refers to, so the order must stay. Curve
// 1, for example, runs from -1 at the bottom of the controller to 1 at the top.
SfzCurveSet::SfzCurveSet()
{
    // The predefined curves, as sfizz numbers them.
    curves = {
        curveOf([](double x) { return static_cast<float>(x); }),
        curveOf([](double x) { return static_cast<float>(2.0 * x - 1.0); }),
        curveOf([](double x) { return static_cast<float>(1.0 - x); }),
        curveOf([](double x) { return static_cast<float>(1.0 - 2.0 * x); }),
        curveOf([](double x) { return static_cast<float>(x * x); }),
        curveOf([](double x) { return static_cast<float>(std::sqrt(x)); }),
        curveOf([](double x) { return static_cast<float>(std::sqrt(1.0 - x)); }),
    };
}

// Stores the curve being read, if there is one, and starts the next. Consecutive curves therefore
// need no close between them, but the last one does.
void SfzCurveSet::open()
{
    close();
    opened = true;
    // Stays -1 until a valid curve_index is read, and close drops a curve that never got one.
    index = -1;
    points = {};
    given = {};
    points[127] = 1.0f;
    given[0] = given[127] = true;
}

bool SfzCurveSet::read(const std::string& name, const std::string& value)
{
    // With no curve open, the name is left to the caller.
    if (!opened)
        return false;
    double d = 0.0;
    int n = 0;
    if (name == "curve_index")
    {
        if (sfzParseNumber(value, d) && d >= 0 && d < 256)
            index = static_cast<int>(d);
        return true;
    }
    if (numbered(name, "v", "", n))
    {
        if (n <= 127 && sfzParseNumber(value, d))
        {
            // Values may be negative here, unlike velocity points, so that a curve can turn a
            // modulation's direction around.
            points[static_cast<size_t>(n)] = static_cast<float>(clampTo(d, -1, 1));
            given[static_cast<size_t>(n)] = true;
        }
        return true;
    }
    return false;
}

void SfzCurveSet::close()
{
    // Makes a repeated close harmless: the curve is stored once.
    if (!opened)
        return;
    opened = false;
    if (index < 0)
        return;
    fillBetween(points, given);
    auto curve = std::make_shared<InstrumentCurve>();
    curve->points = points;
    // Numbers skipped over become null entries, which resolve passes by. The index is below 256,
    // which bounds the list.
    if (curves.size() <= static_cast<size_t>(index))
        curves.resize(static_cast<size_t>(index) + 1);
    // A file may reuse a number, even a predefined one; the later curve takes the place for the
    // next resolve.
    curves[static_cast<size_t>(index)] = std::move(curve);
}

// Call it after the last curve is closed, since a curve still open is not in the list yet.
void SfzCurveSet::resolve(std::vector<SfzRegionDraft>& regions) const
{
    for (SfzRegionDraft& draft : regions)
    {
        auto& list = draft.region.controllerModulations;
        for (size_t i = 0; i < list.size() && i < draft.modulationCurves.size(); ++i)
        {
            // Both -1, no curve named, and 0 leave the modulation's curve pointer untouched.
            const int c = draft.modulationCurves[i];
            // Curve 0 is the linear default; an undefined one falls back to it.
            if (c > 0 && static_cast<size_t>(c) < curves.size() && curves[static_cast<size_t>(c)])
                list[i].curve = curves[static_cast<size_t>(c)];
        }
    }
}
