/*
 * Takes decoded left and right channels into the buffer in a fixed order: check, clamp, move. The
 * members are written after the last check, so a failure return leaves the old samples and rate in
 * place.
 */
#include "loaders/OrvanelSampleBuffer.h"

#include <utility>

namespace
{
// 1.0 or more and not-a-number become 1.0; -1.0 or less becomes -1.0.
void clampToUnit(std::vector<float>& values) noexcept
{
    for (float& v : values)
    {
        // The negated test catches NaN, which fails every comparison; written as v >= 1.0f it
        // would let NaN through.
        if (!(v < 1.0f))
            v = 1.0f;
        else if (v <= -1.0f)
            v = -1.0f;
    }
}
} // namespace

bool OrvanelSampleBuffer::setSamples(std::vector<float> newLeft, std::vector<float> newRight,
                                     int32_t newSampleRate, std::string& error)
{
    if (newLeft.empty())
    {
        error = "Instrument sample data is empty.";
        return false;
    }
    // Runs before the length check, so a mono source passes it.
    if (newRight.empty())
        newRight = newLeft;
    if (newRight.size() != newLeft.size())
    {
        error = "Instrument sample channel lengths do not match.";
        return false;
    }
    if (newSampleRate <= 0)
    {
        error = "Instrument sample rate is invalid.";
        return false;
    }
    clampToUnit(newLeft);
    clampToUnit(newRight);
    left = std::move(newLeft);
    right = std::move(newRight);
    sampleRate = newSampleRate;
    error.clear();
    return true;
}
