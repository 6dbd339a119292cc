/*
 * Looks up controllers and per-note sources by number and turns them, with a region's curves and
 * crossfades, into gains, pan, width, cents and frames. resetSfzControllers fills a channel's
 * table first; sfzControllersAccept then gates a region, while sfzNoteGain and sfzOffsetFrames
 * give the parts read at note-on. sfzControllerMix gives the part that moves while a voice sounds,
 * and the two sfzFollows functions tell whether working it out again can matter. The lookups go
 * through sfzSourceValue, and no state is kept between calls.
 */
#include "render/instrument/SfzControllerStage.h"

#include <cmath>

namespace
{
using T = InstrumentControllerModulation;

// Without a curve the source value passes through as it is. The depth is left to the callers,
// which scale it in the target's own unit.
double shaped(const InstrumentControllerModulation& m, const SfzControllerValues& values,
              const SfzNoteSources& note) noexcept
{
    const double x = sfzSourceValue(values, note, m.controller);
    return m.curve ? m.curve->at(x) : x;
}

// Targets a sounding voice follows (the rest is read at note-on).
bool followed(T::Target target) noexcept
{
    // The comparison leans on the order of the enumerators: a target declared before VolumeDb
    // counts as followed, so one added there also needs a case in sfzControllerMix.
    return target <= T::VolumeDb || target == T::CutoffCents || target == T::PitchCents;
}
} // namespace

float sfzSourceValue(const SfzControllerValues& values, const SfzNoteSources& note, int cc) noexcept
{
    // Numbers 128..141 go to the switch instead of the table, so what is stored in those slots is
    // not read. A number without a source, such as 132 or 512, gives 0.
    if ((cc >= 0 && cc < 128) || (cc >= 142 && cc < 512))
        return values[static_cast<size_t>(cc)];
    switch (cc)
    {
    case 130:
        return note.polyPressure;
    case 131:
        return note.velocity;
    case 133:
        return note.key;
    case 135:
        return note.random;
    case 136:
        // Stretches the same random draw from 0..1 to -1..1: 0.25 becomes -0.5.
        return 2.0f * note.random - 1.0f;
    case 137:
        return note.alternate;
    case 140:
        return note.keyDelta;
    case 141:
        return note.keyDelta < 0.0f ? -note.keyDelta : note.keyDelta;
    default:
        return 0.0f;
    }
}

void resetSfzControllers(SfzControllerValues& values, const InstrumentDescription& description) noexcept
{
    // The order matters: zeros, then the defaults, then the instrument's own values, which may
    // replace a default. Of two entries for one controller the later one stays.
    values.fill(0.0f);
    values[7] = 100.0f / 127.0f;
    values[10] = 64.0f / 127.0f;
    values[11] = 1.0f;
    for (const auto& initial : description.initialControllers)
        if (initial.first < values.size())
            values[initial.first] = initial.second;
}

bool sfzControllersAccept(const InstrumentRegion& region, const SfzControllerValues& values,
                          const SfzNoteSources& note) noexcept
{
    for (const InstrumentControllerRange& range : region.controllerRanges)
    {
        // Controller values are kept as 0..1; a range's bounds are steps.
        const int step =
            static_cast<int>(std::lround(sfzSourceValue(values, note, range.controller) * 127.0f));
        // Both bounds are inclusive. Rounding above keeps a stored 64/127 at step 64 even if the
        // float product falls just under it, so lo = hi = 64 still accepts.
        if (step < range.lo || step > range.hi)
            return false;
    }
    return true;
}

// A fade-in gives 0 below lo and 1 from hi on; a fade-out runs the other way. With lo 20 and hi
// 40, value 25 gives t = 0.25 fading in and 0.75 fading out. The length tests keep the divisions
// from a zero length, and a fade-in with lo equal to hi becomes a plain step.
double sfzCrossfadeGain(const InstrumentCrossfade& fade, double value) noexcept
{
    const double length = fade.hi - fade.lo;
    double t = 1.0; // the share faded in
    if (fade.fadeIn)
    {
        if (value < fade.lo)
            return 0.0;
        if (length > 0.0 && value < fade.hi)
            t = (value - fade.lo) / length;
    }
    else
    {
        if (length <= 0.0 || value <= fade.lo)
            return 1.0;
        if (value >= fade.hi)
            return 0.0;
        t = 1.0 - (value - fade.lo) / length;
    }
    // At the middle of a fade the root gives 0.707 instead of 0.5, so two regions fading across
    // each other keep the sum of their squared gains at 1.
    return fade.power ? std::sqrt(t) : t;
}

double sfzNoteGain(const InstrumentRegion& region, int key, int velocity, const SfzControllerValues& values,
                   const SfzNoteSources& note) noexcept
{
    const double x = velocity / 127.0;
    // Velocity 64 gives x = 0.504 and, without a curve of its own, 0.254. Tracking of 1 then
    // yields a gain of 0.254, 0.5 yields 0.627 and 0 yields 1.
    const double curve = region.velocityCurve ? region.velocityCurve->at(x) : x * x;
    double track = region.ampVelocityTrack;
    for (const InstrumentControllerModulation& m : region.controllerModulations)
        if (m.target == T::AmpVeltrackPercent)
            track += m.depth / 100.0 * shaped(m, values, note);
    // A negative amp_veltrack turns the curve over: loudest at the lowest
    // velocity (sfizz's reading).
    double gain = track >= 0.0 ? 1.0 - track * (1.0 - curve) : -track * (1.0 - curve);
    // Controller crossfades are left to sfzControllerMix, since they can move after note-on;
    // applying them here as well would count them twice.
    for (const InstrumentCrossfade& fade : region.crossfades)
    {
        if (fade.source == InstrumentCrossfade::Key)
            gain *= sfzCrossfadeGain(fade, key);
        else if (fade.source == InstrumentCrossfade::Velocity)
            gain *= sfzCrossfadeGain(fade, velocity);
    }
    // Modulation can push the tracking above 1 and the gain below 0: 1.5 with a curve value of 0
    // gives -0.5, which would turn the signal over.
    return gain > 0.0 ? gain : 0.0;
}

SfzControllerMix sfzControllerMix(const InstrumentRegion& region, const SfzControllerValues& values,
                                  const SfzNoteSources& note) noexcept
{
    SfzControllerMix mix;
    double volumeDb = 0.0;
    for (const InstrumentControllerModulation& m : region.controllerModulations)
    {
        switch (m.target)
        {
        case T::AmplitudePercent:
            mix.gain *= m.depth / 100.0 * shaped(m, values, note);
            break;
        case T::VolumeDb:
            volumeDb += m.depth * shaped(m, values, note);
            break;
        case T::PanPercent:
            mix.pan += m.depth / 100.0 * shaped(m, values, note);
            break;
        case T::WidthPercent:
            mix.width += m.depth / 100.0 * shaped(m, values, note);
            break;
        case T::CutoffCents:
            mix.cutoffCents += m.depth * shaped(m, values, note);
            break;
        case T::PitchCents:
            mix.pitchCents += m.depth * shaped(m, values, note);
            break;
        default:
            break; // read at note-on elsewhere
        }
    }
    // Decibels are summed first and converted once, so +6 and -6 cancel out; a sum of 0 saves the
    // pow call.
    if (volumeDb != 0.0)
        mix.gain *= std::pow(10.0, volumeDb / 20.0);
    // The 0..1 source is scaled to the steps the fade bounds use, but not rounded, so values
    // between two steps give a smooth fade.
    for (const InstrumentCrossfade& fade : region.crossfades)
        if (fade.source == InstrumentCrossfade::Controller)
            mix.gain *= sfzCrossfadeGain(fade, sfzSourceValue(values, note, fade.controller) * 127.0);
    // Written as a negated test so that not-a-number ends up as 0 too.
    if (!(mix.gain > 0.0))
        mix.gain = 0.0;
    return mix;
}

// The sum is neither rounded nor limited: a negative depth can give a negative count of frames,
// which the caller has to allow for.
double sfzOffsetFrames(const InstrumentRegion& region, const SfzControllerValues& values,
                       const SfzNoteSources& note) noexcept
{
    double frames = 0.0;
    for (const InstrumentControllerModulation& m : region.controllerModulations)
        if (m.target == T::OffsetFrames)
            frames += m.depth * shaped(m, values, note);
    return frames;
}

// Must agree with what sfzControllerMix reads: a target or crossfade handled there but missed here
// would be reported as not following.
bool sfzFollowsControllers(const InstrumentRegion& region) noexcept
{
    for (const InstrumentControllerModulation& m : region.controllerModulations)
        if (followed(m.target))
            return true;
    for (const InstrumentCrossfade& fade : region.crossfades)
        if (fade.source == InstrumentCrossfade::Controller)
            return true;
    return false;
}

bool sfzFollowsController(const InstrumentRegion& region, int cc) noexcept
{
    for (const InstrumentControllerModulation& m : region.controllerModulations)
        if (m.controller == cc && followed(m.target))
            return true;
    for (const InstrumentCrossfade& fade : region.crossfades)
        if (fade.source == InstrumentCrossfade::Controller && fade.controller == cc)
            return true;
    return false;
}
