#pragma once
// The one clamp of the render code: the upper bound is applied first, so that
// NaN ends at the upper bound.

inline float limit(float value, float lower, float upper) noexcept
{
    const float below = value < upper ? value : upper;
    return below > lower ? below : lower;
}
