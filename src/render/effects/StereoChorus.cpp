/*
 * Mixes its input to mono, writes it into a circular delay line and reads it back through taps
 * whose delays swing on sines, panned from left to right. updateTaps turns the settings and rate
 * into delays in samples, gains and a phase step; process uses them piece by piece and carries the
 * write position and phase over between calls. The line is sized once, in the constructor, and
 * rate changes only move the taps within it.
 */
#include "render/effects/StereoChorus.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double twoPi = 6.283185307179586;
// Added to each sample written, so that silence rests at 1e-20, well above the smallest normal
// float (about 1.2e-38).
constexpr float antiDenormal = 1.0e-20f;

int powerOfTwoAtLeast(int value) noexcept
{
    int result = 1;
    while (result < value)
        result *= 2;
    return result;
}
} // namespace

StereoChorus::StereoChorus()
{
    const double longest = (minimumDelaySeconds + maxDepthMs / 1000.0) * maxSampleRate + 8.0;
    // A power of two, so that an AND with capacity - 1 wraps an index. setSampleRate has to come
    // later, because updateTaps fits the taps into this capacity.
    capacity = powerOfTwoAtLeast(static_cast<int>(std::ceil(longest)));
    line.assign(static_cast<size_t>(capacity), 0.0f);
    setSampleRate(48000.0);
}

void StereoChorus::setSampleRate(double newRate) noexcept
{
    rate = newRate > 0.0 ? newRate : 48000.0;
    updateTaps(true);
    clear();
}

void StereoChorus::setSettings(const ChorusSettings& settings) noexcept
{
    // Compared before current is overwritten. The phase restarts only with a new voice count, so a
    // change of depth, speed or level leaves the sines where they are.
    const bool sameVoices = settings.voices == current.voices;
    current = settings;
    updateTaps(!sameVoices);
}

void StereoChorus::updateTaps(bool resetPhases) noexcept
{
    voices = std::clamp(current.voices, 0, maxVoices);
    const double depthMs =
        std::clamp(static_cast<double>(current.depth), 0.0, static_cast<double>(maxDepthMs));
    // Half the depth, since the sine goes both ways: 8 ms at 48000 Hz gives 192 samples. Adding
    // the swing to the centre keeps the shortest delay at the minimum for any depth, before the
    // scaling below.
    swing = depthMs / 1000.0 * rate * 0.5;
    centre = minimumDelaySeconds * rate + swing;
    // A rate above maxSampleRate gets a shallower swing rather than a read
    // beyond the line.
    const double reach = static_cast<double>(capacity) - 4.0;
    if (centre + swing > reach)
    {
        const double scale = reach / (centre + swing);
        centre *= scale;
        swing *= scale;
    }
    phaseStep = std::clamp(static_cast<double>(current.speed), 0.0, 5.0) / rate;
    if (resetPhases)
        phase = 0.0;
    const float level = std::max(current.level, 0.0f);
    // Equal power across the field; the sum scaled by the voice count so
    // that level means the same for any number of voices.
    const float perVoice = voices > 0 ? level / static_cast<float>(voices) : 0.0f;
    // Three voices get pans 0, 0.5 and 1, so the middle one has about 0.707 of perVoice on both
    // sides.
    for (int v = 0; v < voices; ++v)
    {
        const double pan = voices > 1 ? static_cast<double>(v) / (voices - 1) : 0.5; // 0 left .. 1 right
        gainLeft[static_cast<size_t>(v)] = perVoice * static_cast<float>(std::cos(pan * twoPi * 0.25));
        gainRight[static_cast<size_t>(v)] = perVoice * static_cast<float>(std::sin(pan * twoPi * 0.25));
    }
}

void StereoChorus::clear() noexcept
{
    std::fill(line.begin(), line.end(), 0.0f);
    position = 0;
}

double StereoChorus::tapDelaySamples(int voice) const noexcept
{
    const double turn = phase + (voices > 0 ? static_cast<double>(voice) / voices : 0.0);
    return centre + swing * std::sin(twoPi * turn);
}

void StereoChorus::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                           int numSamples) noexcept
{
    if (voices <= 0)
        return;
    const unsigned mask = static_cast<unsigned>(capacity - 1);
    float* const store = line.data();
    const double voiceTurn = 1.0 / voices;
    // A piece's input goes into the line before its taps read: every tap
    // reads further back than the piece is long.
    const int piece = std::clamp(static_cast<int>(centre - swing) - 3, 1, 16);
    for (int start = 0; start < numSamples; start += piece)
    {
        const int length = std::min(piece, numSamples - start);
        for (int i = 0; i < length; ++i)
            store[(position + static_cast<unsigned>(i)) & mask] =
                (inLeft[start + i] + inRight[start + i]) * 0.5f + antiDenormal;
        const double phaseEnd = phase + phaseStep * length;
        for (int v = 0; v < voices; ++v)
        {
            // The tap's delay at the piece's start and end, in between on a
            // straight line (the sine bends too little within a piece to
            // hear).
            const double from = centre + swing * std::sin(twoPi * (phase + v * voiceTurn));
            const double to = centre + swing * std::sin(twoPi * (phaseEnd + v * voiceTurn));
            const double step = (to - from) / length;
            const float gainL = gainLeft[static_cast<size_t>(v)];
            const float gainR = gainRight[static_cast<size_t>(v)];
            for (int i = 0; i < length; ++i)
            {
                const double at = from + step * i;
                const int whole = static_cast<int>(at);
                const float t = static_cast<float>(at - whole);
                // The subtraction may wrap below zero; the mask keeps the low bits, so position 3
                // less 10 lands on index capacity - 7.
                const unsigned here = position + static_cast<unsigned>(i) - static_cast<unsigned>(whole);
                // Four points around the read position, newest first.
                const float x0 = store[(here + 1u) & mask];
                const float x1 = store[here & mask];
                const float x2 = store[(here - 1u) & mask];
                const float x3 = store[(here - 2u) & mask];
                // A cubic that passes through x1 at t = 0 and x2 at t = 1. A delay of 100.25 gives
                // whole 100 and t 0.25, a quarter of the way towards the older sample.
                const float c1 = 0.5f * (x2 - x0);
                const float c2 = x0 - 2.5f * x1 + 2.0f * x2 - 0.5f * x3;
                const float c3 = 0.5f * (x3 - x0) + 1.5f * (x1 - x2);
                const float value = ((c3 * t + c2) * t + c1) * t + x1;
                outLeft[start + i] += gainL * value;
                outRight[start + i] += gainR * value;
            }
        }
        position = (position + static_cast<unsigned>(length)) & mask;
        // Drops whole turns only, so the sines run on unbroken and phase keeps its precision over
        // long runs.
        phase = phaseEnd - std::floor(phaseEnd);
    }
}

// Zero is not subnormal, so a freshly cleared line gives false.
bool StereoChorus::holdsSubnormals() const noexcept
{
    return std::any_of(line.begin(), line.end(),
                       [](float value) { return std::fpclassify(value) == FP_SUBNORMAL; });
}
