// The vector store on real files: identity, rows, exact cosine search (checked
// against a brute-force scan, across rewrites and threads), the whole-table
// swap and what a damaged or foreign table directory gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <numeric>
#include <random>
#include <thread>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/semantic/store.hpp"

namespace fs = std::filesystem;

namespace vorlan::semantic {
namespace {

// The default identity for rows here: two names, a query prefix, a document prefix and a format
// number. Tests that write rows with it expect the table to report exactly this value.
const TableIdentity IDENTITY{"m", "r1", "q: ", "d: ", 2};

// Builds a row that is ready to store. The chunk id is fresh on each call, so two rows with the
// same path and vector still compare unequal, which lets the read-back tests tell them apart. The
// identity is copied into the row because overwrite() takes no identity of its own: a table's
// identity comes from its rows.
Row make_row(std::string path, Vector v, const TableIdentity& id = IDENTITY, std::string hash = "") {
  Row r;
  r.chunk_id = uuid4_hex();
  r.content_hash = hash.empty() ? uuid4_hex() : hash;
  // Must stay ahead of the next line, which moves path away.
  r.file_hash = "fh-" + path;
  r.file_path = std::move(path);
  r.start_line = 1;
  r.end_line = 9;
  r.symbol_name = "";
  r.language = "go";
  // Newlines and a two-byte UTF-8 character, so the whole-row comparisons also cover text that is
  // not plain ASCII.
  r.content = "# file: x\n\nbody \xc3\xa9";
  r.vector = std::move(v);
  r.model_name = id.model_name;
  r.model_revision = id.model_revision;
  r.query_prefix = id.query_prefix;
  r.doc_prefix = id.doc_prefix;
  r.content_format = id.content_format;
  return r;
}

std::vector<std::string> paths_of(const std::vector<Row>& rows) {
  std::vector<std::string> p;
  for (const Row& r : rows) p.push_back(r.file_path);
  return p;
}

// A table whose row i has the file path "r<i>".
std::vector<Row> numbered(const std::vector<Vector>& vectors) {
  // The path encodes the position in the table, which is how brute_force() names its results, so
  // both sides can be compared as lists of strings.
  std::vector<Row> rows;
  for (std::size_t i = 0; i < vectors.size(); ++i) rows.push_back(make_row("r" + std::to_string(i), vectors[i]));
  return rows;
}

// The nearest `k` by a brute-force cosine in long double: nearest first, ties
// in table order, a vector without direction last.
std::vector<std::string> brute_force(const std::vector<Vector>& vectors, const Vector& q, std::size_t k) {
  // Sums in long double, so the squares of very long or very short float vectors neither overflow
  // nor vanish.
  auto cosine = [&](const Vector& v) {
    long double dot = 0, vv = 0, qq = 0;
    for (std::size_t j = 0; j < v.size(); ++j) {
      dot += static_cast<long double>(v[j]) * q[j];
      vv += static_cast<long double>(v[j]) * v[j];
      qq += static_cast<long double>(q[j]) * q[j];
    }
    // A zero vector fails the > 0 tests, and so does one holding a NaN, since comparisons with NaN
    // are false. Both get -INFINITY and sort last; returning NaN instead would break the ordering
    // that the sort relies on. A zero query gives every row this score.
    return vv > 0 && qq > 0 ? dot / std::sqrt(vv * qq) : -INFINITY;
  };
  std::vector<long double> score;
  for (const Vector& v : vectors) score.push_back(cosine(v));
  std::vector<std::size_t> order(vectors.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability is what keeps equal scores in table order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(k, order.size()); ++i) out.push_back("r" + std::to_string(order[i]));
  return out;
}

// Advances the shared generator, so the values depend on the order of calls: an extra draw changes
// all later vectors of a test.
Vector random_vector(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> d;
  Vector v(dim);
  for (float& x : v) x = d(rng);
  return v;
}

// tmp_ must be declared before store_, because store_'s initializer calls dir(), which reads tmp_.
// Neither level of dir() exists when a test starts.
class Store : public ::testing::Test {
 protected:
  vorlan::TempDir tmp_{"vorlan-store-"};
  fs::path dir() const { return tmp_.path() / "data" / "lancedb"; }
  SemanticStore store_{dir()};
};

TEST_F(Store, MissingTableReadsAsNothingAndTheFirstOperationMakesTheDirectory) {
  // Constructing the store must not create anything; the search below does.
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
  // Two paths that differ only in case, with the a.go rows on either side of A.go. Reading back
  // must give two groups in order of first appearance, and a.go must hold rows 0 and 2 in table
  // order.
  std::vector<Row> rows = {make_row("a.go", {1, 0, 0}), make_row("A.go", {0, 1, 0}), make_row("a.go", {0, 0, 1})};
  rows[0].symbol_name = "Main";
  store_.overwrite("app", rows);
  EXPECT_TRUE(fs::is_directory(dir() / "app.lance"));
  EXPECT_EQ(store_.table_identity("app"), IDENTITY);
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
  // Against {1, 0} the cosines are about 0.995 for a (1/sqrt(1.01)), 0.894 for c (10/sqrt(125))
  // and 0 for b; z has no direction.
  EXPECT_EQ(paths(store_.search("app", {1, 0}, 2)), (std::vector<std::string>{"a", "c"}));
  // Doubling the query leaves the order unchanged, and a limit above the row count returns all
  // four rows, with z last.
  EXPECT_EQ(paths(store_.search("app", {2, 0}, 10)), (std::vector<std::string>{"a", "c", "b", "z"}));
  EXPECT_EQ(store_.search("app", {0, 1}, 1).front(), rows[1]);
  EXPECT_TRUE(store_.search("app", {1, 0}, 0).empty());
  EXPECT_THROW(store_.search("app", {1, 0, 0}, 3), InvalidArgumentError);
}

TEST_F(Store, SearchEqualsABruteForceScanOnAwkwardTables) {
  // shape edits the randomly filled table in place; an empty one leaves it as drawn.
  struct Case {
    std::string name;
    std::size_t rows;
    std::size_t dim;
    std::function<void(std::vector<Vector>&, std::mt19937&)> shape;
  };
  auto copies = [](std::vector<Vector>& t, std::mt19937&) {
    // Exact ties: equal vectors, and one twice as long (the same direction).
    for (std::size_t i = 0; i < t.size(); i += 7) t[i] = t[1];
    // The element's index is recovered from its address. Doubling a float is exact here, so this
    // row ties with row 1 instead of merely coming close.
    for (float& x : t[5]) x = t[1][&x - t[5].data()] * 2;
  };
  auto cluster = [](std::vector<Vector>& t, std::mt19937& rng) {
    // Near neighbours closer than the scan's int8 codes can tell apart.
    std::normal_distribution<float> noise(0, 1e-4f);
    // Has to be a copy: the loop overwrites t[0] too, and a reference would make the centre drift.
    const Vector centre = t[0];
    for (Vector& v : t)
      for (std::size_t j = 0; j < v.size(); ++j) v[j] = centre[j] + noise(rng);
  };
  auto degenerate = [](std::vector<Vector>& t, std::mt19937&) {
    t[0].assign(t[0].size(), 0.0f);
    t[3].assign(t[3].size(), 0.0f);
    // One NaN component is enough for the row to count as having no direction.
    t[4][0] = NAN;
    // Squares of these values underflow to zero in float, and those of row 8 overflow to infinity,
    // yet both rows have a direction and must be ranked by it.
    for (float& x : t[6]) x *= 1e-30f;
    for (float& x : t[8]) x *= 1e30f;
    for (float& x : t[9]) x *= 1e-41f;  // subnormal
  };
  const std::vector<Case> cases = {
      {"random, dimension not a multiple of the lanes", 700, 37, {}},
      {"random, wide", 300, 1024, {}},
      {"three dimensions", 50, 3, {}},
      {"copies tie", 400, 64, copies},
      {"a tight cluster", 500, 48, cluster},
      {"no direction or extreme lengths", 40, 16, degenerate},
  };
  // One seed for all cases, so adding or reordering a case changes the data of those after it.
  std::mt19937 rng(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vector> table;
    for (std::size_t i = 0; i < c.rows; ++i) table.push_back(random_vector(rng, c.dim));
    if (c.shape) c.shape(table, rng);
    store_.overwrite("app", numbered(table));
    // Row 1 is the source of the ties in the copies case, so querying with it puts the whole tied
    // group at the top, where table order decides.
    std::vector<Vector> queries = {random_vector(rng, c.dim), table[1], table[c.rows / 2]};
    queries.push_back(Vector(c.dim, 0.0f));  // no direction: every row ties, table order
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      // The limits cover a single hit, a partial list, all rows but one, exactly all, and more
      // than there are.
      for (std::size_t k : {std::size_t(1), std::size_t(30), c.rows - 1, c.rows, c.rows + 7}) {
        SCOPED_TRACE("query " + std::to_string(qi) + " k " + std::to_string(k));
        // A fresh store each time, as hybrid search makes one per call.
        EXPECT_EQ(paths_of(SemanticStore(dir()).search("app", queries[qi], static_cast<int>(k))),
                  brute_force(table, queries[qi], k));
      }
    }
  }
}

TEST_F(Store, ASearchAfterTheTableIsReplacedOrRewrittenInPlaceSeesTheNewRows) {
  std::mt19937 rng(3);
  auto table_of = [&](std::size_t rows) {
    std::vector<Vector> t;
    for (std::size_t i = 0; i < rows; ++i) t.push_back(random_vector(rng, 24));
    return t;
  };
  const std::vector<Vector> first = table_of(200);
  const Vector q = random_vector(rng, 24);
  store_.overwrite("app", numbered(first));
  // Searches the first table through store_ before it is replaced, so anything kept from this
  // search would show up as stale results below.
  ASSERT_EQ(paths_of(store_.search("app", q, 5)), brute_force(first, q, 5));

  // Another writer (another process: its writes tell this one nothing)
  // builds a table elsewhere, which is then renamed into place.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  const fs::path t = dir() / "app.lance";
  const std::vector<Vector> second = table_of(200);
  SemanticStore(elsewhere).overwrite("app", numbered(second));
  // The old directory is moved aside first, since a rename cannot replace a directory that is not
  // empty.
  fs::rename(t, tmp_.path() / "old.lance");
  fs::rename(elsewhere / "app.lance", t);
  EXPECT_EQ(paths_of(store_.search("app", q, 5)), brute_force(second, q, 5));

  // The same files rewritten in place, same sizes: the inodes stay.
  const std::vector<Vector> third = table_of(200);
  SemanticStore(elsewhere).overwrite("app", numbered(third));
  for (const char* name : {"rows.sqlite", "vectors.f32"}) {
    // Equal sizes are a precondition of this step: the new content must not be recognisable by
    // file size.
    ASSERT_EQ(fs::file_size(t / name), fs::file_size(elsewhere / "app.lance" / name));
    fs::copy_file(elsewhere / "app.lance" / name, t / name, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(paths_of(SemanticStore(dir()).search("app", q, 5)), brute_force(third, q, 5));

  fs::remove_all(t);
  EXPECT_TRUE(store_.search("app", q, 5).empty());
}

TEST_F(Store, ConcurrentSearchesWhileAnotherThreadRewritesTheTableSeeOneWholeTable) {
  std::mt19937 rng(5);
  std::vector<Vector> a, b, lib;
  for (int i = 0; i < 300; ++i) a.push_back(random_vector(rng, 32));
  for (int i = 0; i < 500; ++i) b.push_back(random_vector(rng, 32));
  for (int i = 0; i < 400; ++i) lib.push_back(random_vector(rng, 32));
  const Vector q = random_vector(rng, 32);
  std::vector<Row> rows_a = numbered(a), rows_b = numbered(b);
  // The extra prefix makes the two versions of the table distinguishable by path, so a result
  // mixing them matches neither expected list.
  for (Row& r : rows_b) r.file_path = "b" + r.file_path;
  std::vector<std::string> want_b = brute_force(b, q, 10);
  for (std::string& p : want_b) p = "b" + p;
  const std::vector<std::string> want_a = brute_force(a, q, 10), want_lib = brute_force(lib, q, 10);
  store_.overwrite("app", rows_a);
  store_.overwrite("lib", numbered(lib));

  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0}, searches{0};
  std::thread writer([&] {
    SemanticStore own(dir());
    // Starts with rows_b over the initial rows_a and alternates, ending on rows_a at i = 11.
    for (int i = 0; i < 12; ++i) own.overwrite("app", i % 2 ? rows_a : rows_b);
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&, t] {
      // At least 15 searches per reader, and more for as long as the writer runs, so that searches
      // overlap the rewrites.
      for (int i = 0; i < 15 || writing; ++i) {
        const bool app = (i + t) % 2 == 0;
        const std::vector<std::string> got = paths_of(SemanticStore(dir()).search(app ? "app" : "lib", q, 10));
        // Groups as app ? (got != want_a && got != want_b) : (got != want_lib). Either whole
        // version of app is right, while lib is never rewritten and has one answer.
        if (app ? got != want_a && got != want_b : got != want_lib) ++wrong;
        ++searches;
      }
    });
  // The readers loop until the writer clears its flag, so it is joined first.
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong, 0) << "of " << searches << " searches";
}

TEST_F(Store, OverwriteReplacesWholeAndEmptyDrops) {
  store_.overwrite("app", {make_row("old.go", {1, 0, 0}), make_row("old2.go", {0, 1, 0})});
  const TableIdentity other{"M", "r1", "q: ", "d: ", 2};
  // Changes identity and vector length together, which is allowed because the rows are replaced as
  // a whole.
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
  EXPECT_NE(IDENTITY, (TableIdentity{"M", "r1", "q: ", "d: ", 2}));
  EXPECT_NE(IDENTITY, (TableIdentity{"m", "r1", "q:", "d: ", 2}));
  EXPECT_NE(IDENTITY, (TableIdentity{"m", "r1", "q: ", "d: ", 0}));
  EXPECT_EQ(IDENTITY, (TableIdentity{"m", "r1", "q: ", "d: ", 2}));
}

TEST_F(Store, UnsafeNamesReadAsNoTableAndAreRefusedOnWrite) {
  // The last name is built with an explicit length of 3 to keep its NUL byte; from a plain literal
  // the string would end after "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../x", "a/b", ".hidden", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store_.table_identity(name), std::nullopt);
    EXPECT_TRUE(store_.search(name, {1}, 3).empty());
    EXPECT_THROW(store_.overwrite(name, {make_row("a", {1})}), InvalidArgumentError);
  }
  // Where "../x" would have landed, one level above the store's directory.
  EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "x.lance"));
}

TEST_F(Store, RowsOfMixedIdentityOrLengthAreRefusedAndThePreviousTableStays) {
  store_.overwrite("app", {make_row("keep.go", {1, 0})});
  EXPECT_THROW(store_.overwrite("app", {make_row("a", {1, 0}), make_row("b", {1, 0, 0})}), InvalidArgumentError);
  // Equal lengths this time, so only the differing identity can cause the refusal.
  EXPECT_THROW(store_.overwrite("app", {make_row("a", {1, 0}), make_row("b", {1, 0}, {"x", "y", "", "", 2})}),
               InvalidArgumentError);
  EXPECT_EQ(store_.rows_by_path("app").at(0).first, "keep.go");
}

TEST_F(Store, AnInterruptedOrFailedWriteLeavesThePreviousTableWholeAndNoScratch) {
  store_.overwrite("app", {make_row("keep.go", {1, 0})});
  // Must precede the raise, as the default action of SIGINT ends the process.
  install_interrupt_handler();
  ::raise(SIGINT);
  EXPECT_THROW(store_.overwrite("app", {make_row("new.go", {0, 1})}), Interrupted);
  // Clears the pending interrupt so that the later write can go through.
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
         // Writes a valid table first, so the missing file is the only damage.
         store_.overwrite("app", {make_row("a", {1, 0})});
         fs::remove(t / "vectors.f32");
       }},
      {"vectors truncated", [&] {
         store_.overwrite("app", {make_row("a", {1, 0}), make_row("b", {0, 1})});
         // Cuts 4 bytes, the size of one float, off the end.
         fs::resize_file(t / "vectors.f32", fs::file_size(t / "vectors.f32") - 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, because the previous round left a good table here.
    fs::remove_all(t);
    c.damage();
    // Either call may be the one that throws: the search is reached only when the identity could
    // still be read.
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
