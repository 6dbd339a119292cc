/*
 * Mixes up to eight sample lanes at once into the left and right outputs, using AVX2 and FMA on
 * x86-64. renderVectorBatch picks a kernel by sample format and stride, and renderVectorLanes
 * turns the lanes' separate values into vectors. VectorLanes::next then yields one interpolated,
 * filtered and enveloped sample per lane, which is weighted by the gains and summed. Only the
 * filter states go back to the voices; phases and envelope levels in the batch stay as they were,
 * so advancing them is left to the caller.
 */
#include "render/instrument/InstrumentVoicePool.h"

#include "dsp/SampleFrames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

namespace
{
// Readable zeros for unused lanes, so next can load from all eight without a branch. Their step is
// 0, so they stay on the first frames.
alignas(32) const float silentFrames[64] = {};

// Eight lanes' reading, filtering and envelope state, a sample at a time.
// F: the format of every lane's frames; packed: every lane reads a mono
// sample (a frame and the next are neighbours).
template <SampleFormat F, bool packed> struct VectorLanes
{
    // These repeat the low halves of phase and step in vector form. next must advance both copies
    // once per sample, or the interpolation would drift from the frames read.
    __m256i fraction, fractionStep; // the low 32 bits of each lane's phase and step
    // Five coefficients and two states make one second-order section per lane; one-pole and
    // unfiltered lanes use the same section with some coefficients at zero.
    __m256 b0, b1, b2, a1, a2, s1, s2, envelope, envelopeMultiply, envelopeAdd;
    const uint8_t* data[8];
    // Fixed point with 32 fraction bits: the high half is the frame index. A step of 1.5 is
    // 0x180000000, so phases run 0, 1.5, 3.
    uint64_t phase[8];
    uint64_t step[8];
    uint32_t stride[8];

    // Each lane's frame and the next as one 64-bit value: the frame's 32 bits
    // low, the next's high (float bits, or 24-bit points sign-extended).
    __attribute__((always_inline)) inline long long pairAt(int l) const noexcept
    {
        // The frame after the current one is read too, so it must be readable even at a lane's
        // last position. When packed, the stride is a compile-time constant.
        const uint8_t* p = data[l] + (phase[l] >> 32) * (packed ? bytesPerSample(F) : stride[l]);
        long long pair;
        if constexpr (F == SampleFormat::Float32 && packed)
            std::memcpy(&pair, p, sizeof pair);
        else
        {
            // memcpy is used because samples need not be aligned to four bytes.
            uint32_t here, following;
            std::memcpy(&here, p, sizeof here);
            std::memcpy(&following, p + stride[l], sizeof following);
            if constexpr (F == SampleFormat::Int24)
            {
                // Four bytes are loaded for a 24-bit point, and the top one may belong to its
                // neighbour. The left shift drops it and the signed right shift extends the sign:
                // 0xFFFFFF becomes 0xFFFFFF00, then -1. The data therefore has to be readable one
                // byte past the point.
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
            // One load fetches both neighbours; on this little-endian platform the earlier frame
            // lands in the low half.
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

    // Reads at the current phase and applies the current envelope before stepping either, so the
    // first call yields the starting position and level. Its target attribute must match that of
    // renderVectorLanes, into which it is inlined.
    __attribute__((target("avx2,fma"), always_inline)) inline __m256 next() noexcept
    {
        __m256 here, following;
        if constexpr (F == SampleFormat::Int16)
        {
            // (plain loads: gathers are slower on the processors this runs on)
            const __m256i both = _mm256_setr_epi32(packedAt(0), packedAt(1), packedAt(2), packedAt(3),
                                                   packedAt(4), packedAt(5), packedAt(6), packedAt(7));
            for (int l = 0; l < 8; ++l)
                phase[l] += step[l];
            const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
            // Shifting up and back sign-extends the low half, while one right shift does so for
            // the high half. For 0x4000C000 the frame is -0.5 and the next 0.5.
            here =
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(both, 16), 16)), scale);
            following = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(both, 16)), scale);
        }
        else
        {
            // Gathers the even elements in the lower 128 bits and the odd ones in the upper. The
            // two permutes below then join equal halves, which keeps lane l at element l.
            const __m256i evenFloats = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
            // Each lane's frame and the next as one 64-bit value (plain
            // loads: gathers are slower on the processors this runs on).
            long long pair[8];
            for (int l = 0; l < 8; ++l)
            {
                pair[l] = pairAt(l);
                phase[l] += step[l];
            }
            // The arguments run from the highest element down, hence the reversed indices.
            const __m256 pairs0 = _mm256_castsi256_ps(_mm256_set_epi64x(pair[3], pair[2], pair[1], pair[0]));
            const __m256 pairs1 = _mm256_castsi256_ps(_mm256_set_epi64x(pair[7], pair[6], pair[5], pair[4]));
            // Each pair holds frame, next: even values are the frames, odd the next ones.
            const __m256 p0 = _mm256_permutevar8x32_ps(pairs0, evenFloats);
            const __m256 p1 = _mm256_permutevar8x32_ps(pairs1, evenFloats);
            here = _mm256_permute2f128_ps(p0, p1, 0x20);
            following = _mm256_permute2f128_ps(p0, p1, 0x31);
            if constexpr (F == SampleFormat::Int24)
            {
                // The permutes above moved bits without any arithmetic, so the integers are still
                // intact; 2^23 scales them to -1..1.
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
        // Linear interpolation: with 0.2 here, 0.6 following and a fraction of 0.25, x is 0.3.
        const __m256 x = _mm256_fmadd_ps(f, _mm256_sub_ps(following, here), here);

        // Transposed direct form II. The order matters: s1 must take the old s2 before the next
        // line replaces it.
        const __m256 y = _mm256_fmadd_ps(b0, x, s1);
        s1 = _mm256_fnmadd_ps(a1, y, _mm256_fmadd_ps(b1, x, s2));
        s2 = _mm256_fnmadd_ps(a2, y, _mm256_mul_ps(b2, x));
        const __m256 value = _mm256_mul_ps(y, envelope);
        // A multiplier of 1 gives a linear ramp and an addend of 0 an exponential one: from 0.5,
        // adding 0.01 gives 0.51, while multiplying by 0.5 gives 0.25.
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
    // The first lane's format stands for the whole batch, so the batch must hold at least one lane
    // and must not mix formats.
    const SampleFormat format = batch.lanes[0].format;
    bool packed = true;
    // A single lane with a wider stride, such as interleaved stereo, sends the whole batch to the
    // general kernel.
    for (int l = 0; l < batch.used; ++l)
        packed = packed && batch.lanes[l].stride == bytesPerSample(format);
    switch (format)
    {
    case SampleFormat::Int16:
        return packed ? renderVectorLanes<SampleFormat::Int16, true>(batch, length, left, right)
                      : renderVectorLanes<SampleFormat::Int16, false>(batch, length, left, right);
    case SampleFormat::Int24:
        // No packed variant here: the single-load shortcut in pairAt exists only for floats.
        return renderVectorLanes<SampleFormat::Int24, false>(batch, length, left, right);
    default:
        return packed ? renderVectorLanes<SampleFormat::Float32, true>(batch, length, left, right)
                      : renderVectorLanes<SampleFormat::Float32, false>(batch, length, left, right);
    }
}

// Must run only on a processor with AVX2 and FMA, the condition under which the pool sets
// vectorKernel.
template <SampleFormat F, bool packed>
__attribute__((target("avx2,fma"))) void
InstrumentVoicePool::renderVectorLanes(LaneBatch& batch, int length, float* left, float* right) noexcept
{
    constexpr int W = LaneBatch::width;
    alignas(32) int64_t step[W];
    alignas(32) int64_t phase[W];
    // Rows 0 to 4 hold b0, b1, b2, a1 and a2, rows 5 and 6 the two states. The alignment is
    // required by the aligned loads below.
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
                // With a1 = b0 - 1 the section becomes y = b0 x + (1 - b0) times the previous y;
                // for b0 = 0.25 that is a quarter of the input and three quarters of the last
                // output. The state z1 then holds the previous output already scaled by 1 - b0.
                c[3][l] = v.b0 - 1.0f;
            }
            else
            {
                c[0][l] = 1.0f;
                c[1][l] = c[2][l] = c[3][l] = c[4][l] = 0.0f;
            }
            // States are kept per channel of the voice, so lanes that share a voice need different
            // channels.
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
            // Zero gains and coefficients make an unused lane add nothing to the sums.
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
    // The initialisers follow the member order of VectorLanes, so reordering its members means
    // changing this list. The four arrays are filled in the loop below.
    VectorLanes<F, packed> lanes{fraction, fractionStep,     b0,          b1, b2, a1, a2, s1, s2,
                                 envelope, envelopeMultiply, envelopeAdd, {}, {}, {}, {}};
    for (int l = 0; l < W; ++l)
    {
        lanes.data[l] = l < batch.used ? batch.lanes[l].data : reinterpret_cast<const uint8_t*>(silentFrames);
        lanes.phase[l] = static_cast<uint64_t>(phase[l]);
        lanes.step[l] = static_cast<uint64_t>(step[l]);
        lanes.stride[l] = l < batch.used ? batch.lanes[l].stride : static_cast<uint32_t>(bytesPerSample(F));
    }
    int i = 0;
    // Eight samples are collected before summing, so sumLanes can add up the lanes for all of them
    // together. A length of 20 takes two such blocks and leaves four samples to the loop after.
    for (; i + 8 <= length; i += 8)
    {
        __m256 l[8], r[8];
        for (int k = 0; k < 8; ++k)
        {
            const __m256 value = lanes.next();
            l[k] = _mm256_mul_ps(value, gl);
            r[k] = _mm256_mul_ps(value, gr);
        }
        // Adds to what the buffers already hold, so they must have valid contents on entry.
        // Unaligned access lets them start anywhere.
        _mm256_storeu_ps(left + i, _mm256_add_ps(_mm256_loadu_ps(left + i), sumLanes(l)));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i), sumLanes(r)));
    }
    for (; i < length; ++i)
    {
        const __m256 value = lanes.next();
        // After the two horizontal adds, each 128-bit half holds its left sum, then its right sum.
        // Adding the halves leaves the left total in element 0 and the right in element 1.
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
        // A decaying filter state would sink into denormal floats, which are slow to compute with,
        // so tiny values become zero.
        v.z1[ch] = std::fabs(state1[l]) < 1e-20f ? 0.0f : state1[l];
        v.z2[ch] = std::fabs(state2[l]) < 1e-20f ? 0.0f : state2[l];
    }
}
#endif
