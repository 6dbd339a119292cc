/*
 * Runs a voice's flex envelopes one chunk at a time. runSfzFlexEnvelopes gathers the depths from
 * the region and its controller modulations, adds them to the shared sums scaled by the level each
 * envelope has at the chunk's start, and then lets advance move the state on. The state lives in
 * the caller's SfzFlexState array between chunks, and its released flag is read here but not set.
 */
#include "render/instrument/SfzFlexEnvelopeStage.h"

#include <algorithm>

namespace
{
using T = InstrumentControllerModulation;

// The new line starts from the level reached so far, so a release in the middle of a rise goes on
// from there without a jump.
void enter(SfzFlexState& s, int stage) noexcept
{
    s.stage = static_cast<uint8_t>(stage);
    s.source = s.level;
    s.time = 0.0;
}

void advance(const InstrumentFlexEnvelope& eg, double rate, SfzFlexState& s, int n) noexcept
{
    double left = n;
    // Points past sfzMaxFlexPoints are not played, which together with the guard bounds the work
    // of one call.
    const int points = static_cast<int>(std::min<size_t>(eg.points.size(), sfzMaxFlexPoints));
    // Each pass ends a stage or the samples; a stage of no length ends at once.
    for (int guard = 0; guard <= 2 * sfzMaxFlexPoints + 2 && left > 0.0; ++guard)
    {
        if (s.stage >= points)
        {
            s.level = 0.0;
            return;
        }
        // Release skips whatever is left up to the sustain point. The stage is then past sustain,
        // so this jump happens once; with no point after it, the next pass sets the level to 0.
        if (s.released && s.stage <= eg.sustain)
        {
            enter(s, eg.sustain + 1);
            continue;
        }
        const InstrumentFlexEnvelope::Point& p = eg.points[s.stage];
        const double length = p.time * rate;
        const bool held = s.stage == eg.sustain && !s.released;
        // Takes no more samples than the stage has left. A 0.01 s point at 48000 Hz lasts 480
        // samples: a chunk of 600 uses 480 here and hands 120 to the next stage.
        const double step = std::min(left, std::max(0.0, length - s.time));
        s.time += step;
        left -= step;
        s.level = length > 0.0 ? s.source + (p.level - s.source) * std::min(1.0, s.time / length) : p.level;
        if (s.time >= length)
        {
            s.level = p.level;
            // The held stage keeps its time at the full length, so later chunks come back here at
            // once with the same level until released is set.
            if (held)
                return;
            enter(s, s.stage + 1);
        }
    }
}
} // namespace

void runSfzFlexEnvelopes(const InstrumentRegion& region, const SfzControllerValues& values,
                         const SfzNoteSources& note, double rate, SfzFlexState* states, int count, int n,
                         SfzLfoSums& sums) noexcept
{
    // Working copies, as the region is const. They bound count: it may exceed neither
    // sfzMaxFlexEnvelopes nor the number of the region's envelopes.
    double pitch[sfzMaxFlexEnvelopes], volume[sfzMaxFlexEnvelopes], amplitude[sfzMaxFlexEnvelopes],
        pan[sfzMaxFlexEnvelopes], cutoff[sfzMaxFlexEnvelopes];
    for (int i = 0; i < count; ++i)
    {
        const InstrumentFlexEnvelope& eg = region.flexEnvelopes[static_cast<size_t>(i)];
        pitch[i] = eg.toPitchCents;
        volume[i] = eg.toVolumeDb;
        amplitude[i] = eg.toAmplitudePercent;
        pan[i] = eg.toPanPercent;
        cutoff[i] = eg.toCutoffCents;
    }
    for (const InstrumentControllerModulation& m : region.controllerModulations)
    {
        // Relies on the envelope targets being declared from EnvelopePitchCents on; the unit is
        // the envelope's index, and one at or past count would write outside the arrays.
        if (m.target < T::EnvelopePitchCents || m.unit >= count)
            continue;
        const double x = sfzSourceValue(values, note, m.controller);
        const double amount = m.depth * (m.curve ? m.curve->at(x) : x);
        switch (m.target)
        {
        case T::EnvelopePitchCents:
            pitch[m.unit] += amount;
            break;
        case T::EnvelopeVolumeDb:
            volume[m.unit] += amount;
            break;
        case T::EnvelopeAmplitudePercent:
            amplitude[m.unit] += amount;
            break;
        case T::EnvelopePanPercent:
            pan[m.unit] += amount;
            break;
        case T::EnvelopeCutoffCents:
            cutoff[m.unit] += amount;
            break;
        default:
            break;
        }
    }
    double gain = 1.0;
    for (int i = 0; i < count; ++i)
    {
        const InstrumentFlexEnvelope& eg = region.flexEnvelopes[static_cast<size_t>(i)];
        SfzFlexState& s = states[i];
        const double level = s.level;
        sums.pitchCents += level * pitch[i];
        sums.volumeDb += level * volume[i];
        sums.cutoffCents += level * cutoff[i];
        sums.pan += level * pan[i] / 100.0;
        // Envelopes that shape amplitude multiply: levels 0.5 and 0.5 at 100 percent give 0.25.
        if (eg.shapesAmplitude)
            gain *= level * amplitude[i] / 100.0;
        advance(eg, rate, s, n);
    }
    // Multiplies instead of assigning, so a factor already in the sums is kept.
    sums.amplitude *= static_cast<float>(gain > 0.0 ? gain : 0.0);
}

// Asks whether the cutoff could move: a modulation counts even while its controller stands at 0,
// since that may change later.
bool sfzFlexEnvelopesMoveCutoff(const InstrumentRegion& region) noexcept
{
    for (const InstrumentFlexEnvelope& eg : region.flexEnvelopes)
        if (eg.toCutoffCents != 0.0)
            return true;
    for (const InstrumentControllerModulation& m : region.controllerModulations)
        if (m.target == T::EnvelopeCutoffCents)
            return true;
    return false;
}
