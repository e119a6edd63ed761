#include "vorlan/embeddings/encoder/kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#define VORLAN_INLINE inline __attribute__((always_inline))

namespace vorlan::embeddings::encoder {

namespace {

// exp(x) for x <= 0 and moderate positive x, branch-free so that loops over it
// vectorise: 2^n * p(r) with r = x - n ln2, relative error about 2e-7.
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

// erf with absolute error below 2e-7 (Abramowitz and Stegun 7.1.26),
// branch-free.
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

VORLAN_INLINE void layer_norm_body(float* x, const float* add, std::size_t rows, std::size_t dim,
                                   const float* gamma, const float* beta, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * dim;
    if (add) {
      const float* a = add + r * dim;
#pragma omp simd
      for (std::size_t i = 0; i < dim; ++i) row[i] += a[i];
    }
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < dim; ++i) sum += row[i];
    const float mean = sum / static_cast<float>(dim);
    float var = 0;
#pragma omp simd reduction(+ : var)
    for (std::size_t i = 0; i < dim; ++i) var += (row[i] - mean) * (row[i] - mean);
    const float inv = 1.0f / std::sqrt(var / static_cast<float>(dim) + eps);
#pragma omp simd
    for (std::size_t i = 0; i < dim; ++i) row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
  }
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

// Eight floats: one AVX register, or two SSE registers on the baseline.
typedef float v8 __attribute__((vector_size(32)));
VORLAN_INLINE v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
VORLAN_INLINE void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }

// scores[r][j] = scale * q_r . k_j for R query rows and every key, 16 keys at
// a time, from the keys transposed into kt (d x tp, tp a multiple of 16).
template <int R>
VORLAN_INLINE void qk_rows(const float* q, std::size_t stride, const float* kt, std::size_t tp,
                           std::size_t d, float scale, float* scores) {
  for (std::size_t j = 0; j < tp; j += 16) {
    v8 acc[R][2] = {};
    for (std::size_t c = 0; c < d; ++c) {
      const v8 k0 = load8(kt + c * tp + j), k1 = load8(kt + c * tp + j + 8);
      for (int r = 0; r < R; ++r) {
        const float a = q[r * stride + c];
        acc[r][0] += a * k0;
        acc[r][1] += a * k1;
      }
    }
    for (int r = 0; r < R; ++r) {
      store8(scores + r * tp + j, acc[r][0] * scale);
      store8(scores + r * tp + j + 8, acc[r][1] * scale);
    }
  }
}

// out[r] = inv[r] * sum_j p[r][j] v_j for R rows, 16 columns at a time.
template <int R>
VORLAN_INLINE void pv_rows(const float* p, std::size_t tp, const float* v, std::size_t stride,
                           std::size_t t, std::size_t d, const float* inv, float* out) {
  for (std::size_t c0 = 0; c0 < d; c0 += 16) {
    v8 acc[R][2] = {};
    for (std::size_t j = 0; j < t; ++j) {
      const v8 v0 = load8(v + j * stride + c0), v1 = load8(v + j * stride + c0 + 8);
      for (int r = 0; r < R; ++r) {
        const float pr = p[r * tp + j];
        acc[r][0] += pr * v0;
        acc[r][1] += pr * v1;
      }
    }
    for (int r = 0; r < R; ++r) {
      store8(out + r * stride + c0, acc[r][0] * inv[r]);
      store8(out + r * stride + c0 + 8, acc[r][1] * inv[r]);
    }
  }
}

// Softmax of the first t scores in place (unnormalised); returns 1 / sum.
VORLAN_INLINE float softmax_row(float* row, std::size_t t) {
  float mx = row[0];
#pragma omp simd reduction(max : mx)
  for (std::size_t j = 0; j < t; ++j) mx = row[j] > mx ? row[j] : mx;
  float sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t j = 0; j < t; ++j) {
    row[j] = fast_exp(row[j] - mx);
    sum += row[j];
  }
  return 1.0f / sum;
}

template <int R>
VORLAN_INLINE void attend_rows(const float* q, const float* v, float* out, std::size_t t,
                               std::size_t tp, std::size_t d, std::size_t stride, float scale,
                               const float* kt, float* scores) {
  qk_rows<R>(q, stride, kt, tp, d, scale, scores);
  float inv[R];
  for (int r = 0; r < R; ++r) inv[r] = softmax_row(scores + r * tp, t);
  pv_rows<R>(scores, tp, v, stride, t, d, inv, out);
}

VORLAN_INLINE void attend_body(const float* q, const float* k, const float* v, float* out,
                               std::size_t t, std::size_t d, std::size_t stride, float scale,
                               float* scratch) {
  if (d % 16 == 0) {
    const std::size_t tp = (t + 15) / 16 * 16;
    float* kt = scratch;  // d x tp, zero beyond t
    float* scores = scratch + d * tp;  // 4 x tp
    for (std::size_t c = 0; c < d; ++c) {
      float* row = kt + c * tp;
      for (std::size_t j = 0; j < t; ++j) row[j] = k[j * stride + c];
      for (std::size_t j = t; j < tp; ++j) row[j] = 0;
    }
    std::size_t i = 0;
    for (; i + 4 <= t; i += 4) {
      attend_rows<4>(q + i * stride, v, out + i * stride, t, tp, d, stride, scale, kt, scores);
    }
    for (; i < t; ++i) {
      attend_rows<1>(q + i * stride, v, out + i * stride, t, tp, d, stride, scale, kt, scores);
    }
    return;
  }
  // Head sizes that are not a multiple of 16 (tiny models): one row at a time.
  float* scores = scratch;
  float* kt = scratch + t;  // d x t, the head's keys transposed
  for (std::size_t j = 0; j < t; ++j) {
    const float* kr = k + j * stride;
    for (std::size_t c = 0; c < d; ++c) kt[c * t + j] = kr[c];
  }
  for (std::size_t i = 0; i < t; ++i) {
    const float* qr = q + i * stride;
#pragma omp simd
    for (std::size_t j = 0; j < t; ++j) scores[j] = 0;
    for (std::size_t c = 0; c < d; ++c) {
      const float a = qr[c] * scale;
      const float* kc = kt + c * t;
#pragma omp simd
      for (std::size_t j = 0; j < t; ++j) scores[j] += a * kc[j];
    }
    const float inv = softmax_row(scores, t);
    float* o = out + i * stride;
#pragma omp simd
    for (std::size_t c = 0; c < d; ++c) o[c] = 0;
    for (std::size_t j = 0; j < t; ++j) {
      const float p = scores[j];
      const float* vr = v + j * stride;
#pragma omp simd
      for (std::size_t c = 0; c < d; ++c) o[c] += p * vr[c];
    }
#pragma omp simd
    for (std::size_t c = 0; c < d; ++c) o[c] *= inv;
  }
}

__attribute__((target("avx2,fma"))) void layer_norm_avx2(float* x, const float* add,
                                                         std::size_t rows, std::size_t dim,
                                                         const float* g, const float* b, float eps) {
  layer_norm_body(x, add, rows, dim, g, b, eps);
}
void layer_norm_base(float* x, const float* add, std::size_t rows, std::size_t dim, const float* g,
                     const float* b, float eps) {
  layer_norm_body(x, add, rows, dim, g, b, eps);
}
__attribute__((target("avx2,fma"))) void gelu_avx2(float* x, std::size_t n, bool tanh_form) {
  gelu_body(x, n, tanh_form);
}
void gelu_base(float* x, std::size_t n, bool tanh_form) { gelu_body(x, n, tanh_form); }
__attribute__((target("avx2,fma"))) void attend_avx2(const float* q, const float* k,
                                                     const float* v, float* out, std::size_t t,
                                                     std::size_t d, std::size_t stride, float scale,
                                                     float* scratch) {
  attend_body(q, k, v, out, t, d, stride, scale, scratch);
}
void attend_base(const float* q, const float* k, const float* v, float* out, std::size_t t,
                 std::size_t d, std::size_t stride, float scale, float* scratch) {
  attend_body(q, k, v, out, t, d, stride, scale, scratch);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace

void layer_norm_rows(float* x, const float* add, std::size_t rows, std::size_t dim,
                     const float* gamma, const float* beta, float eps) {
  (has_avx2() ? layer_norm_avx2 : layer_norm_base)(x, add, rows, dim, gamma, beta, eps);
}

void gelu(float* x, std::size_t n, bool tanh_form) { (has_avx2() ? gelu_avx2 : gelu_base)(x, n, tanh_form); }

void attend(const float* q, const float* k, const float* v, float* out, std::size_t t,
            std::size_t d, std::size_t stride, float scale, float* scratch) {
  (has_avx2() ? attend_avx2 : attend_base)(q, k, v, out, t, d, stride, scale, scratch);
}

}  // namespace vorlan::embeddings::encoder
