// Element-wise and attention kernels of the forward pass, each built for the
// baseline instruction set and for AVX2 with FMA (attention also for
// AVX-512), chosen once at run time.
#pragma once

#include <cstddef>

namespace vorlan::embeddings::encoder {

// rows x = LayerNorm(x + add) (add may be null), gamma/beta of length `dim`.
void layer_norm_rows(float* x, const float* add, std::size_t rows, std::size_t dim,
                     const float* gamma, const float* beta, float eps);
// GELU in place over n values; exact (erf) or tanh form.
void gelu(float* x, std::size_t n, bool tanh_form);
// Scaled dot-product attention of one sequence and head. q, k and v point at
// the head's first column, their rows `stride` floats apart; out's rows are
// `out_stride` apart. `scratch` holds attend_scratch_size(t, d) floats.
void attend(const float* q, const float* k, const float* v, std::size_t stride, float* out,
            std::size_t out_stride, std::size_t t, std::size_t d, float scale, float* scratch);

// Keys padded to whole pairs of the widest vectors.
inline std::size_t attend_padded(std::size_t t) { return (t + 31) / 32 * 32; }
inline std::size_t attend_scratch_size(std::size_t t, std::size_t d) {
  return (d + 8) * attend_padded(t);
}

}  // namespace vorlan::embeddings::encoder
