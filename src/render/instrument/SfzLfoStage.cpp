/*
 * Runs a voice's LFOs one chunk at a time. startSfzLfo sets up a state at note-on from the region
 * and the controllers as they stand then; runSfzLfos afterwards reads frequency and depths afresh
 * for each chunk, adds the waves' values to the sums and moves the states on. The states belong to
 * the caller and must have been started before they are run.
 */
#include "render/instrument/SfzLfoStage.h"

#include <cmath>

namespace
{
using T = InstrumentControllerModulation;

// The result is in the target's own unit (Hz, cents, dB, percent or seconds), ready to be added to
// the region's value.
double modulated(const InstrumentControllerModulation& m, const SfzControllerValues& values,
                 const SfzNoteSources& note) noexcept
{
    const double x = sfzSourceValue(values, note, m.controller);
    return m.depth * (m.curve ? m.curve->at(x) : x);
}
} // namespace

// Expects a phase already wrapped into 0..1, as runSfzLfos leaves it; the shapes do not wrap it
// themselves.
double sfzLfoWave(InstrumentSfzLfo::Wave wave, double phase) noexcept
{
    using W = InstrumentSfzLfo;
    switch (wave)
    {
    case W::Sine:
        return std::sin(2.0 * 3.14159265358979323846 * phase);
    case W::Pulse75:
        return phase < 0.75 ? 1.0 : 0.0;
    case W::Square:
        return phase < 0.5 ? 1.0 : 0.0;
    case W::Pulse25:
        return phase < 0.25 ? 1.0 : 0.0;
    case W::Pulse12:
        return phase < 0.125 ? 1.0 : 0.0;
    case W::Ramp:
        return 2.0 * phase - 1.0;
    case W::Saw:
        return 1.0 - 2.0 * phase;
    // Phase 0.25 gives 1, 0.5 gives 0 and 0.75 gives -1, and the three pieces meet at those
    // points.
    default: // a triangle from 0, rising first
        return phase < 0.25 ? 4.0 * phase : (phase < 0.75 ? 2.0 - 4.0 * phase : 4.0 * phase - 4.0);
    }
}

void startSfzLfo(const InstrumentRegion& region, int index, const SfzControllerValues& values,
                 const SfzNoteSources& note, double rate, SfzLfoState& state) noexcept
{
    const InstrumentSfzLfo& lfo = region.sfzLfos[static_cast<size_t>(index)];
    double delay = lfo.delay, fade = lfo.fade;
    // The unit is the LFO's index, so modulations of the region's other LFOs are passed over.
    for (const InstrumentControllerModulation& m : region.controllerModulations)
        if (m.unit == index)
        {
            if (m.target == T::LfoDelay)
                delay += modulated(m, values, note);
            else if (m.target == T::LfoFade)
                fade += modulated(m, values, note);
        }
    state.phase = lfo.phase;
    // Rounded up to whole samples: 0.0001 s at 44100 Hz is 4.41 and waits 5. A sum that modulation
    // took below 0 means no delay.
    state.delay = delay > 0.0 ? static_cast<int64_t>(std::ceil(delay * rate)) : 0;
    state.fade = fade > 0.0 ? 0.0 : 1.0;
    // A fade of 0.5 s at 48000 Hz adds 1/24000 per sample. Without a fade the share starts at 1,
    // and the test avoids dividing by 0.
    state.fadeStep = fade > 0.0 ? 1.0 / (fade * rate) : 0.0;
}

void runSfzLfos(const InstrumentRegion& region, const SfzControllerValues& values, const SfzNoteSources& note,
                double rate, SfzLfoState* states, int count, int n, SfzLfoSums& sums) noexcept
{
    // The size of these arrays bounds count, which must not exceed the number of the region's LFOs
    // either.
    double frequency[sfzLfoSlots], pitch[sfzLfoSlots], volume[sfzLfoSlots], amplitude[sfzLfoSlots],
        pan[sfzLfoSlots], cutoff[sfzLfoSlots];
    for (int i = 0; i < count; ++i)
    {
        const InstrumentSfzLfo& lfo = region.sfzLfos[static_cast<size_t>(i)];
        frequency[i] = lfo.frequency;
        pitch[i] = lfo.toPitchCents;
        volume[i] = lfo.toVolumeDb;
        amplitude[i] = lfo.toAmplitudePercent;
        pan[i] = lfo.toPanPercent;
        cutoff[i] = lfo.toCutoffCents;
    }
    for (const InstrumentControllerModulation& m : region.controllerModulations)
    {
        if (m.target < T::LfoFrequency || m.target > T::LfoCutoffCents || m.unit >= count)
            continue;
        const double amount = modulated(m, values, note);
        switch (m.target)
        {
        case T::LfoFrequency:
            frequency[m.unit] += amount;
            break;
        case T::LfoPitchCents:
            pitch[m.unit] += amount;
            break;
        case T::LfoVolumeDb:
            volume[m.unit] += amount;
            break;
        case T::LfoAmplitudePercent:
            amplitude[m.unit] += amount;
            break;
        case T::LfoPanPercent:
            pan[m.unit] += amount;
            break;
        case T::LfoCutoffCents:
            cutoff[m.unit] += amount;
            break;
        default:
            break; // delay and fade: read at note-on
        }
    }
    double gain = 1.0;
    for (int i = 0; i < count; ++i)
    {
        SfzLfoState& s = states[i];
        // An LFO still waiting at the chunk's start adds nothing to the whole chunk, even if its
        // delay ends inside it.
        if (s.delay <= 0)
        {
            const double value = sfzLfoWave(region.sfzLfos[static_cast<size_t>(i)].wave, s.phase) * s.fade;
            sums.pitchCents += value * pitch[i];
            sums.volumeDb += value * volume[i];
            sums.cutoffCents += value * cutoff[i];
            sums.pan += value * pan[i] / 100.0;
            // A depth of 50 percent swings the factor between 0.5 and 1.5 for a wave of -1..1; at
            // wave 0 it is 1 and leaves the others' product alone.
            gain *= 1.0 + value * amplitude[i] / 100.0;
        }
        int left = n;
        if (s.delay > 0)
        {
            // With a delay of 100 and chunks of 64, the first chunk leaves 36; the second waits
            // those 36 and moves phase and fade on by the other 28.
            const int64_t waited = s.delay < left ? s.delay : left;
            s.delay -= waited;
            left -= static_cast<int>(waited);
        }
        if (left > 0)
        {
            if (s.fade < 1.0)
                s.fade = std::fmin(1.0, s.fade + s.fadeStep * left);
            // Modulation can take the frequency below 0; the phase then stands still instead of
            // running backwards.
            const double f = frequency[i] > 0.0 ? frequency[i] : 0.0;
            s.phase += f * left / rate;
            // Taking off the floor wraps several cycles at once: 2.3 becomes 0.3.
            s.phase -= std::floor(s.phase);
        }
    }
    // Depths above 100 percent can turn the product negative, which is cut to 0 here; the result
    // multiplies what the sums already hold.
    sums.amplitude *= static_cast<float>(gain > 0.0 ? gain : 0.0);
}

bool sfzLfosMoveCutoff(const InstrumentRegion& region) noexcept
{
    for (const InstrumentSfzLfo& lfo : region.sfzLfos)
        if (lfo.toCutoffCents != 0.0)
            return true;
    // A modulation can add cutoff depth to an LFO that has none of its own, so the base depths do
    // not settle the answer.
    for (const InstrumentControllerModulation& m : region.controllerModulations)
        if (m.target == T::LfoCutoffCents)
            return true;
    return false;
}
