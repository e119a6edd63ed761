// The vector store on real files: identity, rows, exact cosine search, the
// whole-table swap and what a damaged or foreign table directory gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/semantic/semantic.hpp"

namespace vorlan::semantic {
namespace {

const TableIdentity kId{"m", "r1", "q: ", "d: ", 2};

Row make_row(std::string path, Vector v, const TableIdentity& id = kId, std::string hash = "") {
  Row r;
  r.chunk_id = uuid4_hex();
  r.content_hash = hash.empty() ? uuid4_hex() : hash;
  r.file_hash = "fh-" + path;
  r.file_path = std::move(path);
  r.start_line = 1;
  r.end_line = 9;
  r.symbol_name = "";
  r.language = "go";
  r.content = "# file: x\n\nbody \xc3\xa9";
  r.vector = std::move(v);
  r.model_name = id.model_name;
  r.model_revision = id.model_revision;
  r.query_prefix = id.query_prefix;
  r.doc_prefix = id.doc_prefix;
  r.content_format = id.content_format;
  return r;
}

class Store : public ::testing::Test {
 protected:
  vorlan::TempDir tmp_{"vorlan-store-"};
  fs::path dir() const { return tmp_.path() / "data" / "lancedb"; }
  SemanticStore store_{dir()};
};

TEST_F(Store, MissingTableReadsAsNothingAndTheFirstOperationMakesTheDirectory) {
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(store_.search("app", {1, 0}, 5), std::vector<Row>{});
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(store_.table_identity("app"), std::nullopt);
  EXPECT_TRUE(store_.rows_by_path("app").empty());
  store_.drop("app");
  store_.overwrite("app", {});
  EXPECT_FALSE(fs::exists(dir() / "app.lance"));
}

TEST_F(Store, OverwriteThenReadBackEveryColumnGroupedByExactPath) {
  std::vector<Row> rows = {make_row("a.go", {1, 0, 0}), make_row("A.go", {0, 1, 0}), make_row("a.go", {0, 0, 1})};
  rows[0].symbol_name = "Main";
  store_.overwrite("app", rows);
  EXPECT_TRUE(fs::is_directory(dir() / "app.lance"));
  EXPECT_EQ(store_.table_identity("app"), kId);
  const RowsByPath got = store_.rows_by_path("app");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "a.go");
  EXPECT_EQ(got[0].second, (std::vector<Row>{rows[0], rows[2]}));
  EXPECT_EQ(got[1].first, "A.go");
  EXPECT_EQ(got[1].second, std::vector<Row>{rows[1]});
  // A second store (another process) sees the same table.
  SemanticStore other(dir());
  EXPECT_EQ(other.rows_by_path("app"), got);
}

TEST_F(Store, SearchIsExactCosineNearestFirst) {
  // Lengths differ on purpose: a dot product would rank c first.
  std::vector<Row> rows = {make_row("a", {1, 0.1f}), make_row("b", {0, 1}), make_row("c", {10, 5}),
                           make_row("z", {0, 0})};
  store_.overwrite("app", rows);
  auto paths = [](const std::vector<Row>& got) {
    std::vector<std::string> p;
    for (const Row& r : got) p.push_back(r.file_path);
    return p;
  };
  EXPECT_EQ(paths(store_.search("app", {1, 0}, 2)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(paths(store_.search("app", {2, 0}, 10)), (std::vector<std::string>{"a", "c", "b", "z"}));
  EXPECT_EQ(store_.search("app", {0, 1}, 1).front(), rows[1]);
  EXPECT_TRUE(store_.search("app", {1, 0}, 0).empty());
  EXPECT_THROW(store_.search("app", {1, 0, 0}, 3), InvalidArgumentError);
}

TEST_F(Store, OverwriteReplacesWholeAndEmptyDrops) {
  store_.overwrite("app", {make_row("old.go", {1, 0, 0}), make_row("old2.go", {0, 1, 0})});
  const TableIdentity other{"M", "r1", "q: ", "d: ", 2};
  store_.overwrite("app", {make_row("new.go", {1, 1}, other)});
  EXPECT_EQ(store_.table_identity("app"), other);
  const RowsByPath got = store_.rows_by_path("app");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "new.go");
  store_.overwrite("app", {});
  EXPECT_EQ(store_.table_identity("app"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir() / "app.lance"));
  // Nothing left behind by the swaps.
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(Store, IdentitiesDifferInAnyFieldExactly) {
  EXPECT_NE(kId, (TableIdentity{"M", "r1", "q: ", "d: ", 2}));
  EXPECT_NE(kId, (TableIdentity{"m", "r1", "q:", "d: ", 2}));
  EXPECT_NE(kId, (TableIdentity{"m", "r1", "q: ", "d: ", 0}));
  EXPECT_EQ(kId, (TableIdentity{"m", "r1", "q: ", "d: ", 2}));
}

TEST_F(Store, UnsafeNamesReadAsNoTableAndAreRefusedOnWrite) {
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../x", "a/b", ".hidden", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store_.table_identity(name), std::nullopt);
    EXPECT_TRUE(store_.search(name, {1}, 3).empty());
    EXPECT_THROW(store_.overwrite(name, {make_row("a", {1})}), InvalidArgumentError);
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "x.lance"));
}

TEST_F(Store, RowsOfMixedIdentityOrLengthAreRefusedAndThePreviousTableStays) {
  store_.overwrite("app", {make_row("keep.go", {1, 0})});
  EXPECT_THROW(store_.overwrite("app", {make_row("a", {1, 0}), make_row("b", {1, 0, 0})}), InvalidArgumentError);
  EXPECT_THROW(store_.overwrite("app", {make_row("a", {1, 0}), make_row("b", {1, 0}, {"x", "y", "", "", 2})}),
               InvalidArgumentError);
  EXPECT_EQ(store_.rows_by_path("app").at(0).first, "keep.go");
}

TEST_F(Store, AnInterruptedOrFailedWriteLeavesThePreviousTableWholeAndNoScratch) {
  store_.overwrite("app", {make_row("keep.go", {1, 0})});
  install_interrupt_handler();
  ::raise(SIGINT);
  EXPECT_THROW(store_.overwrite("app", {make_row("new.go", {0, 1})}), Interrupted);
  reset_interrupt();
  EXPECT_EQ(store_.rows_by_path("app").at(0).first, "keep.go");
  EXPECT_EQ(store_.search("app", {1, 0}, 1).at(0).file_path, "keep.go");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"app.lance"});
  // A scratch directory left by a writer that died is swept by the next write.
  fs::create_directory(dir() / "app.lance.tmp-1-dead");
  store_.overwrite("app", {make_row("new.go", {0, 1})});
  EXPECT_FALSE(fs::exists(dir() / "app.lance.tmp-1-dead"));
  EXPECT_EQ(store_.rows_by_path("app").at(0).first, "new.go");
}

TEST_F(Store, DamagedOrForeignTableDirectoriesFailReading) {
  const fs::path t = dir() / "app.lance";
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  std::vector<Case> cases = {
      {"empty directory", [&] { fs::create_directories(t); }},
      {"a file", [&] { vorlan::testing::put_file(t, "x"); }},
      {"not a database", [&] {
         fs::create_directories(t);
         vorlan::testing::put_file(t / "rows.sqlite", "garbage garbage garbage");
       }},
      {"vectors missing", [&] {
         store_.overwrite("app", {make_row("a", {1, 0})});
         fs::remove(t / "vectors.f32");
       }},
      {"vectors truncated", [&] {
         store_.overwrite("app", {make_row("a", {1, 0}), make_row("b", {0, 1})});
         fs::resize_file(t / "vectors.f32", fs::file_size(t / "vectors.f32") - 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t);
    c.damage();
    EXPECT_THROW(
        {
          store_.table_identity("app");
          store_.search("app", {1, 0}, 3);
        },
        CorruptTableError);
    // A write replaces a damaged table.
    store_.overwrite("app", {make_row("ok", {1, 0})});
    EXPECT_EQ(store_.search("app", {1, 0}, 3).at(0).file_path, "ok");
  }
}

}  // namespace
}  // namespace vorlan::semantic
