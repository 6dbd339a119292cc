#pragma once
// Timeline positions are samples at the timeline's rate (the device's of the
// moment); a render at another rate (an offline bounce) places each of them
// at the same time in seconds: render sample llround(t * renderRate /
// timelineRate). The mapping is monotonic, so the timeline samples that fall
// in a render span are one contiguous range, found by firstAtOrAfter.

#include <cmath>
#include <cstdint>
#include <limits>

struct TimelineScale
{
    double renderRate = 44100.0;
    double timelineRate = 44100.0;

    bool isIdentity() const noexcept { return !(renderRate != timelineRate); }

    // The render sample a timeline sample sounds at (saturated).
    int64_t toRender(int64_t timelineSample) const noexcept
    {
        if (isIdentity())
            return timelineSample;
        return saturate(static_cast<double>(timelineSample) * (renderRate / timelineRate));
    }
    // A length in timeline samples as render samples.
    int64_t lengthToRender(int64_t length) const noexcept { return toRender(length); }

    // The first timeline sample that sounds at or after render sample r.
    int64_t firstAtOrAfter(int64_t renderSample) const noexcept
    {
        if (isIdentity())
            return renderSample;
        int64_t t = saturate(std::floor(static_cast<double>(renderSample) * (timelineRate / renderRate)));
        // The estimate is off by at most a sample or two either way.
        while (t > std::numeric_limits<int64_t>::min() && toRender(t - 1) >= renderSample)
            --t;
        while (t < std::numeric_limits<int64_t>::max() && toRender(t) < renderSample)
            ++t;
        return t;
    }

    // The end of a span from start (a position near the end of the timeline
    // must not overflow).
    static int64_t spanEnd(int64_t start, int64_t length) noexcept
    {
        return length > std::numeric_limits<int64_t>::max() - start ? std::numeric_limits<int64_t>::max()
                                                                    : start + length;
    }

    static int64_t saturate(double value) noexcept
    {
        constexpr double limit = 9223372036854775807.0;
        if (!(value < limit))
            return value != value ? 0 : std::numeric_limits<int64_t>::max();
        if (!(value > -limit))
            return std::numeric_limits<int64_t>::min();
        return std::llround(value);
    }
};
