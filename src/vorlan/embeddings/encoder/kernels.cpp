/*
 * Computes layer normalisation, GELU and single-head attention over rows of floats, with the
 * instruction set picked at run time. The exported functions call wrappers compiled for one
 * instruction set each, which share inline bodies so that the arithmetic is written once.
 * Attention transposes the keys into the caller's scratch, scores a few query rows against them,
 * turns the scores into unnormalised softmax weights and sums the value rows by those weights,
 * applying 1 / sum last.
 */
#include "vorlan/embeddings/encoder/kernels.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorlan/embeddings/encoder/approx.hpp"

namespace vorlan::embeddings::encoder {

namespace {

// Separate passes, since the variance needs the finished mean and the mean needs `add` already
// summed in. The reductions let the compiler reorder float additions, so the last bits may differ
// between builds.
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
    // With eps inside the root, a constant row (variance 0) does not divide by zero. For a tiny
    // eps, gamma 1 and beta 0, the row [1, 3] has mean 2 and variance 2 / 2 = 1, and becomes about
    // [-1, 1].
    const float inv = 1.0f / std::sqrt(var / static_cast<float>(dim) + eps);
#pragma omp simd
    for (std::size_t i = 0; i < dim; ++i) row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
  }
}

// Vectors of eight floats (one AVX register, or two SSE registers on the
// baseline) and of sixteen (one AVX-512 register).
typedef float v8 __attribute__((vector_size(32)));
typedef float v16 __attribute__((vector_size(64)));
template <class V>
VORLAN_INLINE V load(const float* p) {
  V v;
  // Copying instead of casting the pointer means p needs no vector alignment.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
VORLAN_INLINE void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// scores[r][j] = scale * q_r . k_j for R query rows and every key, two
// vectors of keys at a time, from the keys transposed into kt (d x tp, tp a
// multiple of two vectors).
template <class V, int R>
VORLAN_INLINE void qk_rows(const float* q, std::size_t stride, const float* kt, std::size_t tp,
                           std::size_t d, float scale, float* scores) {
  constexpr std::size_t W = sizeof(V) / sizeof(float);
  // attend_padded rounds to 32, which suits both widths: t = 40 gives tp = 64, four steps with v8
  // or two with v16. Any other tp would send the last loads and stores past the row.
  for (std::size_t j = 0; j < tp; j += 2 * W) {
    V acc[R][2] = {};
    for (std::size_t c = 0; c < d; ++c) {
      const V k0 = load<V>(kt + c * tp + j), k1 = load<V>(kt + c * tp + j + W);
      for (int r = 0; r < R; ++r) {
        const float a = q[r * stride + c];
        // The query value is spread over all lanes, so lane l of acc[r][0] gathers query r against
        // key j + l, and no sum across lanes is needed.
        acc[r][0] += a * k0;
        acc[r][1] += a * k1;
      }
    }
    for (int r = 0; r < R; ++r) {
      store<V>(scores + r * tp + j, acc[r][0] * scale);
      store<V>(scores + r * tp + j + W, acc[r][1] * scale);
    }
  }
}

// out[r] = inv[r] * sum_j p[r][j] v_j for R rows, two vectors of columns at a
// time.
template <class V, int R>
VORLAN_INLINE void pv_rows(const float* p, std::size_t tp, const float* v, std::size_t stride,
                           std::size_t t, std::size_t d, const float* inv, float* out,
                           std::size_t out_stride) {
  constexpr std::size_t W = sizeof(V) / sizeof(float);
  // d must be a multiple of 2 * W, or the last store would spill past this head's columns of out.
  for (std::size_t c0 = 0; c0 < d; c0 += 2 * W) {
    V acc[R][2] = {};
    for (std::size_t j = 0; j < t; ++j) {
      const V v0 = load<V>(v + j * stride + c0), v1 = load<V>(v + j * stride + c0 + W);
      for (int r = 0; r < R; ++r) {
        const float pr = p[r * tp + j];
        acc[r][0] += pr * v0;
        acc[r][1] += pr * v1;
      }
    }
    for (int r = 0; r < R; ++r) {
      // Scaling the sums saves normalising each weight. Weights 1 and 0.5 give inv = 1 / 1.5, so
      // values 3 and 6 yield (3 + 3) / 1.5 = 4.
      store<V>(out + r * out_stride + c0, acc[r][0] * inv[r]);
      store<V>(out + r * out_stride + c0 + W, acc[r][1] * inv[r]);
    }
  }
}

// Softmax of the first t scores in place (unnormalised); returns 1 / sum.
VORLAN_INLINE float softmax_row(float* row, std::size_t t) {
  // Needs t >= 1; callers get here only from a query row, and there are as many keys as queries.
  float mx = row[0];
#pragma omp simd reduction(max : mx)
  for (std::size_t j = 0; j < t; ++j) mx = row[j] > mx ? row[j] : mx;
  float sum = 0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t j = 0; j < t; ++j) {
    // Subtracting the maximum keeps exponents at or below 0, so large scores cannot overflow, and
    // it cancels in the ratio. Scores 2 and 0 become about 1 and 0.135, with 1 / sum about 0.881.
    row[j] = fast_exp(row[j] - mx);
    sum += row[j];
  }
  return 1.0f / sum;
}

// Takes R query rows from scores to output. The scores are overwritten by the next call, so
// scratch holds only one group of rows at a time.
template <class V, int R>
VORLAN_INLINE void attend_rows(const float* q, const float* v, std::size_t stride, float* out,
                               std::size_t out_stride, std::size_t t, std::size_t tp, std::size_t d,
                               float scale, const float* kt, float* scores) {
  qk_rows<V, R>(q, stride, kt, tp, d, scale, scores);
  float inv[R];
  for (int r = 0; r < R; ++r) inv[r] = softmax_row(scores + r * tp, t);
  pv_rows<V, R>(scores, tp, v, stride, t, d, inv, out, out_stride);
}

// The blocked form for head sizes that are a multiple of two vectors V.
template <class V, int R>
VORLAN_INLINE void attend_blocked(const float* q, const float* k, const float* v, std::size_t stride,
                                  float* out, std::size_t out_stride, std::size_t t, std::size_t d,
                                  float scale, float* scratch) {
  const std::size_t tp = attend_padded(t);
  float* kt = scratch;               // d x tp, zero beyond t
  // R is at most 8, so this fits attend_scratch_size: t = 40, d = 64, R = 8 use 64 * 64 + 8 * 64 =
  // 4608 = (64 + 8) * 64 floats.
  float* scores = scratch + d * tp;  // R x tp
  for (std::size_t c = 0; c < d; ++c) {
    float* row = kt + c * tp;
    for (std::size_t j = 0; j < t; ++j) row[j] = k[j * stride + c];
    // qk_rows reads whole vectors, padding included; the resulting scores are ignored because
    // softmax_row and pv_rows stop at t.
    for (std::size_t j = t; j < tp; ++j) row[j] = 0;
  }
  std::size_t i = 0;
  // t = 43 with R = 8 takes five groups, then three single rows. out must not overlap q or v,
  // which are still read after earlier output rows are written.
  for (; i + R <= t; i += R) {
    attend_rows<V, R>(q + i * stride, v, stride, out + i * out_stride, out_stride, t, tp, d, scale,
                      kt, scores);
  }
  for (; i < t; ++i) {
    attend_rows<V, 1>(q + i * stride, v, stride, out + i * out_stride, out_stride, t, tp, d, scale,
                      kt, scores);
  }
}

// Head sizes that are not a multiple of 16 (tiny models): one row at a time.
VORLAN_INLINE void attend_rowwise(const float* q, const float* k, const float* v, std::size_t stride,
                                  float* out, std::size_t out_stride, std::size_t t, std::size_t d,
                                  float scale, float* scratch) {
  float* scores = scratch;
  // Scores and keys take (d + 1) * t floats, within attend_scratch_size; no padding is needed, as
  // these loops stop exactly at t.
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
    float* o = out + i * out_stride;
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

VORLAN_INLINE void attend_body(const float* q, const float* k, const float* v, std::size_t stride,
                               float* out, std::size_t out_stride, std::size_t t, std::size_t d,
                               float scale, float* scratch) {
  // Two v8 cover 16 columns, so d = 48 can be blocked while d = 24 goes row by row.
  if (d % 16 == 0) {
    attend_blocked<v8, 4>(q, k, v, stride, out, out_stride, t, d, scale, scratch);
  } else {
    attend_rowwise(q, k, v, stride, out, out_stride, t, d, scale, scratch);
  }
}

// The target attribute covers this function alone, so the body gets AVX2 code by being inlined
// here. Call it only where has_avx2() holds.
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
                                                     const float* v, std::size_t stride, float* out,
                                                     std::size_t out_stride, std::size_t t,
                                                     std::size_t d, float scale, float* scratch) {
  attend_body(q, k, v, stride, out, out_stride, t, d, scale, scratch);
}
// Sixteen-wide vectors and eight query rows at a time: sixteen accumulators.
__attribute__((target("avx512f,avx2,fma"))) void attend_avx512(
    const float* q, const float* k, const float* v, std::size_t stride, float* out,
    std::size_t out_stride, std::size_t t, std::size_t d, float scale, float* scratch) {
  // Two v16 cover 32 columns: d = 64 qualifies, while d = 48 falls back to pairs of v8.
  if (d % 32 == 0) {
    attend_blocked<v16, 8>(q, k, v, stride, out, out_stride, t, d, scale, scratch);
  } else {
    attend_body(q, k, v, stride, out, out_stride, t, d, scale, scratch);
  }
}
void attend_base(const float* q, const float* k, const float* v, std::size_t stride, float* out,
                 std::size_t out_stride, std::size_t t, std::size_t d, float scale, float* scratch) {
  attend_body(q, k, v, stride, out, out_stride, t, d, scale, scratch);
}

// Asks for both features because the AVX2 wrappers are compiled with both.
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

void attend(const float* q, const float* k, const float* v, std::size_t stride, float* out,
            std::size_t out_stride, std::size_t t, std::size_t d, float scale, float* scratch) {
  // Chosen on the first call, widest form first, and kept for the life of the process; C++ makes
  // this initialisation thread-safe.
  static const auto kernel = __builtin_cpu_supports("avx512f") ? attend_avx512
                             : has_avx2()                       ? attend_avx2
                                                                : attend_base;
  kernel(q, k, v, stride, out, out_stride, t, d, scale, scratch);
}

}  // namespace vorlan::embeddings::encoder
