#pragma once
// Measures of a reverb's or chorus's sound for the effects' tests: energy
// decay, correlation, spectral fine structure and echo density.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace effect_measures
{
inline double energy(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to && i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// The reverberation time from the Schroeder integral: the slope between -5
// and -25 dB, extrapolated to 60 dB (T20).
inline double decayTimeSeconds(const std::vector<float>& x, double rate)
{
    std::vector<double> remaining(x.size() + 1, 0.0);
    for (size_t i = x.size(); i-- > 0;)
        remaining[i] = remaining[i + 1] + static_cast<double>(x[i]) * x[i];
    const double total = remaining[0];
    if (!(total > 0.0))
        return 0.0;
    size_t at5 = 0, at25 = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double db = 10.0 * std::log10(remaining[i] / total + 1e-300);
        if (at5 == 0 && db <= -5.0)
            at5 = i;
        if (db <= -25.0)
        {
            at25 = i;
            break;
        }
    }
    if (at25 <= at5)
        return 0.0;
    return 3.0 * static_cast<double>(at25 - at5) / rate;
}

inline double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to)
{
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = from; i < to; ++i)
    {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

inline void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = -2.0 * 3.141592653589793 / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w(1.0);
            for (size_t k = 0; k < len / 2; ++k)
            {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// The fine structure of a tail's spectrum: its power spectrum (Hann
// window, size a power of two from `from`) divided by the same smoothed
// over a third of an octave, between lowHz and highHz. A dense tail is
// noise-like there (flatness about 0.56, the peak about ln(bins) over the
// mean); modes that ring stand out as peaks.
struct FineStructure
{
    double flatness = 0.0;     // geometric over arithmetic mean
    double peakToMeanDb = 0.0; // highest bin over the mean
    double topPercentDb = 0.0; // the mean of the highest 1 % of bins over the mean
};

inline FineStructure fineStructure(const std::vector<float>& x, size_t from, size_t size, double rate,
                                   double lowHz = 200.0, double highHz = 8000.0)
{
    std::vector<std::complex<double>> bins(size);
    for (size_t i = 0; i < size; ++i)
    {
        const double window = 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * static_cast<double>(i) / size);
        bins[i] = from + i < x.size() ? window * x[from + i] : 0.0;
    }
    fft(bins);
    std::vector<double> power(size / 2);
    for (size_t k = 0; k < size / 2; ++k)
        power[k] = std::norm(bins[k]);
    const double hzPerBin = rate / static_cast<double>(size);
    std::vector<double> ratio;
    for (size_t k = static_cast<size_t>(lowHz / hzPerBin); k < size / 2 && k * hzPerBin <= highHz; ++k)
    {
        const double f = static_cast<double>(k) * hzPerBin;
        const size_t lo = static_cast<size_t>(f * std::pow(2.0, -1.0 / 6.0) / hzPerBin);
        const size_t hi =
            std::min(size / 2 - 1, static_cast<size_t>(f * std::pow(2.0, 1.0 / 6.0) / hzPerBin));
        double sum = 0.0;
        for (size_t j = lo; j <= hi; ++j)
            sum += power[j];
        const double smooth = sum / static_cast<double>(hi - lo + 1);
        if (smooth > 0.0)
            ratio.push_back(power[k] / smooth);
    }
    FineStructure result;
    if (ratio.empty())
        return result;
    double logSum = 0.0, sum = 0.0;
    for (double r : ratio)
    {
        logSum += std::log(r + 1e-300);
        sum += r;
    }
    const double mean = sum / static_cast<double>(ratio.size());
    result.flatness = std::exp(logSum / static_cast<double>(ratio.size())) / mean;
    std::sort(ratio.begin(), ratio.end());
    result.peakToMeanDb = 10.0 * std::log10(ratio.back() / mean);
    const size_t top = std::max<size_t>(1, ratio.size() / 100);
    double topSum = 0.0;
    for (size_t i = ratio.size() - top; i < ratio.size(); ++i)
        topSum += ratio[i];
    result.topPercentDb = 10.0 * std::log10(topSum / static_cast<double>(top) / mean);
    return result;
}

// Abel and Huang's normalized echo density over [from, to): the share of
// samples beyond one standard deviation of a 20 ms window around them,
// over a Gaussian's share (0.3173). 1 is as dense as noise; sparse echoes
// give much less.
inline double echoDensity(const std::vector<float>& x, size_t from, size_t to, double rate)
{
    const size_t half = static_cast<size_t>(0.01 * rate);
    double total = 0.0;
    size_t windows = 0;
    for (size_t centre = from; centre + half < to && centre + half < x.size(); centre += half)
    {
        if (centre < half)
            continue;
        double sum = 0.0;
        for (size_t i = centre - half; i < centre + half; ++i)
            sum += static_cast<double>(x[i]) * x[i];
        const double sd = std::sqrt(sum / static_cast<double>(2 * half));
        size_t outside = 0;
        for (size_t i = centre - half; i < centre + half; ++i)
            outside += std::fabs(x[i]) > sd ? 1 : 0;
        total += static_cast<double>(outside) / static_cast<double>(2 * half) / 0.3173;
        ++windows;
    }
    return windows > 0 ? total / static_cast<double>(windows) : 0.0;
}
} // namespace effect_measures
