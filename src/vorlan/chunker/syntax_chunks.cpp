// Chunking along the syntax tree: the definition tables, the node helpers,
// oversized definitions and classes, and chunk_file itself.
#include "vorlan/chunker/chunker.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/chunker/internal.hpp"

namespace vorlan::chunker {

using syntax::Node;

// Languages with a row here are cut along their syntax tree; chunk_file sends the rest to fixed
// windows. The transparent comparator std::less<> lets find() take a string_view without building
// a string.
const std::map<std::string, NodeTypeSet, std::less<>>& def_node_types() {
  static const std::map<std::string, NodeTypeSet, std::less<>> table = {
      {"python", {"function_definition", "class_definition", "decorated_definition"}},
      {"typescript", {"function_declaration", "class_declaration", "method_definition"}},
      {"tsx", {"function_declaration", "class_declaration", "method_definition"}},
      {"java", {"method_declaration", "class_declaration", "interface_declaration"}},
      {"kotlin", {"function_declaration", "class_declaration"}},
      {"swift", {"function_declaration", "class_declaration", "protocol_declaration"}},
  };
  return table;
}

// Containers rather than leaves: split_class skips these types when it gathers methods, and
// chunk_file routes an oversized node of one of them to split_class.
const NodeTypeSet& class_node_types() {
  static const NodeTypeSet types = {"class_definition", "class_declaration", "interface_declaration",
                                    "protocol_declaration"};
  return types;
}

namespace detail {

namespace {

bool is_class_type(std::string_view type) { return class_node_types().count(type) > 0; }

// Strictly greater, so a text of exactly EFFECTIVE_MAX_TOKENS still becomes a single chunk.
bool over_budget(std::string_view text) { return tokens(text) > EFFECTIVE_MAX_TOKENS; }

// The text of a node's byte range, strictly decoded.
std::string node_text(const Node& node, std::string_view bytes) {
  return syntax::slice_text(bytes, node.start_byte(), node.end_byte());
}

// Decides, for a node without a "name" field, which child names it.
bool names_its_parent(std::string_view type) {
  // Both tests are needed: "decorated_definition" has the right suffix but is neither a class type
  // nor contains "function" or "method", so it is rejected, while "interface_declaration" passes
  // through the class table.
  if (!ends_with(type, "_definition") && !ends_with(type, "_declaration")) return false;
  return is_class_type(type) || type.find("function") != std::string_view::npos ||
         type.find("method") != std::string_view::npos;
}

std::vector<Chunk> windows_as_chunks(std::string_view text, std::int64_t base_line, std::string_view rel_path,
                                     std::string_view language, std::string_view file_hash,
                                     const std::optional<std::string>& symbol,
                                     const std::optional<std::string>& parent) {
  std::vector<Chunk> chunks;
  // Each window owns its text, so it can be moved into the chunk. Symbol and parent are repeated
  // on all windows of the definition, and base_line turns positions in the text into lines of the
  // file.
  for (Window& w : window_lines(splitlines(text), base_line)) {
    chunks.push_back(
        make_chunk(rel_path, language, file_hash, std::move(w.text), w.start_line, w.end_line, symbol, parent));
  }
  return chunks;
}

// Tree-sitter rows count from 0, chunk lines from 1.
std::int64_t first_line(const Node& node) { return static_cast<std::int64_t>(node.start_point().row) + 1; }

}  // namespace

std::optional<std::string> node_name(const Node& node, std::string_view bytes) {
  // A loop rather than recursion: only the first qualifying child is ever
  // followed, so the search is a single path down the tree.
  Node current = node;
  while (current) {
    const Node name = current.child_by_field("name");
    if (name) {
      // Clamping both offsets to the buffer keeps substr from throwing, and taking the larger of
      // start and end keeps the length from wrapping below zero.
      const std::size_t start = std::min<std::size_t>(name.start_byte(), bytes.size());
      const std::size_t end = std::max(start, std::min<std::size_t>(name.end_byte(), bytes.size()));
      return decode_utf8_replace(bytes.substr(start, end - start));
    }
    // Stays null when no child qualifies, which ends the outer loop and yields nullopt.
    Node next;
    for (const Node& child : current.children()) {
      if (names_its_parent(child.type())) {
        next = child;
        break;
      }
    }
    current = next;
  }
  return std::nullopt;
}

std::int64_t end_line(const Node& node) {
  const TSPoint end = node.end_point();
  return end.column == 0 ? static_cast<std::int64_t>(end.row) : static_cast<std::int64_t>(end.row) + 1;
}

DescendantWalk::DescendantWalk(const Node& node) : cursor_(ts_tree_cursor_new(node.raw())) {}

// The cursor owns a heap-allocated stack, which is why the class cannot be copied: two copies
// would free it twice.
DescendantWalk::~DescendantWalk() { ts_tree_cursor_delete(&cursor_); }

// Tries to go down first, then sideways, then up. With a start node whose children are B (holding
// C) and D, successive calls give B, C, D and then null. The start node itself is not returned,
// and done_ keeps later calls at null.
Node DescendantWalk::next() {
  if (done_) return Node();
  if (ts_tree_cursor_goto_first_child(&cursor_)) {
    ++depth_;
    return Node(ts_tree_cursor_current_node(&cursor_));
  }
  // Climb until a sibling follows; the walk ends back at the starting node.
  // The depth is counted here: asking the cursor costs a pass over its stack.
  while (depth_ > 0) {
    // Siblings are tried before climbing, so a parent's next sibling comes up after its whole
    // subtree. Once depth_ is 0 the loop stops, before a sibling of the start node could be tried.
    if (ts_tree_cursor_goto_next_sibling(&cursor_)) return Node(ts_tree_cursor_current_node(&cursor_));
    if (!ts_tree_cursor_goto_parent(&cursor_)) break;
    --depth_;
  }
  done_ = true;
  return Node();
}

std::vector<Node> walk(const Node& node) {
  std::vector<Node> out;
  DescendantWalk w(node);
  for (Node n = w.next(); n; n = w.next()) out.push_back(n);
  return out;
}

std::vector<Chunk> split_oversized_def(const Node& node, std::string_view bytes, std::string_view text,
                                       std::string_view rel_path, std::string_view language,
                                       std::string_view file_hash) {
  // The first line comes from the same node the text was cut from; a text starting elsewhere would
  // shift the line numbers of all windows.
  return windows_as_chunks(text, first_line(node), rel_path, language, file_hash, node_name(node, bytes),
                           std::nullopt);
}

std::vector<Chunk> split_class(const Node& node, std::string_view bytes, std::string_view rel_path,
                               std::string_view language, std::string_view file_hash) {
  const auto defs = def_node_types().find(language);
  if (defs == def_node_types().end()) {
    throw InvalidArgumentError("no definition node types for language '" + std::string(language) + "'");
  }
  const std::optional<std::string> class_name = node_name(node, bytes);

  std::vector<Node> methods;
  DescendantWalk w(node);
  for (Node n = w.next(); n; n = w.next()) {
    const std::string_view type = n.type();
    // Class types are left out, but the walk still enters them, so methods of a nested class are
    // gathered too and get the outer class's name as parent.
    if (defs->second.count(type) && !is_class_type(type)) methods.push_back(n);
  }

  std::vector<Chunk> chunks;
  if (methods.empty()) {
    std::string text = node_text(node, bytes);
    if (text.empty()) return chunks;
    if (over_budget(text)) {
      // The class name serves as symbol and as parent here, so the header of each window names the
      // class; the whole-class chunk below carries it as symbol alone.
      return windows_as_chunks(text, first_line(node), rel_path, language, file_hash, class_name, class_name);
    }
    chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), first_line(node), end_line(node),
                                class_name));
    return chunks;
  }
  for (const Node& method : methods) {
    std::optional<std::string> symbol = node_name(method, bytes);
    std::string text = node_text(method, bytes);
    if (text.empty()) continue;
    if (over_budget(text)) {
      for (Chunk& c : windows_as_chunks(text, first_line(method), rel_path, language, file_hash, symbol, class_name))
        chunks.push_back(std::move(c));
    } else {
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), first_line(method),
                                  end_line(method), std::move(symbol), class_name));
    }
  }
  return chunks;
}

}  // namespace detail

std::vector<Chunk> chunk_file(std::string_view rel_path, std::string_view source, std::string_view file_hash,
                              std::string_view language, const ChunkOptions& options) {
  using namespace detail;
  // Runs ahead of the language lookup, so the window fallback has the same precondition as the
  // syntax path.
  require_utf8(source);
  const auto defs = def_node_types().find(language);
  if (defs == def_node_types().end()) return apply_headers(fixed_windows(rel_path, language, file_hash, source), rel_path);

  // A tree supplied by the caller must come from this very source, because its byte offsets are
  // used to slice it.
  syntax::Tree tree = options.tree;
  if (tree.empty()) {
    if (options.pool) {
      tree = options.pool->parse(language, source);
    } else {
      // A pool for this call alone. The tree outlives it, which tree-sitter allows since trees do
      // not depend on their parser.
      syntax::ParserPool own;
      tree = own.parse(language, source);
    }
  }

  std::vector<Node> top_level;
  for (const Node& child : tree.root().children()) {
    if (defs->second.count(child.type())) top_level.push_back(child);
  }
  if (top_level.empty()) return apply_headers(fixed_windows(rel_path, language, file_hash, source), rel_path);

  std::vector<Chunk> chunks;
  auto add = [&chunks](std::vector<Chunk> more) {
    for (Chunk& c : more) chunks.push_back(std::move(c));
  };
  for (const Node& node : top_level) {
    std::string text = node_text(node, source);
    if (text.empty()) continue;
    Node proper = node;
    // Python puts the decorators first and the definition last, so the last child tells whether a
    // class or a function is being decorated.
    if (node.type() == "decorated_definition" && node.child_count() > 0) {
      proper = Node(ts_node_child(node.raw(), node.child_count() - 1));
    }
    const bool over = over_budget(text);
    if (over && is_class_type(proper.type())) {
      add(split_class(proper, source, rel_path, language, file_hash));
    } else if (over) {
      // Passes the outer node, not `proper`: the text begins at the decorators, and the line
      // numbers must begin there too.
      add(split_oversized_def(node, source, text, rel_path, language, file_hash));
    } else {
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), first_line(node), end_line(node),
                                  node_name(node, source)));
    }
  }
  // Headers go on last, because merge_small weighs and joins bare code; added earlier, they would
  // count towards the estimates and end up in the middle of merged chunks.
  return apply_headers(merge_small(chunks), rel_path);
}

}  // namespace vorlan::chunker
