#pragma once
// What the interpolating kernels of the sampler and the clips share: the
// choice of the SSE2 loops, and the gathering of neighbouring frame pairs.
// ORVANEL_SCALAR_KERNELS selects the plain loops on any target (for tests).

#if defined(__SSE2__) && !defined(ORVANEL_SCALAR_KERNELS)
#define ORVANEL_SSE2_KERNELS 1
#include <emmintrin.h>

// Four neighbouring pairs (frame k, frame k + 1) as two vectors of frames k
// and frames k + 1.
inline void gatherPairs(const float* data, int k0, int k1, int k2, int k3, __m128& lo, __m128& hi) noexcept
{
    const __m128 a0 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + k0)));
    const __m128 a1 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + k1)));
    const __m128 a2 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + k2)));
    const __m128 a3 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + k3)));
    const __m128 t01 = _mm_unpacklo_ps(a0, a1);
    const __m128 t23 = _mm_unpacklo_ps(a2, a3);
    lo = _mm_movelh_ps(t01, t23);
    hi = _mm_movehl_ps(t23, t01);
}
#endif
