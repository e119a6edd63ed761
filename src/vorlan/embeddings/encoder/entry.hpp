// The one symbol the semantic extra exports, and how the embeddings module
// calls it. Both sides are built from this tree with the same compiler and
// standard library, so C++ types and exceptions cross the boundary.
#pragma once

#include <memory>

#include "vorlan/embeddings/embeddings.hpp"

namespace vorlan::embeddings {

inline constexpr const char* EXTRA_FILE_NAME = "libvorlan_semantic_extra.so";
inline constexpr const char* EXTRA_ENTRY_SYMBOL = "vorlan_semantic_extra_load_v1";

// Loads the model `request` names into `out`; throws the loader's error.
using ExtraLoadFn = void (*)(const LoadRequest& request, std::shared_ptr<LoadedModel>& out);

}  // namespace vorlan::embeddings
