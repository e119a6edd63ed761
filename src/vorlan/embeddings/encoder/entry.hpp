// The one symbol the semantic extra exports, and how the embeddings module
// calls it. Both sides are built from this tree with the same compiler and
// standard library, so C++ types and exceptions cross the boundary.
#pragma once

#include <cstdlib>
#include <memory>

#include "vorlan/embeddings/embeddings.hpp"

namespace vorlan::embeddings {

inline constexpr const char* EXTRA_FILE_NAME = "libvorlan_semantic_extra.so";
inline constexpr const char* EXTRA_ENTRY_SYMBOL = "vorlan_semantic_extra_load_v1";

// Loads the model `request` names into `out`; throws the loader's error.
using ExtraLoadFn = void (*)(const LoadRequest& request, std::shared_ptr<LoadedModel>& out);

// OpenBLAS reads OPENBLAS_CORETYPE once, when it is loaded, to choose its
// kernels. Debian 12's OpenBLAS (0.3.21) predates AVX-512 on AMD processors
// and runs its AVX2 kernels there, at about half the speed of its AVX-512
// ones on the encoder's products; later releases choose the AVX-512 kernels on
// those processors, and so does this, unless the variable is set. Called
// before the semantic extra (and with it OpenBLAS) is loaded; the process
// itself never sets variables otherwise, so this first setenv leaves the
// array that another thread's getenv may be reading in place. Fails never.
inline void choose_openblas_kernels() {
  if (std::getenv("OPENBLAS_CORETYPE")) return;
  __builtin_cpu_init();
  if (__builtin_cpu_is("amd") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512cd")) {
    setenv("OPENBLAS_CORETYPE", "SkylakeX", 0);
  }
}

}  // namespace vorlan::embeddings
