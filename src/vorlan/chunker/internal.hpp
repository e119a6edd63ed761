// The steps of chunk_file, shared by the chunker's files and exposed for its tests. Chunks
// returned here carry bare code (no header) unless said otherwise.
// Other modules do not include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/chunker/chunker.hpp"

namespace vorlan::chunker::detail {

// All functions here are pure unless said otherwise, and fail only as
// chunk_file says.

// MAX_TOKENS - HEADER_RESERVE_TOKENS: the code budget of every size decision.
inline constexpr int EFFECTIVE_MAX_TOKENS = MAX_TOKENS - HEADER_RESERVE_TOKENS;

// A chunk with `content_hash` computed from `content`.
Chunk make_chunk(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, std::int64_t start_line, std::int64_t end_line,
                 std::optional<std::string> symbol, std::optional<std::string> parent = std::nullopt);
// "# file: <rel_path>", plus "\n# in class: <parent>" for a non-empty parent.
std::string chunk_header(std::string_view rel_path, const Chunk& chunk);
// The final pass: header + "\n\n" + code for every chunk, in order.
std::vector<Chunk> apply_headers(const std::vector<Chunk>& chunks, std::string_view rel_path);

struct Window {
  std::string text;  // lines joined by "\n", none after the last
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  bool operator==(const Window&) const = default;
};
// Overlapping windows of at most 1920 characters over `lines` (texts without
// line ends; the first is line `base_line`). Lines of 1920 characters or more
// are first cut into 1920-character slices; consecutive windows overlap by
// whole pieces worth at least 200 characters (plus a "\n" each).
std::vector<Window> window_lines(const std::vector<std::string_view>& lines, std::int64_t base_line);
// The whole text in windows from line 1, no symbol, no parent.
std::vector<Chunk> fixed_windows(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                                 std::string_view source);
// Windows over a definition's own `text` from the node's start row + 1, each
// named with node_name(node, bytes). `bytes` are those the tree was parsed from.
std::vector<Chunk> split_oversized_def(const syntax::Node& node, std::string_view bytes, std::string_view text,
                                       std::string_view rel_path, std::string_view language,
                                       std::string_view file_hash);
// Folds a chunk into a small predecessor (estimate below MIN_TOKENS) that ends
// before it starts, has the same parent and leaves the summed estimates within
// EFFECTIVE_MAX_TOKENS; the joined content has "\n\n" between the two.
std::vector<Chunk> merge_small(const std::vector<Chunk>& chunks);
// One chunk per method found anywhere below `node` (parent: the class name),
// windows for an oversized method; a class without methods is one chunk, or
// windows named and parented by the class when over the budget.
// Throws InvalidArgumentError for a language outside def_node_types() and
// UnicodeDecodeError when a method's bytes are not valid UTF-8.
std::vector<Chunk> split_class(const syntax::Node& node, std::string_view bytes, std::string_view rel_path,
                               std::string_view language, std::string_view file_hash);

// The name of a definition node: its "name" field's bytes, decoded with
// replacement characters; else that of its first child that is a definition
// or declaration of a class, function or method type (even when it has none);
// else nullopt. `bytes` are those the tree was parsed from.
std::optional<std::string> node_name(const syntax::Node& node, std::string_view bytes);
// The 1-based inclusive last line of a node (a node that ends at column 0 ends
// on the line before).
std::int64_t end_line(const syntax::Node& node);

// The descendants of a node in pre-order, produced one at a time without
// recursion, so any depth of tree is walked. Borrows the node's tree, which
// must outlive the walk.
class DescendantWalk {
 public:
  explicit DescendantWalk(const syntax::Node& node);
  ~DescendantWalk();
  DescendantWalk(const DescendantWalk&) = delete;
  DescendantWalk& operator=(const DescendantWalk&) = delete;
  // The next descendant; a null node once all were produced.
  syntax::Node next();

 private:
  TSTreeCursor cursor_;
  std::size_t depth_ = 0;  // below the starting node
  bool done_ = false;
};
// All descendants of `node` in pre-order (the collected form of DescendantWalk).
std::vector<syntax::Node> walk(const syntax::Node& node);

}  // namespace vorlan::chunker::detail
