/*
 * Checks text slicing, symbol ids and node spans, the steps that turn a parsed name into its
 * record. All three count in UTF-8 bytes, so the sources hold a two-byte character that would
 * expose character counting.
 */
#include <gtest/gtest.h>

#include "vorlan/common/error.hpp"
#include "vorlan/syntax/rules.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax {
namespace {

TEST(SliceText, PythonSliceRules) {
  const std::string src = "h\xc3\xa9llo";  // "héllo", é is two bytes
  struct Case {
    int64_t start, end;
    std::string want;
  };
  // Offsets are bytes of a six-byte string, and negative ones count from its end: -3 and -1 become
  // 3 and 5, giving "ll". Out-of-range offsets are clamped and a reversed range is empty.
  const Case cases[] = {
      {0, 0, ""},   {3, 1, ""},       {0, 1, "h"},      {1, 3, "\xc3\xa9"}, {3, 100, "llo"},
      {-3, -1, "ll"}, {-100, 1, "h"}, {100, 200, ""},   {0, 6, src},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slice_text(src, c.start, c.end), c.want) << c.start << ":" << c.end;
  }
  EXPECT_EQ(slice_text("", 0, 0), "");
  // Cutting the two-byte character either way is a decoding error.
  EXPECT_THROW(slice_text(src, 2, 4), UnicodeDecodeError);
  EXPECT_THROW(slice_text(src, 0, 2), UnicodeDecodeError);
}

TEST(SyntaxId, CompactJsonWithRawUtf8) {
  const std::string hash(64, 'a');
  std::string h;
  for (int i = 0; i < 32; ++i) h += "ab";
  Span sel{4, 9, 0, 4, 0, 9};
  // sha256 of ["src/café \"q\"\\.py","abab...ab",4,9,"method"]
  EXPECT_EQ(syntax_id("src/caf\xc3\xa9 \"q\"\\.py", h, sel, DescriptorKind::METHOD),
            "syntax:e6b2d6056b929d5fc1739f4ae86f9738d0d11039626df0be9e95fb418e5c3306");
  const std::string id = syntax_id("a.py", hash, sel, DescriptorKind::TYPE);
  // The prefix "syntax:" takes 7 characters and the SHA-256 in hex 64.
  EXPECT_EQ(id.size(), 71u);
  // Only the selection's bytes count, and the kind does.
  Span moved = sel;
  moved.start_line = 7;
  moved.end_character = 1;
  EXPECT_EQ(syntax_id("a.py", hash, moved, DescriptorKind::TYPE), id);
  EXPECT_NE(syntax_id("a.py", hash, sel, DescriptorKind::METHOD), id);
  EXPECT_NE(syntax_id("a.py", hash, Span{4, 10}, DescriptorKind::TYPE), id);
}

TEST(NodeSpan, TakesRowsAndByteColumnsFromTheNode) {
  ParserPool pool;
  const std::string src = "x = 1\n# \xc3\xa9\ndef  f(): pass\n";
  Tree tree = pool.parse("python", src);
  // The grammar keeps comments as named children, so the function is child 2, after the assignment
  // and the comment.
  const Node fn = tree.root().named_children().at(2);
  ASSERT_EQ(fn.type(), "function_definition");
  const Node name = fn.child_by_field("name");
  EXPECT_EQ(detail::node_span(name), (Span{16, 17, 2, 5, 2, 6}));
  EXPECT_EQ(detail::text(src, name), "f");
}

}  // namespace
}  // namespace vorlan::syntax
