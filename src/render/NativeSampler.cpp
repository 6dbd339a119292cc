#include "render/NativeSampler.h"

#include "core/Clamp.h"

#include "loaders/InstrumentLoader.h"
#include "loaders/WavReader.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "dsp/FramePairs.h"
#include "dsp/SampleFrames.h"
#include "loaders/SampleStream.h"
// Eight samples at a time where the processor has AVX2, chosen at run time.
// ORVANEL_NO_AVX2 keeps the SSE2 loops on any processor (for tests).
#if defined(ORVANEL_SSE2_KERNELS) && defined(__x86_64__) && defined(__GNUC__) && !defined(ORVANEL_NO_AVX2)
#define ORVANEL_AVX2_KERNELS 1
#include <immintrin.h>
#endif

namespace
{

// The smaller of the value and hi, then the larger of that and lo: a value
// that is not a number ends at hi.

// Truncation toward zero to 32 bits; values outside the range saturate and
// not-a-number gives 0, where a plain cast would be undefined.
inline int32_t truncateToInt32(double value) noexcept
{
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

inline int32_t frameCount(const OrvanelSampleBuffer& buffer) noexcept
{
    return buffer.getNumFrames();
}

// Where the voice's samples go: both channels, one of them, the average of
// both into channel 0 (mono device), or nowhere (null pointers) while the
// voice still advances.
enum class Output
{
    stereo,
    leftOnly,
    rightOnly,
    mono,
    none
};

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

// count samples of a voice from span index first on, all of them reading
// below the last frame. Returns the new position; a releasing voice's
// remaining count goes down by count.
template <Output mode, bool releasing, class F>
double runVoice(const VoiceBlock<F>& b, double position, double increment, int first, int count, Envelope& e,
                SamplerVoice& cache) noexcept
{
    int done = 0;
    while (done < count)
    {
        // A run found in an earlier span goes on where it stopped: the
        // position moved by whole exact steps since.
        double step = cache.exactStep;
        const int64_t steps =
            cache.exactStepsLeft > 0 ? cache.exactStepsLeft : exactLinearSteps(position, increment, step);
        if (steps == 0)
        {
            cache.exactStepsLeft = 0;
            if constexpr (mode != Output::none)
                sampleAt<mode>(b, first + done, position,
                               releasing ? releaseLevel(e.remaining, e.total, e.startLevel) : e.held);
            if constexpr (releasing)
                --e.remaining;
            position += increment;
            ++done;
            continue;
        }
        const int run = steps < count - done ? static_cast<int>(steps) : count - done;
        if constexpr (mode != Output::none)
            runLinearBest<mode, releasing>(b, position, step, first + done, run, e);
        if constexpr (releasing)
            e.remaining -= run;
        position += static_cast<double>(run) * step; // exact within the run
        done += run;
        cache.exactStep = step;
        cache.exactStepsLeft = steps - run;
    }
    return position;
}

// How many samples from here on are certain to read below endPosition. Each
// accumulated addition errs by at most half an ulp of a value below
// endPosition + increment; the bound below doubles that allowance.
inline int64_t samplesSafelyBelow(double position, double increment, double endPosition) noexcept
{
    const double step =
        increment + (endPosition + increment) * (2.0 * std::numeric_limits<double>::epsilon());
    const double q = (endPosition - position) / step;
    return q >= 2147483647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int64_t>(q);
}

// Asks for the frames that the voice's next span will read (guessed as long
// as this one, at most 256 frames a channel), so that with many voices each
// streaming its own stretch of memory they arrive while the other voices of
// the block render, instead of one miss after another in the next span.
template <class F>
inline void prefetchAhead(const VoiceBlock<F>& b, double position, double increment, int numSamples) noexcept
{
#if defined(ORVANEL_SSE2_KERNELS)
    const double reach = static_cast<double>(numSamples) * increment;
    const int64_t frames = reach < 256.0 ? static_cast<int64_t>(reach) + 2 : 256;
    const int64_t firstFrame = static_cast<int64_t>(position);
    int64_t lastFrame = firstFrame + frames;
    if (lastFrame > b.frames - 1)
        lastFrame = b.frames - 1;
    if (lastFrame < firstFrame)
        return;
    const char* p = reinterpret_cast<const char*>(b.data.frame(firstFrame));
    const char* const end = reinterpret_cast<const char*>(b.data.frame(lastFrame));
    for (; p <= end; p += 64)
        _mm_prefetch(p, _MM_HINT_T2);
#else
    (void)b;
    (void)position;
    (void)increment;
    (void)numSamples;
#endif
}

// The first frames (up to eight cache lines a channel) that a voice of the
// usual kind (read position inside its sample) reads in a span.
inline void prefetchStart(const SamplerVoice& v, int numSamples) noexcept
{
#if defined(ORVANEL_SSE2_KERNELS)
    const OrvanelSampleBuffer* buffer = v.sample.get();
    if (buffer == nullptr || !buffer->isValid() || !(v.position >= 0.0) ||
        !(v.position < static_cast<double>(v.readableFrames)) || !(v.increment > 0.0 && v.increment < 64.0))
        return;
    // Up to eight cache lines of 64 bytes.
    const size_t frameBytes = buffer->bytesPerFrame();
    const size_t first = static_cast<size_t>(v.position);
    const size_t reach = static_cast<size_t>(static_cast<double>(numSamples) * v.increment) + 2;
    size_t last = first + (reach * frameBytes < 8 * 64 ? reach : 8 * 64 / frameBytes);
    if (last > static_cast<size_t>(v.readableFrames) - 1)
        last = static_cast<size_t>(v.readableFrames) - 1;
    const char* p = reinterpret_cast<const char*>(buffer->frameData()) + first * frameBytes;
    const char* const end = reinterpret_cast<const char*>(buffer->frameData()) + last * frameBytes;
    for (; p <= end; p += 64)
        _mm_prefetch(p, _MM_HINT_T0);
#else
    (void)v;
    (void)numSamples;
#endif
}

// Renders one voice for numSamples samples; returns false when it ended.
// Covers the usual case: a finite, positive increment and a position that
// started at 0, so every read position is in [0, endPosition). Frames from
// b.frames on (a streamed sample's frames that are not there yet) play as
// silence while the position moves on; underrun tells.
template <Output mode, class F>
bool renderVoiceFast(SamplerVoice& v, const VoiceBlock<F>& b, int32_t frames, int numSamples,
                     bool& underrun) noexcept
{
    const double endPosition = static_cast<double>(frames - 1);
    const double readEnd = static_cast<double>(b.frames - 1);
    const double increment = v.increment;
    double position = v.position;
    int i = 0;
    bool alive = true;
    while (i < numSamples)
    {
        if (position >= endPosition)
        {
            alive = false;
            break;
        }
        if (position >= readEnd)
        {
            underrun = true;
            v.exactStepsLeft = 0;
            v.safeSamplesLeft = 0;
            for (; i < numSamples; ++i)
            {
                if (position >= endPosition || (v.releasing && v.releaseRemaining <= 0))
                {
                    alive = false;
                    break;
                }
                if (v.releasing)
                    --v.releaseRemaining;
                position += increment;
            }
            break;
        }
        int64_t run = numSamples - i;
        if (v.releasing)
        {
            if (v.releaseRemaining <= 0)
            {
                alive = false;
                break;
            }
            if (v.releaseRemaining < run)
                run = v.releaseRemaining;
        }
        // At least one sample is safe: the position was just found below the
        // end. A bound found earlier still holds for the samples it has left.
        const int64_t safe =
            v.safeSamplesLeft > 0 ? v.safeSamplesLeft : samplesSafelyBelow(position, increment, readEnd);
        if (safe < run)
            run = safe > 1 ? safe : 1;
        v.safeSamplesLeft = safe - run > 0 ? safe - run : 0;
        const int count = static_cast<int>(run);
        Envelope e{v.velocity, v.releaseRemaining,
                   static_cast<float>(v.releaseTotal > 1 ? v.releaseTotal : 1), v.releaseStartLevel};
        if (v.releasing)
        {
            position = runVoice<mode, true>(b, position, increment, i, count, e, v);
            v.releaseRemaining = e.remaining;
        }
        else
        {
            position = runVoice<mode, false>(b, position, increment, i, count, e, v);
        }
        i += count;
    }
    v.position = position;
    // Samples that fit the caches need no help, and the asking costs.
    constexpr int64_t prefetchFromBytes = int64_t{1} << 21;
    if (alive && static_cast<int64_t>(frames) * static_cast<int64_t>(F::frameBytes) >= prefetchFromBytes)
        prefetchAhead(b, position, increment, numSamples);
    return alive;
}

// The same rules sample by sample, for voices whose increment is not a finite
// positive number (a device rate of 0, a negative or not-a-number rate): the
// read position may then leave the sample, and frames outside it read as 0.
template <Output mode, class F>
bool renderVoiceChecked(SamplerVoice& v, const VoiceBlock<F>& b, int32_t frames, int numSamples,
                        bool& underrun) noexcept
{
    const double endPosition = static_cast<double>(frames - 1);
    for (int i = 0; i < numSamples; ++i)
    {
        if (v.position >= endPosition)
            return false;
        float env = v.velocity;
        if (v.releasing)
        {
            if (v.releaseRemaining <= 0)
                return false;
            env = static_cast<float>(v.releaseRemaining) /
                  static_cast<float>(v.releaseTotal > 1 ? v.releaseTotal : 1) * v.releaseStartLevel;
            --v.releaseRemaining;
        }
        // Truncation is defined on (-2^31 - 1, 2^31); outside it (and for
        // not-a-number) the position lies off the sample anyway.
        const bool inRange = v.position > -2147483649.0 && v.position < 2147483648.0;
        const int32_t k = inRange ? static_cast<int32_t>(v.position) : -1;
        const float frac = inRange ? static_cast<float>(v.position - k) : 0.0f;
        float lv = 0.0f;
        float rv = 0.0f;
        if (k >= 0 && k < frames)
        {
            if (k >= b.frames || (k + 1 < frames && k + 1 >= b.frames))
                underrun = true;
            else
            {
                lv = b.data.left(k);
                rv = b.data.right(k);
                if (k + 1 < frames)
                {
                    lv = frac * (b.data.left(k + 1) - lv) + lv;
                    rv = frac * (b.data.right(k + 1) - rv) + rv;
                }
            }
        }
        const float l = lv * env * b.volume * b.gainLeft;
        const float r = rv * env * b.volume * b.gainRight;
        emit<mode>(b, i, l, r);
        v.position += v.increment;
    }
    return true;
}

template <Output mode, class F>
bool renderVoice(SamplerVoice& v, const VoiceBlock<F>& b, int32_t frames, int numSamples,
                 bool& underrun) noexcept
{
    const bool regular =
        v.increment > 0.0 && v.increment <= std::numeric_limits<double>::max() && v.position >= 0.0;
    return regular ? renderVoiceFast<mode>(v, b, frames, numSamples, underrun)
                   : renderVoiceChecked<mode>(v, b, frames, numSamples, underrun);
}

// The voice stops reading its sample's stream (every path that ends, steals
// or resets a voice comes here once).
inline void leaveStream(SamplerVoice& voice) noexcept
{
    if (voice.streaming)
    {
        voice.streaming = false;
        if (voice.sample && voice.sample->stream)
            voice.sample->stream->voiceStopped();
    }
}

void clearVoice(SamplerVoice& voice) noexcept
{
    leaveStream(voice);
    voice.active = false;
    voice.releasing = false;
    voice.pendingRelease = false;
    voice.sostenutoLatched = false;
    voice.note = -1;
    voice.channel = 0;
    voice.baseIncrement = 1.0;
    voice.position = 0.0;
    voice.increment = 1.0;
    voice.velocity = 0.0f;
    voice.releaseStartLevel = 0.0f;
    voice.releaseRemaining = 0;
    voice.releaseTotal = 0;
    voice.sample.reset();
    voice.exactStep = 0.0;
    voice.exactStepsLeft = 0;
    voice.safeSamplesLeft = 0;
    voice.readableFrames = 0;
    voice.underrunCounted = false;
}

// The two output channels of a render call and how the voices reach them.
struct Targets
{
    float* out0;
    float* out1;
    Output mode;
};

Targets targetsOf(float* const* outputs, int numChannels) noexcept
{
    Targets t{outputs[0], numChannels >= 2 ? outputs[1] : nullptr, Output::none};
    if (numChannels == 1)
        t.mode = t.out0 != nullptr ? Output::mono : Output::none;
    else if (t.out0 != nullptr && t.out1 != nullptr)
        t.mode = Output::stereo;
    else if (t.out0 != nullptr)
        t.mode = Output::leftOnly;
    else if (t.out1 != nullptr)
        t.mode = Output::rightOnly;
    return t;
}

// Adds one track's voices into the outputs up to sample index `to`, voice by
// voice in voice order: every voice from `from` on, or (ragged) each voice
// from the later of `from` and where it stands (renderedTo); only the voices
// of one MIDI channel when channel >= 0, which then stand at `to`. Voices
// that end are reset; the track still holds their buffer, so this never
// frees it.
void renderVoices(SamplerTrack& track, const Targets& targets, int from, int to, bool ragged, int channel,
                  bool withStrip = true) noexcept
{
    // A track on a bus of its own takes its volume and pan after its plug-ins.
    const float vol = withStrip ? limit(track.volume, 0.0f, 2.0f) : 1.0f;
    const float trackPan = withStrip ? limit(track.pan, -1.0f, 1.0f) : 0.0f;

    // Only the active voices cost anything: the walk stops after the last.
    // Each voice's first frames are asked for while the voice before it
    // renders, so that many voices reading memory of their own wait for it
    // one at a time less often. One channel's voices are found from its
    // mask.
    int activeLeft = track.activeVoices;
    const uint64_t candidates =
        channel >= 0 ? track.channelVoices[static_cast<size_t>(channel)] : ~uint64_t{0};
    auto nextActive = [&track, channel, candidates](int index) noexcept
    {
        if (channel < 0)
        {
            while (index < SamplerTrack::numVoices && !track.voices[static_cast<size_t>(index)].active)
                ++index;
            return index;
        }
        while (index < SamplerTrack::numVoices)
        {
            const uint64_t left = candidates >> index;
            if (left == 0)
                return SamplerTrack::numVoices;
            index += __builtin_ctzll(left);
            const SamplerVoice& v = track.voices[static_cast<size_t>(index)];
            if (v.active && v.channel == channel)
                break;
            ++index;
        }
        return index;
    };
    for (int index = nextActive(0); activeLeft > 0 && index < SamplerTrack::numVoices;)
    {
        const size_t slot = static_cast<size_t>(index);
        SamplerVoice& voice = track.voices[slot];
        --activeLeft;
        index = activeLeft > 0 ? nextActive(index + 1) : SamplerTrack::numVoices;
        int start = from;
        if (ragged && track.renderedTo[slot] > start)
            start = track.renderedTo[slot];
        if (channel >= 0)
            track.renderedTo[slot] = to;
        const int numSamples = to - start;
        if (numSamples <= 0)
            continue;
        if (index < SamplerTrack::numVoices)
            prefetchStart(track.voices[static_cast<size_t>(index)], numSamples);
        const OrvanelSampleBuffer* buffer = voice.sample.get();
        if (buffer == nullptr || !buffer->isValid())
            continue;
        const size_t ch = static_cast<size_t>(voice.channel);
        const float p = limit(trackPan + track.channelPan[ch], -1.0f, 1.0f);
        const float volume = vol * track.channelGain[ch];
        const float gainLeft = p > 0.0f ? 1.0f - p : 1.0f;
        const float gainRight = p < 0.0f ? 1.0f + p : 1.0f;
        float* const out0 = targets.out0 != nullptr ? targets.out0 + start : nullptr;
        float* const out1 = targets.out1 != nullptr ? targets.out1 + start : nullptr;
        const int32_t frames = frameCount(*buffer);
        SampleStream* const stream = voice.streaming ? buffer->stream.get() : nullptr;
        if (stream != nullptr && start == 0)
        {
            // The voice's first span of a block: what the reader has filled
            // by now, and how far the voice has come.
            const int64_t readable = stream->readableFrames();
            voice.readableFrames = readable < frames ? (readable > 0 ? readable : 0) : frames;
            voice.underrunCounted = false;
            stream->voiceReached(static_cast<int64_t>(voice.position));
        }
        const int32_t readable = static_cast<int32_t>(voice.readableFrames);
        bool underrun = false;
        const bool alive = samples::withFrames(
            buffer->format, buffer->channels, buffer->frameData(),
            [&](const auto data) noexcept
            {
                const VoiceBlock<decltype(data)> block{data,      readable, volume, gainLeft,
                                                       gainRight, out0,     out1};
                switch (targets.mode)
                {
                case Output::stereo:
                    return renderVoice<Output::stereo>(voice, block, frames, numSamples, underrun);
                case Output::leftOnly:
                    return renderVoice<Output::leftOnly>(voice, block, frames, numSamples, underrun);
                case Output::rightOnly:
                    return renderVoice<Output::rightOnly>(voice, block, frames, numSamples, underrun);
                case Output::mono:
                    return renderVoice<Output::mono>(voice, block, frames, numSamples, underrun);
                case Output::none:
                default:
                    return renderVoice<Output::none>(voice, block, frames, numSamples, underrun);
                }
            });
        if (underrun && stream != nullptr && !voice.underrunCounted)
        {
            stream->countUnderrun();
            voice.underrunCounted = true;
        }
        if (!alive)
        {
            clearVoice(voice);
            --track.activeVoices;
        }
    }
}

// Whether a channel message changes the samples of its channel's voices
// (volume, pan, expression, pedals, bend and its range, the reset messages).
inline bool changesSound(const ScheduledNote& message) noexcept
{
    if ((message.status & 0xF0) == 0xE0)
        return true;
    if ((message.status & 0xF0) != 0xB0)
        return false;
    switch (message.data1)
    {
    case 6:
    case 7:
    case 10:
    case 11:
    case 38:
    case 64:
    case 66:
    case 120:
    case 121:
    case 123:
        return true;
    default:
        return false;
    }
}

inline int32_t channelIndex(int32_t channel) noexcept
{
    return channel < 0 ? 0 : channel > 15 ? 15 : channel;
}

// A note's offset in the block: within [0, numSamples] and not before the
// offset of the note before it (previous).
inline int32_t noteOffset(int32_t offset, int numSamples, int32_t previous) noexcept
{
    int32_t at = offset < numSamples ? offset : numSamples;
    at = at > 0 ? at : 0;
    return at > previous ? at : previous;
}

} // namespace

NativeSampler::NativeSampler()
{
    noteLinks.reserve(reservedBlockNotes);
}

NativeSampler::~NativeSampler() = default;

NativeSampler::TrackRecord NativeSampler::makeTrackRecord()
{
    TrackMap scratch;
    scratch.emplace(0, SamplerTrack{});
    return scratch.extract(scratch.begin());
}

void NativeSampler::adoptTrack(int32_t trackId, TrackRecord& record) noexcept
{
    if (record.empty())
        return;
    const auto it = tracks.lower_bound(trackId);
    if (it != tracks.end() && it->first == trackId)
        return;
    record.key() = trackId;
    tracks.insert(it, std::move(record));
}

void NativeSampler::resetVoice(SamplerVoice& voice) noexcept
{
    clearVoice(voice);
}

void NativeSampler::resetAllVoices(SamplerTrack& track) noexcept
{
    for (SamplerVoice& voice : track.voices)
        resetVoice(voice);
    track.activeVoices = 0;
    track.channelVoices.fill(0);
}

SamplerTrack* NativeSampler::findTrack(int32_t trackId) noexcept
{
    const auto it = tracks.find(trackId);
    return it == tracks.end() ? nullptr : &it->second;
}

SamplerTrack* NativeSampler::getOrCreateTrack(int32_t trackId) noexcept
{
    const auto it = tracks.lower_bound(trackId);
    if (it != tracks.end() && it->first == trackId)
        return &it->second;
    try
    {
        return &tracks.emplace_hint(it, trackId, SamplerTrack{})->second;
    }
    catch (...)
    {
        return nullptr;
    }
}

void NativeSampler::noteOn(int32_t trackId, int32_t note, float velocity, double deviceSampleRate) noexcept
{
    noteOn(trackId, 0, note, velocity, deviceSampleRate);
}

void NativeSampler::noteOff(int32_t trackId, int32_t note, double deviceSampleRate) noexcept
{
    if (SamplerTrack* track = findTrack(trackId))
        releaseNote(*track, -1, note, deviceSampleRate);
}

void NativeSampler::noteOn(int32_t trackId, int32_t channel, int32_t note, float velocity,
                           double deviceSampleRate) noexcept
{
    if (SamplerTrack* track = findTrack(trackId))
        startVoice(*track, channelIndex(channel), note, velocity, deviceSampleRate);
}

void NativeSampler::noteOff(int32_t trackId, int32_t channel, int32_t note, double deviceSampleRate) noexcept
{
    if (SamplerTrack* track = findTrack(trackId))
        releaseNote(*track, channelIndex(channel), note, deviceSampleRate);
}

void NativeSampler::channelMessage(int32_t trackId, int status, int data1, int data2,
                                   double deviceSampleRate) noexcept
{
    if (SamplerTrack* track = findTrack(trackId))
        applyChannelMessage(*track, status, data1, data2, deviceSampleRate);
}

void NativeSampler::startVoice(SamplerTrack& track, int32_t channel, int32_t note, float velocity,
                               double deviceSampleRate) noexcept
{
    if (!track.sample || !track.sample->isValid())
        return;

    SamplerVoice* voice = nullptr;
    for (SamplerVoice& candidate : track.voices)
    {
        if (!candidate.active)
        {
            voice = &candidate;
            ++track.activeVoices;
            break;
        }
    }
    if (voice == nullptr)
    {
        // All busy: take the voices in turn, cut off without a fade.
        voice = &track.voices[track.stealCounter % SamplerTrack::numVoices];
        ++track.stealCounter;
    }

    // A taken voice lets go of the stream it read.
    leaveStream(*voice);
    const size_t slot = static_cast<size_t>(voice - track.voices.data());
    for (uint64_t& mask : track.channelVoices)
        mask &= ~(uint64_t{1} << slot);
    track.channelVoices[static_cast<size_t>(channel)] |= uint64_t{1} << slot;
    voice->active = true;
    voice->releasing = false;
    voice->pendingRelease = false;
    voice->sostenutoLatched = false;
    voice->note = note;
    voice->channel = channel;
    voice->position = 0.0;
    voice->velocity = limit(velocity, 0.0f, 1.0f);
    voice->releaseStartLevel = 0.0f;
    voice->releaseRemaining = 0;
    voice->releaseTotal = 0;
    voice->exactStepsLeft = 0;
    voice->safeSamplesLeft = 0;
    // A taken voice already plays this very buffer (see the header), so this
    // never drops the last reference of another one.
    voice->sample = track.sample;
    const int64_t frames = track.sample->frames;
    voice->readableFrames = frames;
    voice->underrunCounted = false;
    if (SampleStream* stream = track.sample->stream.get())
    {
        stream->voiceStarted(0);
        voice->streaming = true;
        const int64_t readable = stream->readableFrames();
        voice->readableFrames = readable < frames ? (readable > 0 ? readable : 0) : frames;
    }
    const double semitones =
        static_cast<double>(static_cast<int64_t>(note) - track.rootKey) + track.pitchCorrectionCents / 100.0;
    voice->baseIncrement =
        static_cast<double>(track.sample->sampleRate) * std::pow(2.0, semitones / 12.0) / deviceSampleRate;
    const MidiChannelState& state = track.channels[static_cast<size_t>(channel)];
    voice->increment = state.pitchBend == 0 ? voice->baseIncrement : voice->baseIncrement * state.bendRatio();
}

void NativeSampler::startRelease(SamplerVoice& voice, double deviceSampleRate) noexcept
{
    const int32_t releaseSamples = truncateToInt32(deviceSampleRate * releaseSeconds);
    voice.pendingRelease = false;
    voice.releaseStartLevel = voice.velocity;
    voice.releasing = true;
    voice.releaseTotal = releaseSamples;
    voice.releaseRemaining = releaseSamples;
}

void NativeSampler::releaseNote(SamplerTrack& track, int32_t channel, int32_t note,
                                double deviceSampleRate) noexcept
{
    for (SamplerVoice& voice : track.voices)
    {
        if (voice.active && voice.note == note && !voice.releasing &&
            (channel < 0 || voice.channel == channel))
        {
            // A pedal holds the note until it is let up.
            if (track.channels[static_cast<size_t>(voice.channel)].sustain || voice.sostenutoLatched)
                voice.pendingRelease = true;
            else
                startRelease(voice, deviceSampleRate);
        }
    }
}

uint32_t NativeSampler::applyChannelMessage(SamplerTrack& track, int status, int data1, int data2,
                                            double deviceSampleRate) noexcept
{
    const int32_t channel = status & 0x0F;
    MidiChannelState& state = track.channels[static_cast<size_t>(channel)];
    const uint32_t change = state.apply(status, data1, data2);
    constexpr uint32_t voiceChanges = MidiChannelState::pitchChanged | MidiChannelState::sustainReleased |
                                      MidiChannelState::sostenutoPressed |
                                      MidiChannelState::sostenutoReleased | MidiChannelState::allSoundOff |
                                      MidiChannelState::allNotesOff;
    if ((change & (MidiChannelState::gainChanged | MidiChannelState::panChanged)) != 0)
    {
        track.channelGain[static_cast<size_t>(channel)] = state.gain();
        track.channelPan[static_cast<size_t>(channel)] = state.panPosition();
    }
    if ((change & voiceChanges) == 0 || track.activeVoices == 0)
        return change;
    const bool pitch = (change & MidiChannelState::pitchChanged) != 0;
    const double ratio = pitch ? state.bendRatio() : 1.0;
    if (change == MidiChannelState::pitchChanged)
    {
        // The common stream: only the increments change.
        for (uint64_t mask = track.channelVoices[static_cast<size_t>(channel)]; mask != 0; mask &= mask - 1)
        {
            SamplerVoice& voice = track.voices[static_cast<size_t>(__builtin_ctzll(mask))];
            if (voice.active && voice.channel == channel)
            {
                voice.increment = state.pitchBend == 0 ? voice.baseIncrement : voice.baseIncrement * ratio;
                // The cached runs were worked out for the old increment.
                voice.exactStepsLeft = 0;
                voice.safeSamplesLeft = 0;
            }
        }
        return change;
    }
    for (uint64_t mask = track.channelVoices[static_cast<size_t>(channel)]; mask != 0; mask &= mask - 1)
    {
        SamplerVoice& voice = track.voices[static_cast<size_t>(__builtin_ctzll(mask))];
        if (!voice.active || voice.channel != channel)
            continue;
        if ((change & MidiChannelState::allSoundOff) != 0)
        {
            clearVoice(voice);
            --track.activeVoices;
            continue;
        }
        if (pitch)
        {
            voice.increment = state.pitchBend == 0 ? voice.baseIncrement : voice.baseIncrement * ratio;
            voice.exactStepsLeft = 0;
            voice.safeSamplesLeft = 0;
        }
        if ((change & MidiChannelState::sostenutoPressed) != 0 && !voice.releasing && !voice.pendingRelease)
            voice.sostenutoLatched = true;
        if ((change & MidiChannelState::sostenutoReleased) != 0)
            voice.sostenutoLatched = false;
        if ((change & MidiChannelState::allNotesOff) != 0 && !voice.releasing)
            voice.pendingRelease = true;
        if (voice.pendingRelease && !voice.releasing && !state.sustain && !voice.sostenutoLatched)
            startRelease(voice, deviceSampleRate);
    }
    return change;
}

void NativeSampler::render(float* const* outputs, int numChannels, int numSamples) noexcept
{
    renderBlock(outputs, numChannels, numSamples, nullptr, 0, 0.0);
}

void NativeSampler::renderBlock(float* const* outputs, int numChannels, int numSamples,
                                const ScheduledNote* notes, size_t count, double deviceSampleRate,
                                const BlockRouting& routing) noexcept
{
    const bool audible = outputs != nullptr && numChannels > 0 && numSamples > 0;
    if (notes == nullptr)
        count = 0;
    if (!audible && count == 0)
        return;
    // The same steps a block renderer takes with its jobs, on this thread;
    // longer blocks than a track's buffer go piece by piece.
    const int piece = SamplerTrack::mixSamples;
    if (numSamples > piece)
    {
        float* pieceOutputs[2] = {};
        const int channels = numChannels < 2 ? numChannels : 2;
        size_t taken = 0;
        for (int done = 0; done < numSamples; done += piece)
        {
            const int length = numSamples - done < piece ? numSamples - done : piece;
            size_t upTo = taken;
            while (upTo < count && notes[upTo].blockOffset < done + length)
                ++upTo;
            if (done + length >= numSamples)
                upTo = count;
            for (int c = 0; c < channels; ++c)
                pieceOutputs[c] = outputs[c] != nullptr ? outputs[c] + done : nullptr;
            // The buses from the piece's first sample on.
            TrackBus pieceBuses[maxPieceBuses];
            BlockRouting pieceRouting = routing;
            pieceRouting.busCount = routing.busCount < maxPieceBuses ? routing.busCount : maxPieceBuses;
            for (size_t b = 0; b < pieceRouting.busCount; ++b)
                pieceBuses[b] = {routing.buses[b].trackId, routing.buses[b].left + done,
                                 routing.buses[b].right + done};
            pieceRouting.buses = pieceRouting.busCount > 0 ? pieceBuses : nullptr;
            renderPiece(pieceOutputs, channels, length, notes + taken, upTo - taken, deviceSampleRate,
                        pieceRouting, done);
            taken = upTo;
        }
        return;
    }
    renderPiece(outputs, numChannels, numSamples, notes, count, deviceSampleRate, routing, 0);
}

void NativeSampler::renderPiece(float* const* outputs, int numChannels, int numSamples,
                                const ScheduledNote* notes, size_t count, double deviceSampleRate,
                                const BlockRouting& routing, int32_t offsetShift) noexcept
{
    const size_t stretches =
        beginTracks(outputs, numChannels, numSamples, notes, count, deviceSampleRate, offsetShift);
    for (size_t stretch = 0; stretch < stretches; ++stretch)
    {
        linkStretch(stretch);
        size_t bus = 0; // the buses come in track order, as the tracks do
        for (auto& entry : tracks)
        {
            while (bus < routing.busCount && routing.buses[bus].trackId < entry.first)
                ++bus;
            const bool routed = bus < routing.busCount && routing.buses[bus].trackId == entry.first;
            renderTrack(entry.second, routed ? &routing.buses[bus] : nullptr, stretch + 1 == stretches);
        }
    }
    size_t bus = 0;
    for (auto& entry : tracks)
    {
        while (bus < routing.busCount && routing.buses[bus].trackId < entry.first)
            ++bus;
        const bool routed = bus < routing.busCount && routing.buses[bus].trackId == entry.first;
        if (routed)
            continue;
        addTrackInto(entry.second, outputs, numChannels, numSamples);
        // Tracks on buses are metered after their plug-ins and strip.
        if (routing.meters != nullptr && isMetered(entry.second))
            routing.meters->add(entry.first, entry.second.peakLeft, entry.second.peakRight);
    }
}

size_t NativeSampler::beginTracks(float* const* outputs, int numChannels, int numSamples,
                                  const ScheduledNote* notes, size_t count, double deviceSampleRate,
                                  int32_t offsetShift) noexcept
{
    BlockContext& b = block;
    b.offsetShift = offsetShift;
    b.audible = outputs != nullptr && numChannels > 0 && numSamples > 0;
    b.notes = notes;
    b.count = notes != nullptr ? count : 0;
    b.numSamples = numSamples > 0 ? numSamples : 0;
    b.rate = deviceSampleRate;
    b.anySolo = anyTrackSoloed();
    b.mode = static_cast<int>(b.audible ? targetsOf(outputs, numChannels).mode : Output::none);
    b.stretch = 0;
    b.first = 0;
    b.last = 0;
    b.stretchStart = 0;
    b.stretchEnd = 0;
    b.lastOffset = 0;
    const size_t stretchSize = noteLinks.capacity() > 0 ? noteLinks.capacity() : 1;
    b.stretches = b.count > 0 ? (b.count + stretchSize - 1) / stretchSize : 1;
    return b.stretches;
}

void NativeSampler::linkStretch(size_t stretch) noexcept
{
    // The notes go in stretches of at most the reserved number (one stretch
    // in all but huge blocks). Each stretch first links every note to the
    // track it acts on, in the order given; then every track renders and
    // takes its own notes up to where the next stretch's first note acts.
    // Tracks never see each other's notes, so this is the same as the whole
    // block span by span, only each track is split at its own notes alone.
    BlockContext& b = block;
    const size_t stretchSize = noteLinks.capacity() > 0 ? noteLinks.capacity() : 1;
    b.stretch = stretch;
    b.first = stretch * stretchSize < b.count ? stretch * stretchSize : b.count;
    b.last = b.count - b.first > stretchSize ? b.first + stretchSize : b.count;
    b.stretchStart = stretch == 0 ? 0 : b.stretchEnd;
    ++noteStretch;
    noteLinks.clear();
    for (size_t i = b.first; i < b.last; ++i)
    {
        const ScheduledNote& note = b.notes[i];
        b.lastOffset = noteOffset(note.blockOffset - b.offsetShift, b.numSamples, b.lastOffset);
        // A note of a track that does not exist does nothing.
        SamplerTrack* track = findTrack(note.trackId);
        const uint32_t index = static_cast<uint32_t>(i - b.first);
        noteLinks.push_back({b.lastOffset, 0}); // within the capacity: no allocation
        if (track == nullptr)
            continue;
        if (track->noteStretch != noteStretch)
        {
            track->noteStretch = noteStretch;
            track->firstNote = index;
        }
        else
        {
            noteLinks[track->lastNote].next = index;
        }
        track->lastNote = index;
    }
    b.stretchEnd = b.last < b.count
                       ? noteOffset(b.notes[b.last].blockOffset - b.offsetShift, b.numSamples, b.lastOffset)
                       : b.numSamples;
}

bool NativeSampler::isMetered(const SamplerTrack& track) noexcept
{
    return track.sample != nullptr || track.instrument != nullptr;
}

void NativeSampler::renderTrack(SamplerTrack& track, const TrackBus* bus, bool lastStretch) noexcept
{
    const BlockContext& b = block;
    const Output mode = static_cast<Output>(b.mode);
    const bool routed = bus != nullptr;
    const int numSamples = b.numSamples;
    if (b.stretch == 0)
    {
        track.peakLeft = 0.0f;
        track.peakRight = 0.0f;
        track.mixed = false;
    }
    // A track on a bus renders into it without its strip; every other one
    // into its own buffer with it, laid out as the outputs are.
    const bool intoLeft = mode == Output::stereo || mode == Output::leftOnly || mode == Output::mono;
    const bool intoRight = mode == Output::stereo || mode == Output::rightOnly;
    const Targets targets = routed ? Targets{bus->left, bus->right, Output::stereo}
                                   : Targets{intoLeft ? track.mixLeft.data() : nullptr,
                                             intoRight ? track.mixRight.data() : nullptr, mode};
    const bool heard = b.audible && !track.mute && !(b.anySolo && !track.solo);
    auto startMix = [&]() noexcept
    {
        if (track.mixed || routed)
            return;
        track.mixed = true;
        const size_t bytes = sizeof(float) * static_cast<size_t>(numSamples);
        if (targets.out0 != nullptr)
            std::memset(targets.out0, 0, bytes);
        if (targets.out1 != nullptr)
            std::memset(targets.out1, 0, bytes);
    };
    const ScheduledNote* notes = b.notes + b.first;

    if (track.instrument)
    {
        // A whole instrument takes its notes at their offsets and renders
        // the block once, after the last stretch.
        if (track.noteStretch == noteStretch)
            for (uint32_t index = track.firstNote;; index = noteLinks[index].next)
            {
                instrumentEvent(track, notes[index], noteLinks[index].offset, b.rate);
                if (index == track.lastNote)
                    break;
            }
        if (lastStretch && heard && numSamples > 0)
        {
            startMix();
            renderInstrument(track, targets.out0, mode == Output::mono ? nullptr : targets.out1,
                             mode == Output::mono, numSamples, routed);
        }
        if (lastStretch)
            track.instrumentVoices = track.instrument->getActiveVoiceCount();
    }
    else
    {
        // Skipped tracks keep their voices exactly where they are, and
        // still take their notes.
        auto renderRange = [&](int from, int to, bool raggedNow, int channel) noexcept
        {
            startMix();
            renderVoices(track, targets, from, to, raggedNow, channel, !routed);
        };
        int at = b.stretchStart;
        // Some voices (of the channels whose messages came) stand further
        // than at, each at its renderedTo.
        bool ragged = false;
        if (track.noteStretch == noteStretch)
        {
            for (uint32_t index = track.firstNote;; index = noteLinks[index].next)
            {
                const NoteLink& link = noteLinks[index];
                const ScheduledNote& note = notes[index];
                if (isNoteEvent(note))
                {
                    if (link.offset > at)
                    {
                        if (heard && track.activeVoices > 0)
                            renderRange(at, link.offset, ragged, -1);
                        at = link.offset;
                        ragged = false;
                    }
                    const int32_t channel = channelIndex(note.channel);
                    if (startsNote(note))
                        startVoice(track, channel, note.note, note.velocity, b.rate);
                    else
                        releaseNote(track, channel, note.note, b.rate);
                }
                else
                {
                    // Only the voices of the message's channel render up to
                    // it, and only when it changes how they sound.
                    if (link.offset > at && heard && track.activeVoices > 0 && changesSound(note))
                    {
                        if (!ragged)
                        {
                            track.renderedTo.fill(at);
                            ragged = true;
                        }
                        renderRange(at, link.offset, true, note.status & 0x0F);
                    }
                    applyChannelMessage(track, note.status, note.data1, note.data2, b.rate);
                }
                if (index == track.lastNote)
                    break;
            }
        }
        if ((b.stretchEnd > at || ragged) && heard && track.activeVoices > 0)
            renderRange(at, b.stretchEnd, ragged, -1);
    }

    // The peaks of what the track adds (a mono target meters both sides
    // alike); tracks on buses are metered after their plug-ins and strip.
    if (lastStretch && track.mixed && !routed)
    {
        auto peakOf = [numSamples](const float* samples) noexcept
        {
            float peak = 0.0f;
            for (int i = 0; i < numSamples; ++i)
            {
                const float value = std::fabs(samples[i]);
                peak = value > peak ? value : peak;
            }
            return peak;
        };
        track.peakLeft = targets.out0 != nullptr ? peakOf(targets.out0) : 0.0f;
        track.peakRight = targets.out1 != nullptr ? peakOf(targets.out1) : 0.0f;
        if (mode == Output::mono)
            track.peakRight = track.peakLeft;
        else if (mode == Output::rightOnly)
            track.peakLeft = track.peakRight;
    }
}

void NativeSampler::addTrackInto(const SamplerTrack& track, float* const* outputs, int numChannels,
                                 int numSamples) noexcept
{
    if (!track.mixed || outputs == nullptr || numChannels <= 0 || numSamples > SamplerTrack::mixSamples)
        return;
    const Targets targets = targetsOf(outputs, numChannels);
    const bool fromLeft =
        targets.mode == Output::stereo || targets.mode == Output::leftOnly || targets.mode == Output::mono;
    const bool fromRight = targets.mode == Output::stereo || targets.mode == Output::rightOnly;
    if (fromLeft)
        for (int i = 0; i < numSamples; ++i)
            targets.out0[i] += track.mixLeft[static_cast<size_t>(i)];
    if (fromRight)
        for (int i = 0; i < numSamples; ++i)
            targets.out1[i] += track.mixRight[static_cast<size_t>(i)];
}

int NativeSampler::trackWeight(const SamplerTrack& track) noexcept
{
    if (track.instrument)
        return 2 * track.instrumentVoices;
    return track.activeVoices;
}

NativeSampler::Strip NativeSampler::stripOf(int32_t trackId, bool anySolo) const noexcept
{
    Strip strip;
    const auto found = tracks.find(trackId);
    if (found == tracks.end())
    {
        strip.heard = !anySolo;
        return strip;
    }
    return stripOf(found->second, anySolo);
}

NativeSampler::Strip NativeSampler::stripOf(const SamplerTrack& track, bool anySolo) noexcept
{
    Strip strip;
    const float pan = limit(track.pan, -1.0f, 1.0f);
    strip.volume = limit(track.volume, 0.0f, 2.0f);
    strip.gainLeft = pan > 0.0f ? 1.0f - pan : 1.0f;
    strip.gainRight = pan < 0.0f ? 1.0f + pan : 1.0f;
    strip.heard = !track.mute && !(anySolo && !track.solo);
    return strip;
}

bool NativeSampler::anyTrackSoloed() const noexcept
{
    for (const auto& entry : tracks)
        if (entry.second.solo)
            return true;
    return false;
}

void NativeSampler::createTrack(int32_t trackId)
{
    getOrCreateTrack(trackId);
}

void NativeSampler::clearTrack(int32_t trackId, SampleBufferPtr& sample,
                               std::unique_ptr<InstrumentVoicePool>& instrument,
                               std::unique_ptr<InstrumentPresetTable>& presets) noexcept
{
    SamplerTrack* track = findTrack(trackId);
    if (track == nullptr)
        return;
    resetAllVoices(*track);
    sample = std::move(track->sample);
    instrument = std::move(track->instrument);
    presets = std::move(track->presets);
}

SampleBufferPtr NativeSampler::clearTrack(int32_t trackId) noexcept
{
    SampleBufferPtr sample;
    std::unique_ptr<InstrumentVoicePool> instrument;
    std::unique_ptr<InstrumentPresetTable> presets;
    clearTrack(trackId, sample, instrument, presets);
    return sample;
}

void NativeSampler::installInstrument(int32_t trackId, std::unique_ptr<InstrumentVoicePool>& pool,
                                      std::unique_ptr<InstrumentPresetTable>& presets) noexcept
{
    SamplerTrack* track = findTrack(trackId);
    if (track == nullptr)
        return;
    resetAllVoices(*track);
    track->instrument.swap(pool);
    track->presets.swap(presets);
    for (auto* pedalKeys :
         {&track->sustainedKeys, &track->keysDown, &track->sostenutoKeys, &track->sostenutoHeldKeys})
        for (auto& keys : *pedalKeys)
            keys = {0, 0};
    // The new instrument follows the channels' controllers from the start.
    if (track->instrument)
        for (int channel = 0; channel < 16; ++channel)
        {
            const MidiChannelState& state = track->channels[static_cast<size_t>(channel)];
            const float pan = state.panPosition();
            const float gain = state.gain();
            track->instrument->setChannelMix(channel, gain * (pan > 0.0f ? 1.0f - pan : 1.0f),
                                             gain * (pan < 0.0f ? 1.0f + pan : 1.0f));
            track->instrument->setChannelBend(channel, state.bendSemitones() * 100.0);
        }
}

std::unique_ptr<InstrumentVoicePool>
NativeSampler::installInstrument(int32_t trackId, std::unique_ptr<InstrumentVoicePool> pool) noexcept
{
    std::unique_ptr<InstrumentPresetTable> presets;
    installInstrument(trackId, pool, presets);
    return pool;
}

void NativeSampler::instrumentEvent(SamplerTrack& track, const ScheduledNote& event, int offset,
                                    double deviceSampleRate) noexcept
{
    InstrumentVoicePool& pool = *track.instrument;
    pool.setOutputRate(deviceSampleRate);
    if (isNoteEvent(event))
    {
        const int channel = event.channel < 0 ? 0 : (event.channel > 15 ? 15 : event.channel);
        const int key = event.note < 0 ? 0 : (event.note > 127 ? 127 : event.note);
        const size_t c = static_cast<size_t>(channel);
        const size_t word = static_cast<size_t>(key >> 6);
        const uint64_t bit = uint64_t{1} << (key & 63);
        if (startsNote(event))
        {
            track.keysDown[c][word] |= bit;
            pool.noteOn(channel, key, event.velocity, offset);
            return;
        }
        track.keysDown[c][word] &= ~bit;
        // The sustain pedal holds the note-off back until the pedal goes up;
        // so does the sostenuto pedal for the keys that were down when it
        // went down.
        if (track.channels[c].sustain)
        {
            track.sustainedKeys[c][word] |= bit;
            return;
        }
        if (track.channels[c].sostenuto && (track.sostenutoKeys[c][word] & bit) != 0)
        {
            track.sostenutoHeldKeys[c][word] |= bit;
            return;
        }
        pool.noteOff(channel, key, offset);
        return;
    }
    const int channel = event.status & 0x0F;
    MidiChannelState& state = track.channels[static_cast<size_t>(channel)];
    const uint32_t changes = state.apply(event.status, event.data1, event.data2);
    if ((changes & MidiChannelState::programChanged) && track.presets)
        if (const InstrumentProgram* chosen =
                track.presets->choose(state.presetBank(channel), state.program, channel == 9))
            pool.setChannelProgram(channel, chosen);
    if (changes & (MidiChannelState::gainChanged | MidiChannelState::panChanged))
    {
        const float pan = state.panPosition();
        const float gain = state.gain();
        pool.setChannelMix(channel, gain * (pan > 0.0f ? 1.0f - pan : 1.0f),
                           gain * (pan < 0.0f ? 1.0f + pan : 1.0f));
    }
    if (changes & MidiChannelState::pitchChanged)
        pool.setChannelBend(channel, state.bendSemitones() * 100.0);
    std::array<uint64_t, 2>& pedalled = track.sustainedKeys[static_cast<size_t>(channel)];
    std::array<uint64_t, 2>& caught = track.sostenutoKeys[static_cast<size_t>(channel)];
    std::array<uint64_t, 2>& caughtUp = track.sostenutoHeldKeys[static_cast<size_t>(channel)];
    if (changes & (MidiChannelState::allSoundOff | MidiChannelState::allNotesOff))
    {
        if (changes & MidiChannelState::allSoundOff)
            pool.silenceChannel(channel);
        else
            pool.releaseChannel(channel);
        for (auto* keys : {&pedalled, &caught, &caughtUp, &track.keysDown[static_cast<size_t>(channel)]})
            *keys = {0, 0};
        return;
    }
    if (changes & MidiChannelState::sustainReleased)
    {
        for (size_t word = 0; word < 2; ++word)
        {
            // Keys the sostenuto pedal still holds wait for it instead.
            const uint64_t stillCaught = state.sostenuto ? pedalled[word] & caught[word] : 0;
            caughtUp[word] |= stillCaught;
            pedalled[word] &= ~stillCaught;
        }
        for (int key = 0; key < 128; ++key)
            if ((pedalled[static_cast<size_t>(key >> 6)] >> (key & 63)) & 1u)
                pool.noteOff(channel, key, offset);
        pedalled = {0, 0};
    }
    if (changes & MidiChannelState::sostenutoPressed)
    {
        caught = track.keysDown[static_cast<size_t>(channel)];
        caughtUp = {0, 0};
    }
    if (changes & MidiChannelState::sostenutoReleased)
    {
        for (int key = 0; key < 128; ++key)
        {
            const size_t word = static_cast<size_t>(key >> 6);
            const uint64_t bit = uint64_t{1} << (key & 63);
            if ((caughtUp[word] & bit) == 0)
                continue;
            if (state.sustain)
                pedalled[word] |= bit; // the sustain pedal takes the note over
            else
                pool.noteOff(channel, key, offset);
        }
        caught = {0, 0};
        caughtUp = {0, 0};
    }
}

void NativeSampler::allVoicesOff() noexcept
{
    for (auto& entry : tracks)
    {
        resetAllVoices(entry.second);
        if (entry.second.instrument)
            entry.second.instrument->reset();
    }
}

void NativeSampler::renderInstrument(SamplerTrack& track, float* out0, float* out1, bool mono, int numSamples,
                                     bool routed) noexcept
{
    InstrumentVoicePool& pool = *track.instrument;
    pool.setOutputRate(block.rate);
    // On its bus the track takes its strip after its plug-ins.
    const float gainLeft = routed ? 1.0f : track.volume * (track.pan > 0.0f ? 1.0f - track.pan : 1.0f);
    const float gainRight = routed ? 1.0f : track.volume * (track.pan < 0.0f ? 1.0f + track.pan : 1.0f);
    alignas(32) float instrumentLeft[instrumentChunk];
    alignas(32) float instrumentRight[instrumentChunk];
    for (int from = 0; from < numSamples; from += instrumentChunk)
    {
        const int n = numSamples - from < instrumentChunk ? numSamples - from : instrumentChunk;
        for (int i = 0; i < n; ++i)
            instrumentLeft[i] = instrumentRight[i] = 0.0f;
        pool.renderAdd(instrumentLeft, instrumentRight, n);
        if (routed)
        {
            for (int i = 0; i < n; ++i)
            {
                out0[from + i] += instrumentLeft[i];
                out1[from + i] += instrumentRight[i];
            }
            continue;
        }
        if (mono)
        {
            for (int i = 0; i < n; ++i)
                out0[from + i] += (instrumentLeft[i] * gainLeft + instrumentRight[i] * gainRight) * 0.5f;
            continue;
        }
        if (out0 != nullptr)
            for (int i = 0; i < n; ++i)
                out0[from + i] += instrumentLeft[i] * gainLeft;
        if (out1 != nullptr)
            for (int i = 0; i < n; ++i)
                out1[from + i] += instrumentRight[i] * gainRight;
    }
}

void NativeSampler::setTrackVolume(int32_t trackId, float volume)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
        track->volume = limit(volume, 0.0f, 2.0f);
}

void NativeSampler::setTrackPan(int32_t trackId, float pan)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
        track->pan = limit(pan, -1.0f, 1.0f);
}

void NativeSampler::setTrackMute(int32_t trackId, bool mute)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
        track->mute = mute;
}

void NativeSampler::setTrackSolo(int32_t trackId, bool solo)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
        track->solo = solo;
}

SampleBufferPtr NativeSampler::installSample(int32_t trackId, SampleBufferPtr sample, int32_t rootKey,
                                             double pitchCorrectionCents) noexcept
{
    SamplerTrack* track = getOrCreateTrack(trackId);
    if (track == nullptr)
        return sample;
    track->rootKey = rootKey;
    track->pitchCorrectionCents = std::isfinite(pitchCorrectionCents) ? pitchCorrectionCents : 0.0;
    // The voices go first, so none of them outlives the old buffer; the old
    // buffer itself goes back to the caller.
    resetAllVoices(*track);
    track->sample.swap(sample);
    return sample;
}

bool NativeSampler::loadInstrumentIntoTrack(int32_t trackId, const char* path, int32_t rootKey,
                                            std::string& error)
{
    LoadedInstrument loaded;
    if (!loadInstrumentFile(path, rootKey, loaded, error))
        return false;
    if (!loaded.sample || !loaded.sample->isValid())
    {
        error = "Instrument loader returned no valid sample data.";
        return false;
    }
    installSample(trackId, std::move(loaded.sample), loaded.rootKey, loaded.pitchCorrectionCents);
    error.clear();
    return true;
}

bool NativeSampler::loadSampleIntoTrack(int32_t trackId, const char* path, int32_t rootKey,
                                        std::string& error)
{
    // Installed without a validity test: a file whose header rate is 0 is
    // accepted and the track stays silent, since render skips such buffers.
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    if (!readWavFile(*buffer, path, error))
        return false;
    installSample(trackId, std::move(buffer), rootKey);
    error.clear();
    return true;
}

bool NativeSampler::getTrackState(int32_t trackId, TrackState& state) const
{
    const auto it = tracks.find(trackId);
    if (it == tracks.end())
        return false;
    const SamplerTrack& track = it->second;
    state.rootKey = track.rootKey;
    state.volume = track.volume;
    state.pan = track.pan;
    state.mute = track.mute;
    state.solo = track.solo;
    state.sample = track.sample.get();
    state.stealCounter = track.stealCounter;
    state.channels = track.channels;
    state.instrumentVoices = track.instrument ? track.instrument->getActiveVoiceCount() : -1;
    for (size_t i = 0; i < track.voices.size(); ++i)
    {
        const SamplerVoice& v = track.voices[i];
        VoiceState& s = state.voices[i];
        s.active = v.active;
        s.releasing = v.releasing;
        s.pendingRelease = v.pendingRelease;
        s.note = v.note;
        s.channel = v.channel;
        s.position = v.position;
        s.increment = v.increment;
        s.velocity = v.velocity;
        s.releaseStartLevel = v.releaseStartLevel;
        s.releaseRemaining = v.releaseRemaining;
        s.releaseTotal = v.releaseTotal;
        s.sample = v.sample.get();
    }
    return true;
}

size_t NativeSampler::getNumTracks() const
{
    return tracks.size();
}
