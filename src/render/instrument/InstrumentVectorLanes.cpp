#include "render/instrument/InstrumentVoicePool.h"

#include "dsp/SampleFrames.h"
#include "render/Interpolation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

namespace
{
// What a lane without a voice reads: silence on both sides of its point.
alignas(32) const float silentFrames[64] = {};
const uint8_t* const silentPoint = reinterpret_cast<const uint8_t*>(silentFrames + 32);

// Eight lanes' reading, filtering and envelope state, a sample at a time.
// F: the format of every lane's frames; packed: every lane reads a mono
// sample (a frame and the next are neighbours); K: the kernel.
template <SampleFormat F, bool packed, Interpolation K> struct VectorLanes
{
    __m256i fraction, fractionStep; // the low 32 bits of each lane's phase and step
    __m256 b0, b1, b2, a1, a2, s1, s2, envelope, envelopeMultiply, envelopeAdd;
    const uint8_t* data[8];
    uint64_t phase[8];
    uint64_t step[8];
    uint32_t stride[8];

    // Each lane's frame and the next as one 64-bit value: the frame's 32 bits
    // low, the next's high (float bits, or 24-bit points sign-extended).
    __attribute__((always_inline)) inline long long pairAt(int l) const noexcept
    {
        const uint8_t* p = data[l] + (phase[l] >> 32) * (packed ? bytesPerSample(F) : stride[l]);
        long long pair;
        if constexpr (F == SampleFormat::Float32 && packed)
            std::memcpy(&pair, p, sizeof pair);
        else
        {
            uint32_t here, following;
            std::memcpy(&here, p, sizeof here);
            std::memcpy(&following, p + stride[l], sizeof following);
            if constexpr (F == SampleFormat::Int24)
            {
                here = static_cast<uint32_t>(static_cast<int32_t>(here << 8) >> 8);
                following = static_cast<uint32_t>(static_cast<int32_t>(following << 8) >> 8);
            }
            pair = static_cast<long long>(static_cast<uint64_t>(following) << 32 | here);
        }
        return pair;
    }

    // 16-bit lanes: the frame in the low 16 bits, the next in the high.
    __attribute__((always_inline)) inline int32_t packedAt(int l) const noexcept
    {
        const uint8_t* p = data[l] + (phase[l] >> 32) * (packed ? 2u : stride[l]);
        if constexpr (packed)
        {
            int32_t both;
            std::memcpy(&both, p, sizeof both);
            return both;
        }
        else
        {
            uint16_t here, following;
            std::memcpy(&here, p, sizeof here);
            std::memcpy(&following, p + stride[l], sizeof following);
            return static_cast<int32_t>(static_cast<uint32_t>(following) << 16 | here);
        }
    }

    __attribute__((always_inline)) inline uint32_t strideOf(int l) const noexcept
    {
        return packed ? static_cast<uint32_t>(bytesPerSample(F)) : stride[l];
    }
    // The lane's first kernel point.
    __attribute__((always_inline)) inline const uint8_t* pointsOf(int l) const noexcept
    {
        return data[l] + (phase[l] >> 32) * strideOf(l) -
               static_cast<ptrdiff_t>(interpolation::pointsBefore(K)) * strideOf(l);
    }

    // The 4-point kernel's points of every lane as four vectors (point j of
    // lane l in element l of s[j]).
    __attribute__((target("avx2,fma"), always_inline)) inline void cubicPoints(__m256 s[4]) noexcept
    {
        if constexpr (F == SampleFormat::Int16 && packed)
        {
            // Four 16-bit points a lane in 64 bits; pairs of points apart
            // as 32-bit values, then each point sign-extended.
            long long quad[8];
            for (int l = 0; l < 8; ++l)
                std::memcpy(&quad[l], pointsOf(l), sizeof quad[l]);
            const __m256i evenWords = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
            const __m256i a =
                _mm256_permutevar8x32_epi32(_mm256_set_epi64x(quad[3], quad[2], quad[1], quad[0]), evenWords);
            const __m256i b =
                _mm256_permutevar8x32_epi32(_mm256_set_epi64x(quad[7], quad[6], quad[5], quad[4]), evenWords);
            const __m256i first = _mm256_permute2x128_si256(a, b, 0x20);  // points 0 and 1
            const __m256i second = _mm256_permute2x128_si256(a, b, 0x31); // points 2 and 3
            const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
            s[0] =
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(first, 16), 16)), scale);
            s[1] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(first, 16)), scale);
            s[2] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(second, 16), 16)),
                                 scale);
            s[3] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(second, 16)), scale);
        }
        else if constexpr (F == SampleFormat::Float32 && packed)
        {
            // Lanes l and l + 4 in one register, then a 4 x 4 transpose in
            // each half.
            __m256 q[4];
            for (int l = 0; l < 4; ++l)
                q[l] = _mm256_set_m128(_mm_loadu_ps(reinterpret_cast<const float*>(pointsOf(l + 4))),
                                       _mm_loadu_ps(reinterpret_cast<const float*>(pointsOf(l))));
            const __m256 t0 = _mm256_unpacklo_ps(q[0], q[1]), t1 = _mm256_unpackhi_ps(q[0], q[1]);
            const __m256 t2 = _mm256_unpacklo_ps(q[2], q[3]), t3 = _mm256_unpackhi_ps(q[2], q[3]);
            s[0] = _mm256_shuffle_ps(t0, t2, 0x44);
            s[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
            s[2] = _mm256_shuffle_ps(t1, t3, 0x44);
            s[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
        }
        else
        {
            alignas(32) float v[4][8];
            for (int l = 0; l < 8; ++l)
            {
                const uint8_t* p = pointsOf(l);
                for (int j = 0; j < 4; ++j)
                    v[j][l] = samples::toFloat<F>(p + j * strideOf(l));
            }
            for (int j = 0; j < 4; ++j)
                s[j] = _mm256_load_ps(v[j]);
        }
    }

    // Lane l's eight sinc points in one register.
    __attribute__((target("avx2,fma"), always_inline)) inline __m256 sincPoints(int l) const noexcept
    {
        const uint8_t* p = pointsOf(l);
        if constexpr (F == SampleFormat::Int16 && packed)
            return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))),
                                 _mm256_set1_ps(1.0f / 32768.0f));
        else if constexpr (F == SampleFormat::Float32 && packed)
            return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
        else
        {
            alignas(32) float v[8];
            for (int j = 0; j < 8; ++j)
                v[j] = samples::toFloat<F>(p + j * strideOf(l));
            return _mm256_load_ps(v);
        }
    }

    // The kernel's value at every lane's position (K cubic or sinc); then
    // the positions advance.
    __attribute__((target("avx2,fma"), always_inline)) inline __m256 pointsValue(__m256 f) noexcept
    {
        __m256 x;
        if constexpr (K == Interpolation::Cubic)
        {
            __m256 s[4];
            cubicPoints(s);
            const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
            const __m256 fm1 = _mm256_sub_ps(f, one), fm2 = _mm256_sub_ps(f, two),
                         fp1 = _mm256_add_ps(f, one);
            const __m256 a = _mm256_mul_ps(f, fm1);
            const __m256 b = _mm256_mul_ps(fp1, fm2);
            const __m256 w0 = _mm256_mul_ps(_mm256_mul_ps(a, fm2), _mm256_set1_ps(-1.0f / 6.0f));
            const __m256 w1 = _mm256_mul_ps(_mm256_mul_ps(b, fm1), _mm256_set1_ps(0.5f));
            const __m256 w2 = _mm256_mul_ps(_mm256_mul_ps(b, f), _mm256_set1_ps(-0.5f));
            const __m256 w3 = _mm256_mul_ps(_mm256_mul_ps(a, fp1), _mm256_set1_ps(1.0f / 6.0f));
            x = _mm256_fmadd_ps(
                w3, s[3], _mm256_fmadd_ps(w2, s[2], _mm256_fmadd_ps(w1, s[1], _mm256_mul_ps(w0, s[0]))));
        }
        else
        {
            // Each lane's weights from its two table rows, times its points;
            // the eight products summed across in one pass.
            alignas(32) uint32_t fractions[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(fractions), fraction);
            __m256 products[8];
            for (int l = 0; l < 8; ++l)
            {
                const uint32_t row = fractions[l] >> 24;
                const __m256 t =
                    _mm256_set1_ps(static_cast<float>(fractions[l] & 0xFFFFFFu) * (1.0f / 16777216.0f));
                const __m256 w0 = _mm256_load_ps(interpolation::sincTable[row].w);
                const __m256 w1 = _mm256_load_ps(interpolation::sincTable[row + 1].w);
                products[l] = _mm256_mul_ps(_mm256_fmadd_ps(t, _mm256_sub_ps(w1, w0), w0), sincPoints(l));
            }
            x = sumAcross(products);
        }
        for (int l = 0; l < 8; ++l)
            phase[l] += step[l];
        return x;
    }

    // Element k of the result: the sum of the elements of v[k].
    __attribute__((target("avx2,fma"), always_inline)) static inline __m256
    sumAcross(const __m256* v) noexcept
    {
        const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
        const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
        return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
    }

    __attribute__((target("avx2,fma"), always_inline)) inline __m256 next() noexcept
    {
        if constexpr (K != Interpolation::Linear)
        {
            const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fraction, 8)),
                                           _mm256_set1_ps(1.0f / 16777216.0f));
            const __m256 x = pointsValue(f);
            fraction = _mm256_add_epi32(fraction, fractionStep);
            return filtered(x);
        }
        __m256 here, following;
        if constexpr (F == SampleFormat::Int16)
        {
            // (plain loads: gathers are slower on the processors this runs on)
            const __m256i both = _mm256_setr_epi32(packedAt(0), packedAt(1), packedAt(2), packedAt(3),
                                                   packedAt(4), packedAt(5), packedAt(6), packedAt(7));
            for (int l = 0; l < 8; ++l)
                phase[l] += step[l];
            const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
            here =
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(both, 16), 16)), scale);
            following = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(both, 16)), scale);
        }
        else
        {
            const __m256i evenFloats = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
            // Each lane's frame and the next as one 64-bit value (plain
            // loads: gathers are slower on the processors this runs on).
            long long pair[8];
            for (int l = 0; l < 8; ++l)
            {
                pair[l] = pairAt(l);
                phase[l] += step[l];
            }
            const __m256 pairs0 = _mm256_castsi256_ps(_mm256_set_epi64x(pair[3], pair[2], pair[1], pair[0]));
            const __m256 pairs1 = _mm256_castsi256_ps(_mm256_set_epi64x(pair[7], pair[6], pair[5], pair[4]));
            // Each pair holds frame, next: even values are the frames, odd the next ones.
            const __m256 p0 = _mm256_permutevar8x32_ps(pairs0, evenFloats);
            const __m256 p1 = _mm256_permutevar8x32_ps(pairs1, evenFloats);
            here = _mm256_permute2f128_ps(p0, p1, 0x20);
            following = _mm256_permute2f128_ps(p0, p1, 0x31);
            if constexpr (F == SampleFormat::Int24)
            {
                const __m256 scale = _mm256_set1_ps(1.0f / 8388608.0f);
                here = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(here)), scale);
                following = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(following)), scale);
            }
        }
        // The fraction: the low 32 bits of the phase, whose additions wrap
        // exactly as the full phase's do (its top 24 bits are used).
        const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fraction, 8)),
                                       _mm256_set1_ps(1.0f / 16777216.0f));
        fraction = _mm256_add_epi32(fraction, fractionStep);
        return filtered(_mm256_fmadd_ps(f, _mm256_sub_ps(following, here), here));
    }

    // The filters and the envelope over the lanes' values.
    __attribute__((target("avx2,fma"), always_inline)) inline __m256 filtered(__m256 x) noexcept
    {
        const __m256 y = _mm256_fmadd_ps(b0, x, s1);
        s1 = _mm256_fnmadd_ps(a1, y, _mm256_fmadd_ps(b1, x, s2));
        s2 = _mm256_fnmadd_ps(a2, y, _mm256_mul_ps(b2, x));
        const __m256 value = _mm256_mul_ps(y, envelope);
        envelope = _mm256_fmadd_ps(envelope, envelopeMultiply, envelopeAdd);
        return value;
    }
};

// Element k of the result: the sum of the lanes of v[k].
__attribute__((target("avx2,fma"), always_inline)) inline __m256 sumLanes(const __m256* v) noexcept
{
    const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
    const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
    // a holds the sums of v[0..3] over lanes 0-3, then over lanes 4-7; b likewise for v[4..7].
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}
} // namespace

// The batch with every lane in the common case, eight lanes at a time:
// gathered linear interpolation, the filters, envelope ramps, gains and the
// sum into the outputs. Audio thread.
void InstrumentVoicePool::renderVectorBatch(LaneBatch& batch, int length, float* left, float* right) noexcept
{
    switch (interpolation)
    {
    case Interpolation::Cubic:
        return renderVectorKernel<Interpolation::Cubic>(batch, length, left, right);
    case Interpolation::Sinc:
        return renderVectorKernel<Interpolation::Sinc>(batch, length, left, right);
    default:
        return renderVectorKernel<Interpolation::Linear>(batch, length, left, right);
    }
}

template <Interpolation K>
void InstrumentVoicePool::renderVectorKernel(LaneBatch& batch, int length, float* left, float* right) noexcept
{
    const SampleFormat format = batch.lanes[0].format;
    bool packed = true;
    for (int l = 0; l < batch.used; ++l)
        packed = packed && batch.lanes[l].stride == bytesPerSample(format);
    switch (format)
    {
    case SampleFormat::Int16:
        return packed ? renderVectorLanes<SampleFormat::Int16, true, K>(batch, length, left, right)
                      : renderVectorLanes<SampleFormat::Int16, false, K>(batch, length, left, right);
    case SampleFormat::Int24:
        return renderVectorLanes<SampleFormat::Int24, false, K>(batch, length, left, right);
    default:
        return packed ? renderVectorLanes<SampleFormat::Float32, true, K>(batch, length, left, right)
                      : renderVectorLanes<SampleFormat::Float32, false, K>(batch, length, left, right);
    }
}

template <SampleFormat F, bool packed, Interpolation K>
__attribute__((target("avx2,fma"))) void
InstrumentVoicePool::renderVectorLanes(LaneBatch& batch, int length, float* left, float* right) noexcept
{
    constexpr int W = LaneBatch::width;
    alignas(32) int64_t step[W];
    alignas(32) int64_t phase[W];
    alignas(32) float c[7][W];
    alignas(32) float level[W], multiply[W], add[W], gainLeft[W], gainRight[W];
    for (int l = 0; l < W; ++l)
    {
        if (l < batch.used)
        {
            const LaneBatch::Lane& lane = batch.lanes[l];
            const Voice& v = *lane.voice;
            step[l] = static_cast<int64_t>(lane.step);
            phase[l] = static_cast<int64_t>(lane.phase);
            if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass2Pole))
            {
                c[0][l] = v.b0;
                c[1][l] = v.b1;
                c[2][l] = v.b2;
                c[3][l] = v.a1;
                c[4][l] = v.a2;
            }
            else if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass1Pole))
            {
                c[0][l] = v.b0;
                c[1][l] = c[2][l] = c[4][l] = 0.0f;
                c[3][l] = v.b0 - 1.0f;
            }
            else
            {
                c[0][l] = 1.0f;
                c[1][l] = c[2][l] = c[3][l] = c[4][l] = 0.0f;
            }
            c[5][l] = v.z1[lane.channel];
            c[6][l] = v.z2[lane.channel];
            level[l] = lane.envelopeLevel;
            multiply[l] = lane.envelopeMultiply;
            add[l] = lane.envelopeAdd;
            gainLeft[l] = lane.gainLeft;
            gainRight[l] = lane.gainRight;
        }
        else
        {
            step[l] = 0;
            phase[l] = 0;
            for (int k = 0; k < 7; ++k)
                c[k][l] = 0.0f;
            level[l] = multiply[l] = add[l] = gainLeft[l] = gainRight[l] = 0.0f;
        }
    }
    alignas(32) uint32_t low[W], lowStep[W];
    for (int l = 0; l < W; ++l)
    {
        low[l] = static_cast<uint32_t>(phase[l]);
        lowStep[l] = static_cast<uint32_t>(step[l]);
    }
    const __m256i fraction = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
    const __m256i fractionStep = _mm256_load_si256(reinterpret_cast<const __m256i*>(lowStep));
    const __m256 b0 = _mm256_load_ps(c[0]), b1 = _mm256_load_ps(c[1]), b2 = _mm256_load_ps(c[2]);
    const __m256 a1 = _mm256_load_ps(c[3]), a2 = _mm256_load_ps(c[4]);
    __m256 s1 = _mm256_load_ps(c[5]), s2 = _mm256_load_ps(c[6]);
    __m256 envelope = _mm256_load_ps(level);
    const __m256 envelopeMultiply = _mm256_load_ps(multiply), envelopeAdd = _mm256_load_ps(add);
    const __m256 gl = _mm256_load_ps(gainLeft), gr = _mm256_load_ps(gainRight);
    VectorLanes<F, packed, K> lanes{fraction, fractionStep,     b0,          b1, b2, a1, a2, s1, s2,
                                    envelope, envelopeMultiply, envelopeAdd, {}, {}, {}, {}};
    for (int l = 0; l < W; ++l)
    {
        lanes.data[l] = l < batch.used ? batch.lanes[l].data : silentPoint;
        lanes.phase[l] = static_cast<uint64_t>(phase[l]);
        lanes.step[l] = static_cast<uint64_t>(step[l]);
        lanes.stride[l] = l < batch.used ? batch.lanes[l].stride : static_cast<uint32_t>(bytesPerSample(F));
    }
    int i = 0;
    for (; i + 8 <= length; i += 8)
    {
        __m256 l[8], r[8];
        for (int k = 0; k < 8; ++k)
        {
            const __m256 value = lanes.next();
            l[k] = _mm256_mul_ps(value, gl);
            r[k] = _mm256_mul_ps(value, gr);
        }
        _mm256_storeu_ps(left + i, _mm256_add_ps(_mm256_loadu_ps(left + i), sumLanes(l)));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i), sumLanes(r)));
    }
    for (; i < length; ++i)
    {
        const __m256 value = lanes.next();
        const __m256 sums = _mm256_hadd_ps(_mm256_mul_ps(value, gl), _mm256_mul_ps(value, gr));
        const __m256 pairs = _mm256_hadd_ps(sums, sums);
        const __m128 total = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
        left[i] += _mm_cvtss_f32(total);
        right[i] += _mm_cvtss_f32(_mm_shuffle_ps(total, total, 1));
    }
    s1 = lanes.s1;
    s2 = lanes.s2;
    alignas(32) float state1[W], state2[W];
    _mm256_store_ps(state1, s1);
    _mm256_store_ps(state2, s2);
    for (int l = 0; l < batch.used; ++l)
    {
        Voice& v = *batch.lanes[l].voice;
        const int ch = batch.lanes[l].channel;
        v.z1[ch] = std::fabs(state1[l]) < 1e-20f ? 0.0f : state1[l];
        v.z2[ch] = std::fabs(state2[l]) < 1e-20f ? 0.0f : state2[l];
    }
}
#endif
