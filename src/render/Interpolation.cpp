#include "render/Interpolation.h"

#include <cmath>

namespace interpolation
{
namespace
{

// The modified Bessel function of the first kind, order 0 (its series).
double besselI0(double x) noexcept
{
    double sum = 1.0, term = 1.0;
    const double quarter = x * x / 4.0;
    for (int k = 1; k < 40; ++k)
    {
        term *= quarter / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
    }
    return sum;
}

constexpr double beta = 8.0;
constexpr double halfWidth = 3.5;
constexpr double pi = 3.14159265358979323846;

double windowedSinc(double d) noexcept
{
    if (std::fabs(d) >= halfWidth)
        return 0.0;
    const double x = d / halfWidth;
    const double window = besselI0(beta * std::sqrt(1.0 - x * x)) / besselI0(beta);
    const double sinc = d == 0.0 ? 1.0 : std::sin(pi * d) / (pi * d);
    return sinc * window;
}

struct Table
{
    SincRow rows[sincPhases + 1];
    Table() noexcept
    {
        for (int r = 0; r <= sincPhases; ++r)
        {
            const double f = static_cast<double>(r) / sincPhases;
            // Not scaled to sum to 1: that would bend the response (the
            // images of a tone rise by 7 dB); the sums stay within 3e-4 of 1.
            for (int k = 0; k < 8; ++k)
                rows[r].w[k] = static_cast<float>(windowedSinc(static_cast<double>(k - 3) - f));
        }
    }
};

// Built before main, on the thread that loads the library.
const Table table;

} // namespace

const SincRow* const sincTable = table.rows;

} // namespace interpolation
