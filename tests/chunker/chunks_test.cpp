// Chunk records, token estimates, headers, line windows and merging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorlan/chunker/chunker.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/chunker/internal.hpp"

namespace vorlan::chunker::detail {
namespace {

using ::testing::ElementsAre;

std::string rep(std::size_t n, char c = 'x') { return std::string(n, c); }

// "start-end" of each window, with the text's length in characters.
std::vector<std::string> ranges(const std::vector<Window>& windows) {
  std::vector<std::string> out;
  for (const Window& w : windows) {
    out.push_back(std::to_string(w.start_line) + "-" + std::to_string(w.end_line) + ":" +
                  std::to_string(char_count(w.text)));
  }
  return out;
}

// The views point into the strings of `lines`, so the vector passed in must outlive every use of
// the result. The tests pass named vectors or fields of a case for that reason.
std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

TEST(Tokens, CharactersDividedByFourFractionDropped) {
  // The estimate is a whole division, so 1920 to 1923 characters all give 480 and 1924 is the
  // first length to give 481. The accented row has eight bytes: counting bytes would give 2
  // instead of 1.
  const struct {
    std::string text;
    std::int64_t tokens;
  } cases[] = {
      {"", 0}, {"abc", 0}, {"abcd", 1}, {rep(1920), 480}, {rep(1923), 480}, {rep(1924), 481},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 1},  // four two-byte characters
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text.size();
  // The sizes around 1920 in the window tests and the sums around 480 in the merge tests follow
  // from this limit: 480 tokens times four characters.
  EXPECT_EQ(EFFECTIVE_MAX_TOKENS, 480);
}

TEST(Headers, LayoutAndHashFollowTheFinalPass) {
  // Before the header pass the hash covers the bare code alone. apply_headers must therefore
  // compute it again, or it would no longer match the content.
  const Chunk bare = make_chunk("src/a.py", "python", "fh", "def f(): pass", 3, 3, "f");
  EXPECT_EQ(bare.content_hash, sha256_hex("def f(): pass"));
  EXPECT_EQ(bare.parent_name, std::nullopt);

  // A parent that is present but empty counts as no parent: it must add no "in class" line, which
  // is why the result is compared with that of the bare chunk.
  Chunk empty_parent = bare;
  empty_parent.parent_name = "";
  const Chunk with_parent = make_chunk("src/a.py", "python", "fh", "def m(self): pass", 5, 6, "m", "C");
  // Code of length zero still yields a chunk, whose content ends after the blank line that closes
  // the header.
  const Chunk empty_code = make_chunk("src/a.py", "python", "fh", "", 1, 1, std::nullopt);

  const std::vector<Chunk> headed = apply_headers({bare, empty_parent, with_parent, empty_code}, "src/a.py");
  ASSERT_EQ(headed.size(), 4u);
  EXPECT_EQ(headed[0].content, "# file: src/a.py\n\ndef f(): pass");
  EXPECT_EQ(headed[1].content, headed[0].content);
  EXPECT_EQ(headed[2].content, "# file: src/a.py\n# in class: C\n\ndef m(self): pass");
  EXPECT_EQ(headed[3].content, "# file: src/a.py\n\n");
  for (const Chunk& c : headed) EXPECT_EQ(c.content_hash, sha256_hex(c.content));
  // Everything but content and hash is carried over.
  EXPECT_EQ(headed[2].start_line, 5);
  EXPECT_EQ(headed[2].end_line, 6);
  EXPECT_EQ(headed[2].symbol_name, "m");
  EXPECT_EQ(headed[2].parent_name, "C");
  EXPECT_EQ(headed[2].file_hash, "fh");
  EXPECT_EQ(headed[2].language, "python");

  // The same code at another path is another chunk.
  const Chunk elsewhere = apply_headers({bare}, "src/b.py")[0];
  // The path comes from the argument and replaces the one the chunk was made with, here src/a.py.
  EXPECT_EQ(elsewhere.file_path, "src/b.py");
  // The path is part of the hashed header, so equal code in two files gets two hashes.
  EXPECT_NE(elsewhere.content_hash, headed[0].content_hash);
  EXPECT_TRUE(apply_headers({}, "x").empty());
}

TEST(LineSplitting, SharedBoundariesAndNoTrailingEmptyLine) {
  EXPECT_THAT(splitlines("a\r\nb\fc"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(splitlines("a\n"), ElementsAre("a"));
  // Only the last terminator is dropped; the one before it still closes an empty line that counts.
  EXPECT_THAT(splitlines("a\n\n"), ElementsAre("a", ""));
  // The literals are split after the escapes because a hex escape takes in each hex digit that
  // follows, and both b and c are hex digits. The breaks tested are the line separator U+2028 and
  // the vertical tab.
  EXPECT_THAT(splitlines("a\xe2\x80\xa8" "b\x0b" "c"), ElementsAre("a", "b", "c"));
}

TEST(WindowLines, CutsBeforeTheCharacterBudgetAndOverlapsTheLastLines) {
  std::vector<std::string> short_ones(40, rep(99));
  // Six lines make 6 * 300 + 5 = 1805 characters and a seventh would make 2106. Here just one line
  // is repeated, as the overlap depends on line length and is no fixed number of lines.
  std::vector<std::string> medium(12, rep(300));
  // Joining "a" to the long line would take 1 + 1 + 1919 = 1921 characters, one too many, and the
  // long line is not repeated before "b" either.
  std::vector<std::string> around_1919 = {"a", rep(1919), "b"};
  std::vector<std::string> with_1920 = {rep(50), rep(50), rep(1920), "z"};
  // Five empty lines still have four line feeds between them, hence a length of 4. With a base of
  // 7 they are numbered 7 to 11.
  std::vector<std::string> empties(5, "");
  const struct {
    std::string name;
    std::vector<std::string> lines;
    std::int64_t base;
    std::vector<std::string> expected;
  } cases[] = {
      {"forty lines of 99", short_ones, 1, {"1-19:1899", "18-36:1899", "35-40:599"}},
      {"twelve lines of 300", medium, 1, {"1-6:1805", "6-11:1805", "11-12:601"}},
      {"a 1919 line stands alone", around_1919, 1, {"1-1:1", "2-2:1919", "3-3:1"}},
      {"overlap that the next piece cannot join", with_1920, 1,
       {"1-2:101", "2-2:50", "3-3:1920", "4-4:1"}},
      {"five empty lines", empties, 7, {"7-11:4"}},
      {"nothing", {}, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(window_lines(views(c.lines), c.base)), c.expected) << c.name;
}

TEST(WindowLines, LongLineIsSlicedAndItsLastSliceOpensAWindow) {
  // The line has 5000 characters: two full slices of 1920 and a rest of 1160. The full slices
  // stand alone under the same line number, while the rest stays open and takes in "y".
  const std::string long_line = rep(1920, 'a') + rep(1920, 'b') + rep(1160, 'c');
  const std::vector<std::string> lines = {"x", long_line, "y"};
  const std::vector<Window> w = window_lines(views(lines), 10);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], (Window{"x", 10, 10}));
  EXPECT_EQ(w[1], (Window{rep(1920, 'a'), 11, 11}));
  EXPECT_EQ(w[2], (Window{rep(1920, 'b'), 11, 11}));
  EXPECT_EQ(w[3], (Window{rep(1160, 'c') + "\ny", 11, 12}));

  // Slices count characters, not bytes.
  const std::string wide = [] {
    // These are 2000 characters in 4000 bytes. Slicing by bytes would give three windows and could
    // cut a character in half.
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\xc3\xa9";
    return s;
  }();
  const std::vector<std::string> one = {wide};
  const std::vector<Window> ww = window_lines(views(one), 1);
  ASSERT_EQ(ww.size(), 2u);
  EXPECT_EQ(char_count(ww[0].text), 1920u);
  // Slices of one line are neither overlapped nor separated by a line feed, so joining them
  // restores the line exactly.
  EXPECT_EQ(ww[0].text + ww[1].text, wide);
}

TEST(FixedWindows, WholeTextFromLineOneWithLineFeedsOnly) {
  EXPECT_TRUE(fixed_windows("a.go", "go", "fh", "").empty());
  // The carriage returns vanish because the text is split into lines and joined again with line
  // feeds; the final terminator opens no fourth line.
  const std::vector<Chunk> chunks = fixed_windows("a.go", "go", "fh", "package a\r\n\r\nfunc f() {}\r\n");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "package a\n\nfunc f() {}");
  EXPECT_EQ(chunks[0].start_line, 1);
  EXPECT_EQ(chunks[0].end_line, 3);
  EXPECT_EQ(chunks[0].symbol_name, std::nullopt);
  EXPECT_EQ(chunks[0].parent_name, std::nullopt);
}

// Path, language and file hash are fixed, so the merge tests vary only size, lines, symbol and
// parent. The estimate is `chars` / 4.
Chunk code(std::size_t chars, std::int64_t start, std::int64_t end, std::optional<std::string> symbol = "s",
           std::optional<std::string> parent = std::nullopt) {
  return make_chunk("a.py", "python", "fh", rep(chars), start, end, std::move(symbol), std::move(parent));
}

std::vector<std::string> spans(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(std::to_string(c.start_line) + "-" + std::to_string(c.end_line));
  return out;
}

TEST(MergeSmall, FoldsSmallPredecessorsUnderEveryCondition) {
  // In the chain, 400 + 2 + 400 characters estimate to 200, still below 256, so the third chunk
  // joins. That makes 1204 characters, or 301, and the fourth stays apart although 301 + 100 would
  // fit in 480. The limit applies to the sum of the two estimates, not to the joined text: in the
  // last case 0 + 480 passes, while the joined 1925 characters would estimate to 481.
  const struct {
    std::string name;
    std::vector<Chunk> input;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", {}, {}},
      {"single", {code(10, 1, 1)}, {"1-1"}},
      {"chain stops once the merged chunk is no longer small",
       {code(400, 1, 5), code(400, 7, 11), code(400, 13, 17), code(400, 19, 23)},
       {"1-17", "19-23"}},
      {"predecessor of 256 keeps to itself", {code(1024, 1, 5), code(10, 7, 7)}, {"1-5", "7-7"}},
      {"predecessor of 255 absorbs", {code(1020, 1, 5), code(10, 7, 7)}, {"1-7"}},
      {"sum of 480 merges", {code(1020, 1, 5), code(900, 7, 9)}, {"1-9"}},
      {"sum of 481 does not", {code(1020, 1, 5), code(904, 7, 9)}, {"1-5", "7-9"}},
      {"shared line", {code(10, 1, 5), code(10, 5, 6)}, {"1-5", "5-6"}},
      {"different parents", {code(10, 1, 2, "m", "A"), code(10, 3, 4, "n", "B")}, {"1-2", "3-4"}},
      {"parent and none", {code(10, 1, 2, "m", "A"), code(10, 3, 4)}, {"1-2", "3-4"}},
      {"two windows of one long line", {code(100, 3, 3), code(100, 3, 3)}, {"3-3", "3-3"}},
      {"window of estimate 0 before one of 480", {code(3, 1, 1), code(1920, 2, 2)}, {"1-2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(merge_small(c.input)), c.expected) << c.name;
}

TEST(MergeSmall, MergedChunkJoinsContentsAndKeepsTheFirstName) {
  const std::vector<Chunk> merged =
      merge_small({code(400, 1, 5, "a"), code(400, 7, 11, "b"), code(400, 13, 17, "c")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, rep(400) + "\n\n" + rep(400) + "\n\n" + rep(400));
  // The hash must be computed anew over the joined text, separators included.
  EXPECT_EQ(merged[0].content_hash, sha256_hex(merged[0].content));
  EXPECT_EQ(merged[0].symbol_name, "a");

  // A chunk without a name takes the name of the one it absorbs; an empty name, tested next, is
  // treated the same way.
  const std::vector<Chunk> named = merge_small({code(10, 1, 1, std::nullopt), code(10, 2, 2, "b")});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].symbol_name, "b");
  const std::vector<Chunk> empty_name = merge_small({code(10, 1, 1, ""), code(10, 2, 2, "b")});
  EXPECT_EQ(empty_name[0].symbol_name, "b");

  const std::vector<Chunk> parented = merge_small({code(10, 1, 1, "m", "C"), code(10, 2, 2, "n", "C")});
  ASSERT_EQ(parented.size(), 1u);
  EXPECT_EQ(parented[0].parent_name, "C");
}

}  // namespace
}  // namespace vorlan::chunker::detail
