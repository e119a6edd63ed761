#include "vorlan/embeddings/encoder/linear.hpp"

#include <cblas.h>
#include <sys/mman.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vorlan/embeddings/encoder/approx.hpp"
#include "vorlan/embeddings/encoder/kernels.hpp"

namespace vorlan::embeddings::encoder {

namespace {

// The kernel's tile: MR rows of x by PANEL outputs (two AVX-512 registers),
// 24 accumulators. A block of MC rows of x, packed, KC inputs at a time,
// shares the second-level cache with the panel's slice (KC x PANEL) every
// row tile of the block passes over. KC covers a whole 1024-wide input: on
// the machine measured, fewer passes over the outputs gained more than
// slices small enough for the first level.
constexpr std::size_t PANEL = 32;
constexpr std::size_t MR = 12;
constexpr std::size_t KC = 1024;
constexpr std::size_t MC = 192;

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

#define VORLAN_AVX512 __attribute__((target("avx512f,avx2,fma")))

// One tile: c[R x 32] (+)= a b over kc, a packed kc x R, b kc x 32.
template <int R>
VORLAN_AVX512 VORLAN_INLINE void tile(const float* a, const float* b, std::size_t kc, float* c,
                                      std::size_t ldc, bool load, bool last, const float* bias,
                                      std::size_t width) {
  const __mmask16 m0 = width >= 16 ? 0xffff : static_cast<__mmask16>((1u << width) - 1);
  const __mmask16 m1 = width >= 32 ? 0xffff : (width <= 16 ? 0 : static_cast<__mmask16>((1u << (width - 16)) - 1));
  __m512 acc[R][2];
  for (int r = 0; r < R; ++r) {
    if (load) {
      acc[r][0] = _mm512_maskz_loadu_ps(m0, c + r * ldc);
      acc[r][1] = _mm512_maskz_loadu_ps(m1, c + r * ldc + 16);
    } else {
      acc[r][0] = _mm512_setzero_ps();
      acc[r][1] = _mm512_setzero_ps();
    }
  }
  for (std::size_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_loadu_ps(b + k * PANEL), b1 = _mm512_loadu_ps(b + k * PANEL + 16);
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[k * R + r]);
      acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
    }
  }
  if (last) {
    const __m512 bias0 = _mm512_loadu_ps(bias), bias1 = _mm512_loadu_ps(bias + 16);
    for (int r = 0; r < R; ++r) {
      acc[r][0] = _mm512_add_ps(acc[r][0], bias0);
      acc[r][1] = _mm512_add_ps(acc[r][1], bias1);
    }
  }
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(c + r * ldc, m0, acc[r][0]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, acc[r][1]);
  }
}

VORLAN_AVX512 void gelu_avx512(float* x, std::size_t n, bool tanh_form) { gelu_body(x, n, tanh_form); }

// Rows [0, rows) of x (rows <= MC) against every panel.
VORLAN_AVX512 void block_avx512(const float* x, std::size_t rows, std::size_t in, const float* packed,
                                const float* bias, std::size_t out, float* y, std::size_t ldy,
                                Linear::Then then, bool gelu_tanh, float* apack) {
  const std::size_t panels = (out + PANEL - 1) / PANEL;
  for (std::size_t k0 = 0; k0 < in; k0 += KC) {
    const std::size_t kc = std::min(KC, in - k0);
    const bool load = k0 > 0 || then == Linear::Then::Accumulate;
    const bool last = k0 + kc == in;
    // x's rows packed tile by tile: for each k, the tile's R values together.
    for (std::size_t i0 = 0; i0 < rows; i0 += MR) {
      const std::size_t r = std::min(MR, rows - i0);
      float* dst = apack + i0 * kc;
      for (std::size_t i = 0; i < r; ++i) {
        const float* src = x + (i0 + i) * in + k0;
        for (std::size_t k = 0; k < kc; ++k) dst[k * r + i] = src[k];
      }
    }
    for (std::size_t p = 0; p < panels; ++p) {
      const float* b = packed + (p * in + k0) * PANEL;
      const std::size_t col = p * PANEL, width = std::min(PANEL, out - col);
      for (std::size_t i0 = 0; i0 < rows; i0 += MR) {
        const std::size_t r = std::min(MR, rows - i0);
        const float* a = apack + i0 * kc;
        float* c = y + i0 * ldy + col;
        const float* bs = bias + col;
        switch (r) {
#define VORLAN_TILE(R) \
  case R:              \
    tile<R>(a, b, kc, c, ldy, load, last, bs, width); \
    break;
          VORLAN_TILE(12) VORLAN_TILE(11) VORLAN_TILE(10) VORLAN_TILE(9) VORLAN_TILE(8) VORLAN_TILE(7)
          VORLAN_TILE(6) VORLAN_TILE(5) VORLAN_TILE(4) VORLAN_TILE(3) VORLAN_TILE(2) VORLAN_TILE(1)
#undef VORLAN_TILE
        }
        if (last && then == Linear::Then::Gelu) {
          for (std::size_t i = 0; i < r; ++i) gelu_avx512(c + i * ldy, width, gelu_tanh);
        }
      }
    }
  }
}

}  // namespace

Linear::Linear(const std::vector<Part>& parts, std::size_t in, LinearKernel kernel) : in_(in) {
  for (const Part& p : parts) out_ += p.out;
  const bool own = kernel == LinearKernel::Best && has_avx512();
  const std::size_t padded = own ? (out_ + PANEL - 1) / PANEL * PANEL : out_;
  bias_.assign(padded, 0.0f);
  std::size_t row = 0;
  for (const Part& p : parts) {
    std::memcpy(bias_.data() + row, p.bias, p.out * sizeof(float));
    row += p.out;
  }
  if (own) {
    // Panel p holds outputs [32p, 32p + 32) for every input, input-major, so
    // that the kernel reads one panel row (two registers) per input. The
    // buffer asks for huge pages: it is read whole for every block of rows.
    std::vector<const float*> source;
    for (const Part& p : parts) {
      for (std::size_t o = 0; o < p.out; ++o) source.push_back(p.weight + o * in);
    }
    constexpr std::size_t HUGE_PAGE = 2u << 20;
    const std::size_t bytes = (padded * in * sizeof(float) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    packed_.reset(static_cast<float*>(std::aligned_alloc(HUGE_PAGE, bytes)));
    if (!packed_) throw std::bad_alloc();
    madvise(packed_.get(), bytes, MADV_HUGEPAGE);
    for (std::size_t r = 0; r < padded; ++r) {
      float* dst = packed_.get() + (r / PANEL) * in * PANEL + r % PANEL;
      if (r < out_) {
        const float* src = source[r];
        for (std::size_t k = 0; k < in; ++k) dst[k * PANEL] = src[k];
      } else {
        for (std::size_t k = 0; k < in; ++k) dst[k * PANEL] = 0.0f;
      }
    }
  } else if (parts.size() > 1) {
    stacked_.resize(out_ * in);
    row = 0;
    for (const Part& p : parts) {
      std::memcpy(stacked_.data() + row * in, p.weight, p.out * in * sizeof(float));
      row += p.out;
    }
    weight_ = stacked_.data();
  } else if (!parts.empty()) {
    weight_ = parts.front().weight;
  }
}

void Linear::apply(const float* x, std::size_t rows, float* y, std::size_t ldy, Then then,
                   bool gelu_tanh) const {
  if (rows == 0 || out_ == 0) return;
  if (packed_) {
    thread_local std::vector<float> apack;
    if (apack.size() < MC * KC) apack.resize(MC * KC);
    for (std::size_t r0 = 0; r0 < rows; r0 += MC) {
      block_avx512(x + r0 * in_, std::min(MC, rows - r0), in_, packed_.get(), bias_.data(), out_,
                   y + r0 * ldy, ldy, then, gelu_tanh, apack.data());
    }
    return;
  }
  float beta = 1.0f;
  if (then != Then::Accumulate) {
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(y + r * ldy, bias_.data(), out_ * sizeof(float));
  } else {
    for (std::size_t r = 0; r < rows; ++r) {
      float* yr = y + r * ldy;
      for (std::size_t c = 0; c < out_; ++c) yr[c] += bias_[c];
    }
  }
  if (in_ > 0) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows),
                static_cast<blasint>(out_), static_cast<blasint>(in_), 1.0f, x,
                static_cast<blasint>(in_), weight_, static_cast<blasint>(in_), beta, y,
                static_cast<blasint>(ldy));
  }
  if (then == Then::Gelu) {
    for (std::size_t r = 0; r < rows; ++r) gelu(y + r * ldy, out_, gelu_tanh);
  }
}

}  // namespace vorlan::embeddings::encoder
