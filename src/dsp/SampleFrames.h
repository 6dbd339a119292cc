#pragma once
// Reading a sample buffer's frames at their source precision in the kernels.
// One reader type per format and channel count, chosen once per voice or
// span: the conversions are exact (an integer times a power of two), so a
// kernel reading 16-bit or float frames gives bit for bit what it gave when
// every sample was two float channels. A mono reader's right channel is its
// left one.

#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(ORVANEL_SCALAR_KERNELS)
#include <emmintrin.h>
#endif

namespace samples
{

inline int32_t load32(const uint8_t* p) noexcept
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <SampleFormat F> inline float toFloat(const uint8_t* p) noexcept
{
    if constexpr (F == SampleFormat::Int16)
    {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    else if constexpr (F == SampleFormat::Int24)
    {
        // The three bytes and one more (the region's padding covers it),
        // sign-extended from bit 23.
        const uint32_t raw = static_cast<uint32_t>(load32(p)) << 8;
        int32_t v;
        std::memcpy(&v, &raw, sizeof v);
        return static_cast<float>(v >> 8) * (1.0f / 8388608.0f);
    }
    else
    {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

template <SampleFormat F, int C> struct Frames
{
    static constexpr SampleFormat format = F;
    static constexpr int channels = C;
    static constexpr size_t sampleBytes = bytesPerSample(F);
    static constexpr size_t frameBytes = sampleBytes * C;

    const uint8_t* data;

    // Channel c (0 or 1) of frame k.
    float at(int64_t k, int c) const noexcept
    {
        return toFloat<F>(data + static_cast<size_t>(k) * frameBytes + (C == 2 ? c : 0) * sampleBytes);
    }
    float left(int64_t k) const noexcept { return at(k, 0); }
    float right(int64_t k) const noexcept { return at(k, 1); }
    const uint8_t* frame(int64_t k) const noexcept { return data + static_cast<size_t>(k) * frameBytes; }

#if defined(__SSE2__) && !defined(ORVANEL_SCALAR_KERNELS)
    // Frames k0..k3 (lo) and k0 + 1..k3 + 1 (hi) of both channels, one lane
    // per position.
    void gather4(int k0, int k1, int k2, int k3, __m128& loL, __m128& hiL, __m128& loR,
                 __m128& hiR) const noexcept
    {
        if constexpr (F == SampleFormat::Float32 && C == 1)
        {
            const float* d = reinterpret_cast<const float*>(data);
            const __m128 a0 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + k0)));
            const __m128 a1 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + k1)));
            const __m128 a2 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + k2)));
            const __m128 a3 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + k3)));
            const __m128 t01 = _mm_unpacklo_ps(a0, a1);
            const __m128 t23 = _mm_unpacklo_ps(a2, a3);
            loL = loR = _mm_movelh_ps(t01, t23);
            hiL = hiR = _mm_movehl_ps(t23, t01);
        }
        else if constexpr (F == SampleFormat::Float32 && C == 2)
        {
            // Each load: L(k) R(k) L(k+1) R(k+1); a 4x4 transpose.
            const float* d = reinterpret_cast<const float*>(data);
            __m128 a0 = _mm_loadu_ps(d + 2 * k0);
            __m128 a1 = _mm_loadu_ps(d + 2 * k1);
            __m128 a2 = _mm_loadu_ps(d + 2 * k2);
            __m128 a3 = _mm_loadu_ps(d + 2 * k3);
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            loL = a0;
            loR = a1;
            hiL = a2;
            hiR = a3;
        }
        else if constexpr (F == SampleFormat::Int16)
        {
            const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
            if constexpr (C == 1)
            {
                // Frame k in the low half of each 32 bits, k + 1 in the high.
                const __m128i x = _mm_setr_epi32(load32(frame(k0)), load32(frame(k1)), load32(frame(k2)),
                                                 load32(frame(k3)));
                loL = loR = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16)), scale);
                hiL = hiR = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(x, 16)), scale);
            }
            else
            {
                // Each 32 bits one frame: left low, right high.
                const __m128i a0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame(k0)));
                const __m128i a1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame(k1)));
                const __m128i a2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame(k2)));
                const __m128i a3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame(k3)));
                const __m128i t01 = _mm_unpacklo_epi32(a0, a1);
                const __m128i t23 = _mm_unpacklo_epi32(a2, a3);
                const __m128i lo = _mm_unpacklo_epi64(t01, t23);
                const __m128i hi = _mm_unpackhi_epi64(t01, t23);
                loL = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16)), scale);
                hiL = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(hi, 16), 16)), scale);
                loR = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(lo, 16)), scale);
                hiR = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(hi, 16)), scale);
            }
        }
        else
        {
            // 24-bit: four bytes read at each sample, sign-extended from bit 23.
            const __m128 scale = _mm_set1_ps(1.0f / 8388608.0f);
            auto widen = [&scale](const __m128i x) noexcept
            { return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(x, 8), 8)), scale); };
            loL = widen(
                _mm_setr_epi32(load32(frame(k0)), load32(frame(k1)), load32(frame(k2)), load32(frame(k3))));
            hiL = widen(_mm_setr_epi32(load32(frame(k0 + 1)), load32(frame(k1 + 1)), load32(frame(k2 + 1)),
                                       load32(frame(k3 + 1))));
            if constexpr (C == 2)
            {
                loR = widen(_mm_setr_epi32(load32(frame(k0) + 3), load32(frame(k1) + 3),
                                           load32(frame(k2) + 3), load32(frame(k3) + 3)));
                hiR = widen(_mm_setr_epi32(load32(frame(k0 + 1) + 3), load32(frame(k1 + 1) + 3),
                                           load32(frame(k2 + 1) + 3), load32(frame(k3 + 1) + 3)));
            }
            else
            {
                loR = loL;
                hiR = hiL;
            }
        }
    }
#endif
};

// Calls f(Frames<F, C>{data}) for the buffer's layout: the one switch a voice
// or span makes.
template <class Function>
inline auto withFrames(SampleFormat format, int channels, const uint8_t* data, Function&& f)
{
    if (channels == 2)
    {
        switch (format)
        {
        case SampleFormat::Int16:
            return f(Frames<SampleFormat::Int16, 2>{data});
        case SampleFormat::Int24:
            return f(Frames<SampleFormat::Int24, 2>{data});
        default:
            return f(Frames<SampleFormat::Float32, 2>{data});
        }
    }
    switch (format)
    {
    case SampleFormat::Int16:
        return f(Frames<SampleFormat::Int16, 1>{data});
    case SampleFormat::Int24:
        return f(Frames<SampleFormat::Int24, 1>{data});
    default:
        return f(Frames<SampleFormat::Float32, 1>{data});
    }
}

} // namespace samples
