#include "vorlan/embeddings/encoder/kernels.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#define VORLAN_INLINE inline __attribute__((always_inline))

namespace vorlan::embeddings::encoder {

namespace {

// exp(x) for x <= 0 and moderate positive x, branch-free so that loops over it
// vectorise: 2^n * p(r) with r = x - n ln2, relative error about 2e-7.
VORLAN_INLINE float fast_exp(float x) {
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  const float n = std::nearbyint(x * 1.44269504088896341f);
  const float r = x - n * 0.693145751953125f - n * 1.428606765330187e-06f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, 4);
  return p * scale;
}

// erf with absolute error below 2e-7 (Abramowitz and Stegun 7.1.26),
// branch-free.
VORLAN_INLINE float fast_erf(float x) {
  const float s = x < 0 ? -1.0f : 1.0f;
  const float a = x * s;
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float y = 1.061405429f;
  y = y * t - 1.453152027f;
  y = y * t + 1.421413741f;
  y = y * t - 0.284496736f;
  y = y * t + 0.254829592f;
  y = 1.0f - y * t * fast_exp(-a * a);
  return s * y;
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

VORLAN_INLINE void attend_body(const float* q, const float* k, const float* v, float* out,
                               std::size_t t, std::size_t d, std::size_t stride, float scale,
                               float* scratch) {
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
    float mx = scores[0];
#pragma omp simd reduction(max : mx)
    for (std::size_t j = 0; j < t; ++j) mx = scores[j] > mx ? scores[j] : mx;
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t j = 0; j < t; ++j) {
      scores[j] = fast_exp(scores[j] - mx);
      sum += scores[j];
    }
    float* o = out + i * stride;
#pragma omp simd
    for (std::size_t c = 0; c < d; ++c) o[c] = 0;
    for (std::size_t j = 0; j < t; ++j) {
      const float p = scores[j];
      const float* vr = v + j * stride;
#pragma omp simd
      for (std::size_t c = 0; c < d; ++c) o[c] += p * vr[c];
    }
    const float inv = 1.0f / sum;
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

void parallel_for(std::size_t n, std::size_t threads,
                  const std::function<void(std::size_t, std::size_t)>& fn) {
  if (n == 0) return;
  if (threads > n) threads = n;
  if (threads <= 1) {
    fn(0, n);
    return;
  }
  std::exception_ptr first;
  std::mutex mu;
  auto run = [&](std::size_t part) {
    const std::size_t begin = n * part / threads;
    const std::size_t end = n * (part + 1) / threads;
    try {
      fn(begin, end);
    } catch (...) {
      std::lock_guard lock(mu);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t p = 1; p < threads; ++p) pool.emplace_back(run, p);
  run(0);
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace vorlan::embeddings::encoder
