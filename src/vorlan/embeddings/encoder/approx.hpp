// Branch-free approximations shared by the encoder's kernels, written so that
// loops over them vectorise for whichever instruction set the calling kernel
// is built for (every function here is inlined into it).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#define VORLAN_INLINE inline __attribute__((always_inline))

namespace vorlan::embeddings::encoder {

// exp(x) for x <= 0 and moderate positive x: 2^n * p(r) with r = x - n ln2,
// relative error about 2e-7.
VORLAN_INLINE float fast_exp(float x) {
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  // Round to nearest by the 1.5 * 2^23 trick: it vectorises where nearbyint does not.
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = x - n * 0.693145751953125f - n * 1.428606765330187e-06f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// erf with absolute error below 2e-7 (Abramowitz and Stegun 7.1.26).
VORLAN_INLINE float fast_erf(float x) {
  const float a = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float y = 1.061405429f;
  y = y * t - 1.453152027f;
  y = y * t + 1.421413741f;
  y = y * t - 0.284496736f;
  y = y * t + 0.254829592f;
  y = 1.0f - y * t * fast_exp(-a * a);
  return std::copysign(y, x);
}

VORLAN_INLINE void gelu_body(float* x, std::size_t n, bool tanh_form) {
  if (tanh_form) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
      const float v = x[i];
      const float u = 0.7978845608028654f * (v + 0.044715f * v * v * v);
      // tanh(u) = 1 - 2 / (exp(2u) + 1)
      const float th = 1.0f - 2.0f / (fast_exp(2.0f * u) + 1.0f);
      x[i] = 0.5f * v * (1.0f + th);
    }
    return;
  }
#pragma omp simd
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    x[i] = 0.5f * v * (1.0f + fast_erf(v * 0.7071067811865476f));
  }
}

}  // namespace vorlan::embeddings::encoder
