#pragma once
// The interpolating read loops of the single-sample voice kernel: one sample
// at a time, four with SSE2 and eight with AVX2, lane for lane the same
// single-precision operations, so every path gives identical samples. Only
// the kernel's own file includes this.

#include "render/sampler/SampleVoiceKernel.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "dsp/FramePairs.h"
#include "dsp/SampleFrames.h"
// Eight samples at a time where the processor has AVX2, chosen at run time.
// ORVANEL_NO_AVX2 keeps the SSE2 loops on any processor (for tests).
#if defined(ORVANEL_SSE2_KERNELS) && defined(__x86_64__) && defined(__GNUC__) && !defined(ORVANEL_NO_AVX2)
#define ORVANEL_AVX2_KERNELS 1
#include <immintrin.h>
#endif

namespace samplevoice
{
// Internal to the one file that includes this, as the kernel's own helpers
// are: the compiler then inlines each loop into the voice that runs it.
namespace
{

template <class Frames> struct VoiceBlock
{
    Frames data;
    int32_t frames; // that may be read (below a stream's readable count)
    float volume;
    float gainLeft;
    float gainRight;
    float* out0;
    float* out1;
};

template <Output mode, class B> inline void emit(const B& b, int i, float l, float r) noexcept
{
    if constexpr (mode == Output::stereo)
    {
        b.out0[i] += l;
        b.out1[i] += r;
    }
    else if constexpr (mode == Output::leftOnly)
    {
        b.out0[i] += l;
        (void)r;
    }
    else if constexpr (mode == Output::rightOnly)
    {
        b.out1[i] += r;
        (void)l;
    }
    else if constexpr (mode == Output::mono)
    {
        b.out0[i] += (r + l) * 0.5f;
    }
    else
    {
        (void)b;
        (void)i;
        (void)l;
        (void)r;
    }
}

// One sample at a read position in [0, last frame): both frames exist.
template <Output mode, class F>
inline void sampleAt(const VoiceBlock<F>& b, int i, double position, float env) noexcept
{
    const int32_t k = static_cast<int32_t>(position);
    const float frac = static_cast<float>(position - k);
    float lv = b.data.left(k);
    lv = frac * (b.data.left(k + 1) - lv) + lv;
    float rv = lv;
    if constexpr (F::channels == 2)
    {
        rv = b.data.right(k);
        rv = frac * (b.data.right(k + 1) - rv) + rv;
    }
    const float l = lv * env * b.volume * b.gainLeft;
    const float r = rv * env * b.volume * b.gainRight;
    emit<mode>(b, i, l, r);
}

inline float releaseLevel(int32_t remaining, float total, float startLevel) noexcept
{
    return static_cast<float>(remaining) / total * startLevel;
}

// The envelope of one stretch of a voice: a held level, or a release with
// `remaining` samples left at its first sample.
struct Envelope
{
    float held;
    int32_t remaining;
    float total;
    float startLevel;
};

// Repeated `position += increment` is exactly linear while the position stays
// inside one binade [2^e, 2^(e+1)): every value there is a multiple of its
// ulp u, and every sum rounds to the same multiple D of u (a tie rounds to
// even, which is the same D once the position is an even multiple of u).
// Returns how many steps of step = D * u from position reproduce the
// additions bit for bit, or 0 when the next one has to be a plain addition.
inline int64_t exactLinearSteps(double position, double increment, double& step) noexcept
{
    constexpr int64_t unbounded = std::numeric_limits<int32_t>::max();
    uint64_t bits;
    std::memcpy(&bits, &position, sizeof bits);
    const int biasedExponent = static_cast<int>((bits >> 52) & 0x7FF);
    // Zero (a note's first step), tiny and non-finite positions step plainly.
    if (!(position > 0.0) || biasedExponent < 64 || biasedExponent == 0x7FF)
        return 0;
    const uint64_t ulpBits = static_cast<uint64_t>(biasedExponent - 52) << 52;
    double ulp;
    std::memcpy(&ulp, &ulpBits, sizeof ulp);
    // ulp is a power of two (2^-1010 at the least), so its reciprocal is one
    // too and multiplying by it is exact: the same as dividing, but cheaper.
    const uint64_t inverseBits = static_cast<uint64_t>(2046 - (biasedExponent - 52)) << 52;
    double inverseUlp;
    std::memcpy(&inverseUlp, &inverseBits, sizeof inverseUlp);
    const double q = increment * inverseUlp;
    if (!(q < 4503599627370496.0 / 2.0))
        return 0;                                                  // a step of a quarter binade or more
    const int64_t p = static_cast<int64_t>(position * inverseUlp); // in [2^52, 2^53)
    int64_t d = static_cast<int64_t>(q);
    const double fraction = q - static_cast<double>(d);
    if (fraction > 0.5)
        ++d;
    else if (fraction == 0.5)
    {
        if ((p & 1) != 0)
            return 0; // one plain step lands on an even multiple
        d += d & 1;
    }
    step = static_cast<double>(d) * ulp;
    if (d == 0)
        return unbounded; // the increment vanishes against the position
    // Stay clear of the binade's top, where sums round to a coarser grid.
    const int64_t room = (int64_t{1} << 53) - 2 - p;
    const int64_t steps = room / d;
    return steps < unbounded ? steps : unbounded;
}

// count samples from span index first on, read at position + j * step. Every
// read position is in [0, last frame). Four samples at a time where SSE2 is
// there: lane for lane the same single-precision operations as sampleAt, so
// the result is identical.
template <Output mode, bool releasing, class F>
void runLinear(const VoiceBlock<F>& b, double position, double step, int first, int count,
               const Envelope& e) noexcept
{
    int j = 0;
#if defined(ORVANEL_SSE2_KERNELS)
    constexpr bool wantLeft = mode != Output::rightOnly;
    constexpr bool wantRight = mode != Output::leftOnly;
    __m128d p01 = _mm_set_pd(position + step, position);
    __m128d p23 = _mm_set_pd(position + 3.0 * step, position + 2.0 * step);
    const __m128d advance = _mm_set1_pd(4.0 * step);
    const __m128 held = _mm_set1_ps(e.held);
    const __m128 volume = _mm_set1_ps(b.volume);
    const __m128 gainLeft = _mm_set1_ps(b.gainLeft);
    const __m128 gainRight = _mm_set1_ps(b.gainRight);
    const __m128 total = _mm_set1_ps(e.total);
    const __m128 startLevel = _mm_set1_ps(e.startLevel);
    __m128i remaining = _mm_sub_epi32(_mm_set1_epi32(e.remaining), _mm_set_epi32(3, 2, 1, 0));
    const __m128i four = _mm_set1_epi32(4);
    for (; j + 4 <= count; j += 4)
    {
        const __m128i k01 = _mm_cvttpd_epi32(p01);
        const __m128i k23 = _mm_cvttpd_epi32(p23);
        const __m128 f01 = _mm_cvtpd_ps(_mm_sub_pd(p01, _mm_cvtepi32_pd(k01)));
        const __m128 f23 = _mm_cvtpd_ps(_mm_sub_pd(p23, _mm_cvtepi32_pd(k23)));
        const __m128 frac = _mm_movelh_ps(f01, f23);
        const int k0 = _mm_cvtsi128_si32(k01);
        const int k1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(k01, 1));
        const int k2 = _mm_cvtsi128_si32(k23);
        const int k3 = _mm_cvtsi128_si32(_mm_shuffle_epi32(k23, 1));
        __m128 env = held;
        if constexpr (releasing)
        {
            env = _mm_mul_ps(_mm_div_ps(_mm_cvtepi32_ps(remaining), total), startLevel);
            remaining = _mm_sub_epi32(remaining, four);
        }
        __m128 l = _mm_setzero_ps();
        __m128 r = _mm_setzero_ps();
        __m128 loL, hiL, loR, hiR;
        b.data.gather4(k0, k1, k2, k3, loL, hiL, loR, hiR);
        const __m128 sL = _mm_add_ps(_mm_mul_ps(frac, _mm_sub_ps(hiL, loL)), loL);
        if constexpr (wantLeft)
            l = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(sL, env), volume), gainLeft);
        if constexpr (wantRight)
        {
            const __m128 sR = F::channels == 2 ? _mm_add_ps(_mm_mul_ps(frac, _mm_sub_ps(hiR, loR)), loR) : sL;
            r = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(sR, env), volume), gainRight);
        }
        const int i = first + j;
        if constexpr (mode == Output::mono)
        {
            const __m128 sum = _mm_mul_ps(_mm_add_ps(r, l), _mm_set1_ps(0.5f));
            _mm_storeu_ps(b.out0 + i, _mm_add_ps(_mm_loadu_ps(b.out0 + i), sum));
        }
        else
        {
            if constexpr (wantLeft)
                _mm_storeu_ps(b.out0 + i, _mm_add_ps(_mm_loadu_ps(b.out0 + i), l));
            if constexpr (wantRight)
                _mm_storeu_ps(b.out1 + i, _mm_add_ps(_mm_loadu_ps(b.out1 + i), r));
        }
        p01 = _mm_add_pd(p01, advance);
        p23 = _mm_add_pd(p23, advance);
    }
#endif
    // Within the run every sum is exact, so adding step is the same as
    // position + j * step.
    double at = position + static_cast<double>(j) * step;
    for (; j < count; ++j)
    {
        const float env = releasing ? releaseLevel(e.remaining - j, e.total, e.startLevel) : e.held;
        sampleAt<mode>(b, first + j, at, env);
        at += step;
    }
}

#if defined(ORVANEL_AVX2_KERNELS)
const bool haveAvx2 = __builtin_cpu_supports("avx2") != 0;

#define ORVANEL_AVX2 __attribute__((target("avx2")))

// Eight frames from frame k of both channels (right is left for mono), as
// floats.
template <class F> ORVANEL_AVX2 inline void window8(const F& f, int k, __m256& l, __m256& r) noexcept
{
    if constexpr (F::format == SampleFormat::Float32 && F::channels == 1)
    {
        l = r = _mm256_loadu_ps(reinterpret_cast<const float*>(f.data) + k);
    }
    else if constexpr (F::format == SampleFormat::Float32)
    {
        // L0 R0 L1 R1 .. L7 R7 apart with two in-lane shuffles: the frames
        // come out in the order 0 1 4 5 2 3 6 7 (see framePlaces).
        const float* p = reinterpret_cast<const float*>(f.data) + 2 * static_cast<size_t>(k);
        const __m256 a = _mm256_loadu_ps(p);
        const __m256 b = _mm256_loadu_ps(p + 8);
        l = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    else if constexpr (F::channels == 1)
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.frame(k)));
        l = r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(x)), _mm256_set1_ps(1.0f / 32768.0f));
    }
    else
    {
        // Each 32 bits one frame: left in the low half, right in the high.
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.frame(k)));
        const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
        l = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16)), scale);
        r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(x, 16)), scale);
    }
}

// Where window8 puts frame j of its window: in order, except for
// interleaved float frames (the order of its shuffles, its own inverse).
template <class F> ORVANEL_AVX2 inline __m256i framePlaces(__m256i index) noexcept
{
    if constexpr (F::format == SampleFormat::Float32 && F::channels == 2)
        return _mm256_permutevar8x32_epi32(_mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7), index);
    else
        return index;
}

// Frames k and k + 1 of eight read positions whose frames all lie in one
// window of nine frames from k0 (steps up to 1), or in two windows of eight
// from k0 and k4 (steps up to 2). Plain loads and in-register permutes
// instead of one load per frame.
template <bool oneWindow, class F>
ORVANEL_AVX2 inline void windowPairs(const F& f, int k0, int k4, __m256i index, __m256i next, __m256& loL,
                                     __m256& hiL, __m256& loR, __m256& hiR) noexcept
{
    index = framePlaces<F>(index);
    if constexpr (!oneWindow)
        next = framePlaces<F>(next);
    if constexpr (oneWindow)
    {
        (void)k4;
        (void)next;
        __m256 l0, r0, l1, r1;
        window8(f, k0, l0, r0);
        window8(f, k0 + 1, l1, r1);
        loL = _mm256_permutevar8x32_ps(l0, index);
        hiL = _mm256_permutevar8x32_ps(l1, index);
        if constexpr (F::channels == 2)
        {
            loR = _mm256_permutevar8x32_ps(r0, index);
            hiR = _mm256_permutevar8x32_ps(r1, index);
        }
        else
        {
            loR = loL;
            hiR = hiL;
        }
    }
    else
    {
        __m256 la, ra, lb, rb;
        window8(f, k0, la, ra);
        window8(f, k4, lb, rb);
        loL = _mm256_blend_ps(_mm256_permutevar8x32_ps(la, index), _mm256_permutevar8x32_ps(lb, index), 0xF0);
        hiL = _mm256_blend_ps(_mm256_permutevar8x32_ps(la, next), _mm256_permutevar8x32_ps(lb, next), 0xF0);
        if constexpr (F::channels == 2)
        {
            loR = _mm256_blend_ps(_mm256_permutevar8x32_ps(ra, index), _mm256_permutevar8x32_ps(rb, index),
                                  0xF0);
            hiR =
                _mm256_blend_ps(_mm256_permutevar8x32_ps(ra, next), _mm256_permutevar8x32_ps(rb, next), 0xF0);
        }
        else
        {
            loR = loL;
            hiR = hiL;
        }
    }
}

// The eight-lane form of runLinear for steps up to 2: lane for lane the same
// single-precision operations, so the result is identical. Returns how many
// of the count samples it rendered; it stops early where its windows would
// reach past the sample's end, and the caller finishes.
//
// Within eight positions of step s from frame k0 + f (f < 1), lane i reads
// frame k0 + floor(f + i s): at most k0 + 7 when s <= 1 (oneWindow), and
// within each half at most 6 frames past the half's first when s <= 2.
template <Output mode, bool releasing, bool oneWindow, class F>
ORVANEL_AVX2 int runLinearAvx2(const VoiceBlock<F>& b, double position, double step, int first, int count,
                               const Envelope& e) noexcept
{
    constexpr bool wantLeft = mode != Output::rightOnly;
    constexpr bool wantRight = mode != Output::leftOnly;
    // Reads reach at most k0 + 15; stay clear of the last frame. The
    // eight-sample groups whose first frame k0 is at most lastWindowStart
    // are counted up front (one fewer than the quotient allows, which also
    // covers its rounding), so the loop needs no test of its own.
    const int lastWindowStart = b.frames - 17;
    if (lastWindowStart < 0 || !(position <= static_cast<double>(lastWindowStart)))
        return 0;
    const double groupsInside = (static_cast<double>(lastWindowStart) - position) / (8.0 * step);
    int groups = count / 8;
    if (groupsInside < static_cast<double>(groups))
        groups = static_cast<int>(groupsInside); // at least 0: position is inside
    // The pointers kept in registers: the stores below cannot change them.
    const F data = b.data;
    float* const out0 = b.out0 != nullptr ? b.out0 + first : nullptr;
    float* const out1 = b.out1 != nullptr ? b.out1 + first : nullptr;
    __m256d p03 = _mm256_set_pd(position + 3.0 * step, position + 2.0 * step, position + step, position);
    __m256d p47 = _mm256_set_pd(position + 7.0 * step, position + 6.0 * step, position + 5.0 * step,
                                position + 4.0 * step);
    const __m256d advance = _mm256_set1_pd(8.0 * step);
    const __m256 held = _mm256_set1_ps(e.held);
    const __m256 volume = _mm256_set1_ps(b.volume);
    const __m256 gainLeft = _mm256_set1_ps(b.gainLeft);
    const __m256 gainRight = _mm256_set1_ps(b.gainRight);
    const __m256 total = _mm256_set1_ps(e.total);
    const __m256 startLevel = _mm256_set1_ps(e.startLevel);
    __m256i remaining =
        _mm256_sub_epi32(_mm256_set1_epi32(e.remaining), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    const __m256i eight = _mm256_set1_epi32(8);
    const __m256i one = _mm256_set1_epi32(1);
    // A last, partial group (count not a multiple of 8) is rendered with
    // masked loads and stores when its window is inside the sample as well:
    // lanes past count compute values that nobody stores.
    const bool partialGroup =
        groups == count / 8 && count % 8 != 0 && groups < static_cast<int>(groupsInside);
    const int end = groups * 8 + (partialGroup ? 8 : 0);
    const __m256i laneNumbers = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    int j = 0;
    for (; j < end; j += 8)
    {
        const __m128i k03 = _mm256_cvttpd_epi32(p03);
        const __m128i k47 = _mm256_cvttpd_epi32(p47);
        const int k0 = _mm_cvtsi128_si32(k03);
        const int k4 = _mm_cvtsi128_si32(k47);
        const __m128 f03 = _mm256_cvtpd_ps(_mm256_sub_pd(p03, _mm256_cvtepi32_pd(k03)));
        const __m128 f47 = _mm256_cvtpd_ps(_mm256_sub_pd(p47, _mm256_cvtepi32_pd(k47)));
        const __m256 frac = _mm256_set_m128(f47, f03);
        const __m256i k = _mm256_set_m128i(k47, k03);
        __m256i base;
        if constexpr (oneWindow)
            base = _mm256_set1_epi32(k0);
        else
            base = _mm256_set_m128i(_mm_set1_epi32(k4), _mm_set1_epi32(k0));
        const __m256i index = _mm256_sub_epi32(k, base);
        const __m256i next = _mm256_add_epi32(index, one);
        __m256 env = held;
        if constexpr (releasing)
        {
            env = _mm256_mul_ps(_mm256_div_ps(_mm256_cvtepi32_ps(remaining), total), startLevel);
            remaining = _mm256_sub_epi32(remaining, eight);
        }
        __m256 l = _mm256_setzero_ps();
        __m256 r = _mm256_setzero_ps();
        __m256 loL, hiL, loR, hiR;
        windowPairs<oneWindow>(data, k0, k4, index, next, loL, hiL, loR, hiR);
        const __m256 sL = _mm256_add_ps(_mm256_mul_ps(frac, _mm256_sub_ps(hiL, loL)), loL);
        if constexpr (wantLeft)
            l = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(sL, env), volume), gainLeft);
        if constexpr (wantRight)
        {
            const __m256 sR =
                F::channels == 2 ? _mm256_add_ps(_mm256_mul_ps(frac, _mm256_sub_ps(hiR, loR)), loR) : sL;
            r = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(sR, env), volume), gainRight);
        }
        if constexpr (mode == Output::mono)
            l = _mm256_mul_ps(_mm256_add_ps(r, l), _mm256_set1_ps(0.5f));
        if (j + 8 <= count)
        {
            if constexpr (wantLeft || mode == Output::mono)
                _mm256_storeu_ps(out0 + j, _mm256_add_ps(_mm256_loadu_ps(out0 + j), l));
            if constexpr (wantRight && mode != Output::mono)
                _mm256_storeu_ps(out1 + j, _mm256_add_ps(_mm256_loadu_ps(out1 + j), r));
        }
        else
        {
            const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - j), laneNumbers);
            if constexpr (wantLeft || mode == Output::mono)
                _mm256_maskstore_ps(out0 + j, mask, _mm256_add_ps(_mm256_maskload_ps(out0 + j, mask), l));
            if constexpr (wantRight && mode != Output::mono)
                _mm256_maskstore_ps(out1 + j, mask, _mm256_add_ps(_mm256_maskload_ps(out1 + j, mask), r));
            return count;
        }
        p03 = _mm256_add_pd(p03, advance);
        p47 = _mm256_add_pd(p47, advance);
    }
    return j;
}
#undef ORVANEL_AVX2
#endif

// A linear run, eight samples at a time where AVX2 allows, the rest (and
// everything elsewhere) with runLinear.
template <Output mode, bool releasing, class F>
inline void runLinearBest(const VoiceBlock<F>& b, double position, double step, int first, int count,
                          const Envelope& e) noexcept
{
#if defined(ORVANEL_AVX2_KERNELS)
    // 24-bit frames have no window loads of their own: they take the
    // four-lane loop.
    if (F::format != SampleFormat::Int24 && haveAvx2 && step <= 2.0)
    {
        const int done = step <= 1.0
                             ? runLinearAvx2<mode, releasing, true>(b, position, step, first, count, e)
                             : runLinearAvx2<mode, releasing, false>(b, position, step, first, count, e);
        if (done == count)
            return;
        Envelope rest = e;
        if constexpr (releasing)
            rest.remaining -= done;
        // Exact: every position of the run is position + j * step.
        runLinear<mode, releasing>(b, position + static_cast<double>(done) * step, step, first + done,
                                   count - done, rest);
        return;
    }
#endif
    runLinear<mode, releasing>(b, position, step, first, count, e);
}

} // namespace
} // namespace samplevoice
