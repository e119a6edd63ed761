#include "vorlan/common/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorlan {
namespace {

TEST(LruCache, EvictsTheLeastRecentlyUsedAndHandsEvictedValuesBack) {
  LruCache<std::string, int> cache(2);
  EXPECT_TRUE(cache.put("a", 1).empty());
  EXPECT_TRUE(cache.put("b", 2).empty());
  EXPECT_EQ(cache.get("a"), 1);  // "b" is now the least recently used
  EXPECT_EQ(cache.put("c", 3), std::vector<int>{2});
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a", "c"}));

  // Replacing a value drops the old one and makes the key the most recent.
  EXPECT_TRUE(cache.put("a", 10).empty());
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(cache.take_all(), (std::vector<int>{3, 10}));
  EXPECT_EQ(cache.size(), 0u);

  LruCache<std::string, int> none(0);
  EXPECT_EQ(none.put("a", 1), std::vector<int>{1});
  EXPECT_EQ(none.get("a"), std::nullopt);
}

}  // namespace
}  // namespace vorlan
