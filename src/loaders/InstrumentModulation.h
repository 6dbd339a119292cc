#pragma once
// The value of an instrument modulator for a note on a channel: the
// SoundFont 2.04 source curves (linear, concave, convex, switch; unipolar or
// bipolar, either direction) on FluidSynth's 128-step scale, the amount
// source, the absolute-value transform. Pure functions: noexcept, no
// allocation, safe on the audio thread.

#include "loaders/InstrumentModel.h"

#include <cmath>
#include <cstdint>

// What a modulator's sources read.
struct ModulatorInputs
{
    int key = 60;
    int velocity = 127;
    const uint8_t* controllers = nullptr; // 128 values; null reads 0
    uint8_t channelPressure = 0;
    uint8_t polyPressure = 0; // the note's key
    int pitchWheel = 8192;    // 0..16383
    double bendRangeSemitones = 2.0;
};

namespace modulation
{
// The SoundFont concave curve on 0..127 (the picture of the format's
// section 8.2.4, as FluidSynth tabulates it), linear between whole steps.
inline double concaveStep(int n) noexcept
{
    if (n <= 0)
        return 0.0;
    if (n >= 127)
        return 1.0;
    return -(400.0 / 960.0) * std::log10((127.0 - n) / 127.0);
}
inline double convexStep(int n) noexcept
{
    if (n <= 0)
        return 0.0;
    if (n >= 127)
        return 1.0;
    return 1.0 + (400.0 / 960.0) * std::log10(n / 127.0);
}
template <double (*step)(int)> double interpolated(double v) noexcept
{
    if (!(v >= 0.0))
        return 0.0;
    if (v >= 127.0)
        return 1.0;
    const int n = static_cast<int>(v);
    return step(n) + (step(n + 1) - step(n)) * (v - n);
}
inline double concave(double v) noexcept
{
    return interpolated<concaveStep>(v);
}
inline double convex(double v) noexcept
{
    return interpolated<convexStep>(v);
}

// The source's raw position in 0..1.
inline double position(const InstrumentModulatorSource& s, const ModulatorInputs& in) noexcept
{
    switch (s.kind)
    {
    case InstrumentModulatorSource::Velocity:
        return in.velocity / 128.0;
    case InstrumentModulatorSource::Key:
        return in.key / 128.0;
    case InstrumentModulatorSource::Constant:
        return s.value;
    case InstrumentModulatorSource::PolyPressure:
        return in.polyPressure / 128.0;
    case InstrumentModulatorSource::ChannelPressure:
        return in.channelPressure / 128.0;
    case InstrumentModulatorSource::PitchWheel:
        return in.pitchWheel / 16384.0;
    case InstrumentModulatorSource::PitchWheelRange:
        return in.bendRangeSemitones / 128.0;
    case InstrumentModulatorSource::Controller:
        return in.controllers != nullptr ? in.controllers[s.controller & 0x7F] / 128.0 : 0.0;
    default:
        return 1.0;
    }
}

// The source's output: unipolar 0..1 or bipolar -1..1.
inline double sourceValue(const InstrumentModulatorSource& s, const ModulatorInputs& in) noexcept
{
    if (s.kind == InstrumentModulatorSource::None)
        return 1.0;
    const double x = position(s, in);
    double y;
    if (!s.bipolar)
    {
        const double u = s.negative ? 1.0 - x : x;
        switch (s.curve)
        {
        case InstrumentModulatorSource::Concave:
            return concave(127.0 * u);
        case InstrumentModulatorSource::Convex:
            return convex(127.0 * u);
        case InstrumentModulatorSource::Switch:
            return (s.negative ? x < 0.5 : x >= 0.5) ? 1.0 : 0.0;
        default:
            return u;
        }
    }
    switch (s.curve)
    {
    case InstrumentModulatorSource::Concave:
        y = x > 0.5 ? concave(254.0 * (x - 0.5)) : -concave(254.0 * (0.5 - x));
        break;
    case InstrumentModulatorSource::Convex:
        y = x > 0.5 ? convex(254.0 * (x - 0.5)) : -convex(254.0 * (0.5 - x));
        break;
    case InstrumentModulatorSource::Switch:
        y = x >= 0.5 ? 1.0 : -1.0;
        break;
    default:
        y = 2.0 * x - 1.0;
        break;
    }
    return s.negative ? -y : y;
}
} // namespace modulation

inline double modulatorValue(const InstrumentModulator& m, const ModulatorInputs& in) noexcept
{
    const double v =
        m.amount * modulation::sourceValue(m.source, in) * modulation::sourceValue(m.amountSource, in);
    return m.absolute ? std::fabs(v) : v;
}
