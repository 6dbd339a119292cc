#pragma once
// The kernels a voice reads its sample with between stored points, as
// coefficients over the points around the read position i + f (i whole,
// 0 <= f < 1):
//
//   Linear  points i, i + 1:          p[i] + f (p[i + 1] - p[i])
//   Cubic   points i - 1 .. i + 2:    4-point, 3rd-order Lagrange (through
//                                     the four points; images of a tone at
//                                     an eighth of the sample's rate about
//                                     -52 dB, where linear leaves -33 and
//                                     the Catmull-Rom spline -44)
//   Sinc    points i - 3 .. i + 4:    7-point Kaiser-windowed sinc (beta 8,
//                                     half-width 3.5): the 8 slots hold the
//                                     7 points within 3.5 of the position,
//                                     the eighth weighs 0 (images below
//                                     -80 dB). Coefficients from a table of
//                                     256 fractions, linearly interpolated.
//
// Every form (scalar here, the vector kernels of the voices) computes the
// same coefficients, up to the rounding of the fraction and the order of
// the sums.

#include <cstdint>

enum class Interpolation : uint8_t
{
    Linear = 0,
    Cubic = 1,
    Sinc = 2,
};

namespace interpolation
{

// Points before i a kernel reads, and points in all.
constexpr int pointsBefore(Interpolation kind) noexcept
{
    return kind == Interpolation::Sinc ? 3 : kind == Interpolation::Cubic ? 1 : 0;
}
constexpr int points(Interpolation kind) noexcept
{
    return kind == Interpolation::Sinc ? 8 : kind == Interpolation::Cubic ? 4 : 2;
}

// The Lagrange weights of points i - 1 .. i + 2.
inline void cubicWeights(float f, float w[4]) noexcept
{
    const float fm1 = f - 1.0f, fm2 = f - 2.0f, fp1 = f + 1.0f;
    const float a = f * fm1;   // f (f - 1)
    const float b = fp1 * fm2; // (f + 1)(f - 2)
    w[0] = a * fm2 * (-1.0f / 6.0f);
    w[1] = b * fm1 * 0.5f;
    w[2] = b * f * -0.5f;
    w[3] = a * fp1 * (1.0f / 6.0f);
}

constexpr int sincPhases = 256;
// Row r: the weights of points i - 3 .. i + 4 at f = r / sincPhases (rows
// 0 .. sincPhases), 32-byte aligned for vector loads.
struct alignas(32) SincRow
{
    float w[8];
};
extern const SincRow* const sincTable;

// The weights at f: the two rows around it, linearly interpolated.
inline void sincWeights(float f, float w[8]) noexcept
{
    const float at = f * static_cast<float>(sincPhases);
    int row = static_cast<int>(at);
    row = row < 0 ? 0 : row >= sincPhases ? sincPhases - 1 : row;
    const float t = at - static_cast<float>(row);
    const SincRow& a = sincTable[row];
    const SincRow& b = sincTable[row + 1];
    for (int k = 0; k < 8; ++k)
        w[k] = a.w[k] + t * (b.w[k] - a.w[k]);
}

// The value at i + f from the kernel's points (points[0] is point
// i - pointsBefore(kind)).
template <Interpolation kind> inline float interpolate(const float* p, float f) noexcept
{
    if constexpr (kind == Interpolation::Linear)
        return p[0] + f * (p[1] - p[0]);
    else if constexpr (kind == Interpolation::Cubic)
    {
        float w[4];
        cubicWeights(f, w);
        return w[0] * p[0] + w[1] * p[1] + w[2] * p[2] + w[3] * p[3];
    }
    else
    {
        float w[8];
        sincWeights(f, w);
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k)
            sum += w[k] * p[k];
        return sum;
    }
}

} // namespace interpolation
