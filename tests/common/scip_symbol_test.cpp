/*
 * Checks how a symbol string is split at single blanks into four package components and a
 * descriptor tail, and how local symbols are told from global ones by their prefix.
 */
#include "vorlan/common/scip_symbol.hpp"

#include <gtest/gtest.h>

namespace vorlan {
namespace {

TEST(ScipSymbolGrammar, PackageComponentsAndDescriptors) {
  struct Case {
    const char* symbol;
    std::optional<ScipSymbol> parsed;
  };
  // Three blanks, not counting doubled ones, are the least a symbol needs: `s m n ` parses with
  // empty version and descriptors, while `s m n` is refused.
  const Case cases[] = {
      {"scip-typescript npm app 1.0.0 src/`a b.ts`/f().",
       ScipSymbol{"scip-typescript", "npm", "app", "1.0.0", "src/`a b.ts`/f()."}},
      // A doubled blank is a blank inside a component; backticks are ordinary there.
      {"s my  mgr `pkg 1 x#", ScipSymbol{"s", "my mgr", "`pkg", "1", "x#"}},
      {"s . . . x.", ScipSymbol{"s", ".", ".", ".", "x."}},
      {"s m n v", ScipSymbol{"s", "m", "n", "v", ""}},
      {"s m n ", ScipSymbol{"s", "m", "n", "", ""}},
      {"s m n", std::nullopt},
      {"", std::nullopt},
      {"local 7", std::nullopt},
      {"localx m n v d", ScipSymbol{"localx", "m", "n", "v", "d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_scip_symbol(c.symbol), c.parsed) << c.symbol;
  EXPECT_TRUE(is_local_scip_symbol("local 7"));
  EXPECT_FALSE(is_local_scip_symbol("locals m n v d"));
}

}  // namespace
}  // namespace vorlan
