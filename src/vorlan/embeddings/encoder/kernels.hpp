// Element-wise and attention kernels of the forward pass, each built for the
// baseline instruction set and for AVX2 with FMA, chosen once at run time.
#pragma once

#include <cstddef>

namespace vorlan::embeddings::encoder {

// rows x = LayerNorm(x + add) (add may be null), gamma/beta of length `dim`.
void layer_norm_rows(float* x, const float* add, std::size_t rows, std::size_t dim,
                     const float* gamma, const float* beta, float eps);
// GELU in place over n values; exact (erf) or tanh form.
void gelu(float* x, std::size_t n, bool tanh_form);
// Scaled dot-product attention of one sequence and head. q, k, v and out
// point at the head's first column; rows are `stride` floats apart. `scratch`
// holds attend_scratch_size(t, d) floats.
void attend(const float* q, const float* k, const float* v, float* out, std::size_t t,
            std::size_t d, std::size_t stride, float scale, float* scratch);

inline std::size_t attend_scratch_size(std::size_t t, std::size_t d) {
  const std::size_t tp = (t + 15) / 16 * 16;
  return (d + 4) * tp;
}

}  // namespace vorlan::embeddings::encoder
