// Chunk records, the token estimate, context headers, line windows and the
// merging of small neighbours.
#include "vorlan/chunker/chunker.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/chunker/internal.hpp"

namespace vorlan::chunker {
namespace detail {

namespace {

// Sizes in this file are counted in characters, at four to a token, so the 480-token limit gives
// windows of 1920 characters.
constexpr std::size_t WINDOW_CHARS = static_cast<std::size_t>(EFFECTIVE_MAX_TOKENS) * 4;
constexpr std::size_t OVERLAP_CHARS = static_cast<std::size_t>(OVERLAP_TOKENS) * 4;

// UTF-8 continuation bytes have the form 10xxxxxx. Any other byte starts a character, so counting
// those bytes counts code points without decoding.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// A whole line, or one slice of a long line; `chars` is its length.
struct Piece {
  std::string_view text;
  std::int64_t line;
  std::size_t chars;
  std::size_t cost() const { return chars + 1; }  // with the "\n" that joins it to the next
};

// Lines of 1920 characters or more are cut into 1920-character slices first,
// so that a window never has to split a line in its middle.
std::vector<Piece> pieces_of(const std::vector<std::string_view>& lines, std::int64_t base_line) {
  std::vector<Piece> pieces;
  pieces.reserve(lines.size());
  std::int64_t number = base_line;
  for (std::string_view line : lines) {
    const std::size_t chars = char_count(line);
    // The joining line feed counts towards the limit: a line of 1919 characters costs 1920 and
    // stays whole, while one of 1920 goes through the slicing branch.
    if (chars + 1 <= WINDOW_CHARS) {
      pieces.push_back({line, number, chars});
    } else {
      std::size_t start = 0;
      std::size_t left = chars;
      while (left > 0) {
        const std::size_t take = left < WINDOW_CHARS ? left : WINDOW_CHARS;
        std::size_t end = start;
        // Moves `end` forward by whole characters, so a slice never cuts a multi-byte sequence. A
        // line of 4000 characters gives slices of 1920, 1920 and 160, all with the same line
        // number.
        for (std::size_t n = 0; n < take; ++n) {
          ++end;
          while (end < line.size() && !is_lead_byte(line[end])) ++end;
        }
        pieces.push_back({line.substr(start, end - start), number, take});
        start = end;
        left -= take;
      }
    }
    ++number;
  }
  return pieces;
}

}  // namespace
}  // namespace detail

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += detail::is_lead_byte(c);
  return n;
}

// Rounds down: 7 characters count as 1 token, and fewer than 4 as 0.
std::int64_t tokens(std::string_view text) { return static_cast<std::int64_t>(char_count(text) / 4); }

namespace detail {

Chunk make_chunk(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, std::int64_t start_line, std::int64_t end_line,
                 std::optional<std::string> symbol, std::optional<std::string> parent) {
  Chunk chunk;
  chunk.file_path = std::string(rel_path);
  chunk.start_line = start_line;
  chunk.end_line = end_line;
  // The hash must be taken before the next line moves `content` away. It covers the text exactly
  // as stored, including any header already added.
  chunk.content_hash = sha256_hex(content);
  chunk.content = std::move(content);
  chunk.symbol_name = std::move(symbol);
  chunk.file_hash = std::string(file_hash);
  chunk.language = std::string(language);
  chunk.parent_name = std::move(parent);
  return chunk;
}

std::string chunk_header(std::string_view rel_path, const Chunk& chunk) {
  std::string header = "# file: ";
  header += rel_path;
  if (chunk.parent_name && !chunk.parent_name->empty()) {
    header += "\n# in class: ";
    header += *chunk.parent_name;
  }
  return header;
}

// Rebuilds each chunk through make_chunk so that content_hash covers the header too. The line
// range still describes the source text alone. A second pass would put another header on top of
// the first.
std::vector<Chunk> apply_headers(const std::vector<Chunk>& chunks, std::string_view rel_path) {
  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (const Chunk& chunk : chunks) {
    std::string content = chunk_header(rel_path, chunk);
    content += "\n\n";
    content += chunk.content;
    out.push_back(make_chunk(rel_path, chunk.language, chunk.file_hash, std::move(content), chunk.start_line,
                             chunk.end_line, chunk.symbol_name, chunk.parent_name));
  }
  return out;
}

std::vector<Window> window_lines(const std::vector<std::string_view>& lines, std::int64_t base_line) {
  const std::vector<Piece> pieces = pieces_of(lines, base_line);
  const std::size_t n = pieces.size();
  std::vector<Window> windows;
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    std::size_t size = 0;
    while (j < n) {
      const std::size_t cost = pieces[j].cost();
      // The first piece is taken whatever its cost. A full 1920-character slice costs 1921, and
      // without the `size > 0` test it would never fit and the loop would not advance.
      if (size > 0 && size + cost > WINDOW_CHARS) break;
      size += cost;
      ++j;
      if (size >= WINDOW_CHARS) break;
    }
    Window window;
    window.text.reserve(size);
    for (std::size_t k = i; k < j; ++k) {
      if (k > i) window.text += '\n';
      window.text += pieces[k].text;
    }
    window.start_line = pieces[i].line;
    window.end_line = pieces[j - 1].line;
    windows.push_back(std::move(window));
    // Stopping here avoids a last window made only of pieces the previous one already holds.
    if (j >= n) break;
    // The next window repeats whole pieces worth at least the overlap, but
    // always starts at least one piece later, so the loop ends.
    std::size_t back = j;
    std::size_t overlap = 0;
    // After a window of a single piece, `back` is already i + 1, so nothing is repeated.
    while (back > i + 1 && overlap < OVERLAP_CHARS) {
      --back;
      overlap += pieces[back].cost();
    }
    i = back;
  }
  return windows;
}

std::vector<Chunk> fixed_windows(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                                 std::string_view source) {
  std::vector<Chunk> chunks;
  for (Window& w : window_lines(splitlines(source), 1)) {
    chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(w.text), w.start_line, w.end_line,
                                std::nullopt));
  }
  return chunks;
}

// Folds each chunk into the last one emitted while that one is still small, so a run of small
// chunks can grow into one. Only the earlier chunk's size is tested against MIN_TOKENS: a small
// chunk after a large one stays separate.
std::vector<Chunk> merge_small(const std::vector<Chunk>& chunks) {
  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (const Chunk& current : chunks) {
    if (!out.empty()) {
      const Chunk& prev = out.back();
      const std::int64_t prev_tokens = tokens(prev.content);
      // Requiring strictly increasing lines keeps overlapping windows, or slices of one line, from
      // being joined with their shared text repeated. Equal parents keep the header's class line
      // true for the whole merged chunk.
      if (prev_tokens < MIN_TOKENS && prev.end_line < current.start_line &&
          prev.parent_name == current.parent_name &&
          prev_tokens + tokens(current.content) <= EFFECTIVE_MAX_TOKENS) {
        std::string content = prev.content;
        content += "\n\n";
        content += current.content;
        // The first non-empty symbol name wins, so a merged chunk is named after its earliest
        // named part.
        std::optional<std::string> symbol =
            prev.symbol_name && !prev.symbol_name->empty() ? prev.symbol_name : current.symbol_name;
        // Built in full before the assignment below, because `prev` refers to the very element
        // being replaced.
        Chunk merged = make_chunk(current.file_path, current.language, current.file_hash, std::move(content),
                                  prev.start_line, current.end_line, std::move(symbol), prev.parent_name);
        out.back() = std::move(merged);
        continue;
      }
    }
    out.push_back(current);
  }
  return out;
}

}  // namespace detail
}  // namespace vorlan::chunker
