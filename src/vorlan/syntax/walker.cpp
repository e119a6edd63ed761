// The declaration walker and file extraction.
#include <algorithm>
#include <memory>
#include <utility>

#include "vorlan/common/hash.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax {

namespace detail {

namespace {

struct ByteRange {
  uint32_t start;
  uint32_t end;
};

ByteRange cover(ByteRange a, ByteRange b) {
  return {std::min(a.start, b.start), std::max(a.end, b.end)};
}

// One sibling-iteration context of the walk. A frame's children are its own
// copy of one node's children, kept in an arena shared by the whole stack:
// frames end in the reverse order they start, so each frame owns the arena's
// tail from `begin` and the walk allocates nothing per node. Prefixes and
// parent ids are shared between frames instead of copied.
struct Frame {
  std::size_t begin;                                // first child in the arena
  std::size_t end;                                  // one past the last
  std::size_t index;                                // next child to visit
  std::shared_ptr<const std::string> qual_prefix;   // "" or ends with "."
  std::shared_ptr<const std::string> parent_id;     // null: none
  std::optional<ByteRange> extension;
};

}  // namespace

std::vector<SyntaxSymbol> walk_declarations(std::string_view language, const Node& root,
                                            std::string_view source, std::string_view file_path,
                                            std::string_view file_hash) {
  return walk_declarations_with(rule_for(language), language, root, source, file_path, file_hash);
}

std::vector<SyntaxSymbol> walk_declarations_with(Rule rule, std::string_view language,
                                                 const Node& root, std::string_view source,
                                                 std::string_view file_path,
                                                 std::string_view file_hash) {
  std::vector<SyntaxSymbol> result;
  std::vector<Node> arena{root};
  std::vector<Frame> stack;
  stack.push_back(Frame{0, 1, 0, std::make_shared<const std::string>(), nullptr, std::nullopt});
  // Pushes a frame over a copy of `node`'s children; invalidates `frame`.
  auto push = [&](const Node& node, std::shared_ptr<const std::string> prefix,
                  std::shared_ptr<const std::string> parent, std::optional<ByteRange> ext) {
    const std::size_t begin = arena.size();
    node.append_children(arena);
    stack.push_back(Frame{begin, arena.size(), begin, std::move(prefix), std::move(parent), ext});
  };

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.index >= frame.end) {
      arena.resize(frame.begin);
      stack.pop_back();
      continue;
    }
    Node child = arena[frame.index++];

    // See through wrappers; the outer range ends as the outermost wrapper's.
    ByteRange outer{child.start_byte(), child.end_byte()};
    bool unwrapped = false;
    for (Node inner = unwrap(language, child); !inner.is_null(); inner = unwrap(language, child)) {
      child = inner;
      outer = cover(outer, {child.start_byte(), child.end_byte()});
      unwrapped = true;
    }
    std::optional<ByteRange> extension = frame.extension;
    if (unwrapped) extension = extension ? cover(*extension, outer) : outer;

    std::optional<RuleOutcome> outcome;
    if (rule) outcome = rule(child, source);
    std::string name;
    if (outcome && !outcome->candidates.empty()) {
      name = text(source, outcome->candidates.front().identifier);
      if (is_reserved_name(language, child, outcome->candidates.front().identifier, name)) {
        outcome.reset();
      }
    }

    if (!outcome || outcome->candidates.empty()) {
      std::shared_ptr<const std::string> prefix = frame.qual_prefix;
      if (outcome && !outcome->qualifier_extension.empty()) {
        prefix = std::make_shared<const std::string>(*prefix + outcome->qualifier_extension);
      }
      // A leaf's frame would be empty and popped at once: skip it.
      if (child.child_count() > 0) push(child, std::move(prefix), frame.parent_id, extension);
      continue;
    }

    const Candidate& cand = outcome->candidates.front();
    std::string qualified_name = *frame.qual_prefix + cand.qualifier_prefix + name;
    const Span selection = node_span(cand.identifier);

    Span declaration = node_span(child);
    if (extension) {
      declaration.start_byte = std::min<int64_t>(declaration.start_byte, extension->start);
      declaration.end_byte = std::max<int64_t>(declaration.end_byte, extension->end);
    }
    auto id = std::make_shared<const std::string>(syntax_id(file_path, file_hash, selection, cand.kind));
    result.push_back(SyntaxSymbol{
        *id,
        std::string(file_path),
        std::move(name),
        qualified_name,
        cand.kind,
        frame.parent_id ? std::optional<std::string>(*frame.parent_id) : std::nullopt,
        declaration,
        selection,
    });

    auto prefix = std::make_shared<const std::string>(std::move(qualified_name) + ".");
    if (outcome->is_header) {
      frame.qual_prefix = std::move(prefix);
      frame.parent_id = std::move(id);
      continue;
    }
    if (child.child_count() > 0) push(child, std::move(prefix), std::move(id), std::nullopt);
  }
  return result;
}

}  // namespace detail

namespace {
constexpr std::pair<FileState, std::string_view> FILE_STATES[] = {
    {FileState::PARSED, "parsed"},   {FileState::PARTIAL, "partial"},         {FileState::FAILED, "failed"},
    {FileState::SKIPPED, "skipped"}, {FileState::UNSUPPORTED, "unsupported"},
};
}  // namespace

std::string_view to_text(FileState state) noexcept {
  for (const auto& [s, text] : FILE_STATES)
    if (s == state) return text;
  return "failed";
}

std::optional<FileState> file_state_from_text(std::string_view text) noexcept {
  for (const auto& [s, t] : FILE_STATES)
    if (t == text) return s;
  return std::nullopt;
}

ParsedSyntax extract_file(std::string_view file_path, std::string_view source,
                          std::string_view language, ParserPool& pool, Tree tree) {
  ParsedSyntax out;
  out.parser_identity = pool.identity(language);
  out.file_path = std::string(file_path);
  out.language = std::string(language);
  out.file_hash = sha256_hex(source);
  if (std::optional<Utf8Error> err = utf8_error(source)) {
    out.state = FileState::FAILED;
    out.reason = err->message(source);
    return out;
  }
  if (tree.empty()) tree = pool.parse(language, source);
  const Node root = tree.root();
  out.symbols = detail::walk_declarations(language, root, source, file_path, out.file_hash);
  if (root.has_error()) {
    out.state = FileState::PARTIAL;
    out.reason = "grammar produced error or missing nodes";
  } else {
    out.state = FileState::PARSED;
  }
  out.tree = std::move(tree);
  return out;
}

}  // namespace vorlan::syntax
