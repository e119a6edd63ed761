// The encoder's matrix products, y = x W^T + b. Where the processor has
// AVX-512 the weights are packed once, at load, into column panels for the
// encoder's own kernel, which also adds the bias and applies GELU while the
// outputs are still in registers (Debian's OpenBLAS may run only its AVX2
// kernels there, at half the width). Elsewhere OpenBLAS multiplies the
// weights as stored, single-threaded on the calling thread.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vorlan::embeddings::encoder {

enum class LinearKernel { Best, Blas };

class Linear {
 public:
  struct Part {
    const float* weight;  // out x in, row major
    const float* bias;    // out
    std::size_t out;
  };
  // The parts, which share the input size, stacked into one product whose
  // outputs lie side by side in that order (the attention's query, key and
  // value projections become one). Throws std::bad_alloc.
  Linear(const std::vector<Part>& parts, std::size_t in, LinearKernel kernel = LinearKernel::Best);
  Linear(Linear&&) = default;
  Linear& operator=(Linear&&) = default;
  Linear(const Linear&) = delete;
  Linear& operator=(const Linear&) = delete;

  std::size_t in() const { return in_; }
  std::size_t out() const { return out_; }
  // True when the weights were copied (packed or stacked) and the caller's
  // may be released.
  bool owns_weights() const { return packed_ || !stacked_.empty(); }

  enum class Then { Store, Gelu, Accumulate };
  // For `rows` rows of x (row stride in()): y = x W^T + b, then GELU (exact or
  // tanh form) for Then::Gelu; y += x W^T + b for Then::Accumulate. y's rows
  // are `ldy` floats apart. Fails never.
  void apply(const float* x, std::size_t rows, float* y, std::size_t ldy, Then then,
             bool gelu_tanh = false) const;

 private:
  std::size_t in_ = 0, out_ = 0;
  std::vector<float> bias_;     // out, padded to whole panels when packed
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float[], Free> packed_;  // own kernel: panels of in x PANEL floats
  std::vector<float> stacked_;  // OpenBLAS with several parts: out x in
  const float* weight_ = nullptr;  // OpenBLAS: the weights multiplied
};

}  // namespace vorlan::embeddings::encoder
