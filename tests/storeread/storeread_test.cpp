/*
 * Publishes small SQLite snapshots under a temporary data root and reads them back through
 * read_pointer, read_metadata and IndexConnectionCache. A lookup checks the coordinates, reads the
 * pointer, opens or reuses the connection for the snapshot it names, and reads the metadata
 * afresh. Each published database stores its own file name, so a query shows which file was really
 * opened. The tests separate "nothing published" from damage, and follow connections through
 * sharing, eviction and close_all, after which a handle still held reports an error when used.
 */
#include "vorlan/storeread/storeread.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/support.hpp"
#include "vorlan/common/text.hpp"

namespace fs = std::filesystem;

namespace vorlan::storeread {
namespace {

using vorlan::testing::error_text;
using vorlan::testing::put_file;

class Published : public ::testing::Test {
 protected:
  vorlan::TempDir tmp{"storeread"};
  // Initialised from tmp, so it must be declared after it. The directory is not created here,
  // which lets a test check that a refused call touched nothing.
  fs::path root = tmp.path() / "data";

  fs::path dir(const std::string& repo = "repo") const { return root / "scip" / "proj" / repo / "main"; }

  // A snapshot database with one row telling which version it is.
  void snapshot(const std::string& name, const std::string& version, const std::string& repo = "repo") const {
    // The table is created unconditionally, so a second call for the same file fails in SQLite.
    // The connection closes on return, before publish goes on to the metadata and pointer.
    fs::create_directories(dir(repo));
    sqlite::Connection c(dir(repo) / name);
    c.exec("CREATE TABLE version(v TEXT)");
    c.prepare("INSERT INTO version VALUES (?)").bind_all(version).run();
  }
  void point(const std::string& content, const std::string& repo = "repo") const {
    put_file(dir(repo) / "current", content);
  }
  // The pointer is written last, so that it never names a snapshot whose database or metadata is
  // still to come. The name doubles as the stored version.
  void publish(const std::string& name, const std::string& repo = "repo") const {
    snapshot(name, name, repo);
    put_file(dir(repo) / metadata_file_name(name),
             R"({"project": "proj", "repo": ")" + repo + R"(", "branch": "main", "commit_sha": "abc",
                 "published_at": "2024-01-01T00:00:00Z", "generation": "g1", "source_hash": "s1"})");
    point(name, repo);
  }
};

// Goes through the handle's with(), so a closed connection surfaces as SqliteError. The row check
// is an EXPECT because ASSERT cannot be used in a lambda that returns a value.
std::string version_of(const ConnectionHandle& c) {
  return c->with([](sqlite::Connection& db) {
    auto st = db.prepare("SELECT v FROM version");
    EXPECT_TRUE(st.step());
    return st.column_text(0);
  });
}

TEST_F(Published, ReadPointerTrimsWhiteSpace) {
  fs::create_directories(dir());
  // The third case begins with U+2003, an em space, so trimming has to know Unicode white space
  // and not just the ASCII kind.
  for (std::string content : {"index-a-01.db\n", "  index-a-01.db \r\n", "\u2003index-a-01.db\t"}) {
    point(content);
    EXPECT_EQ(read_pointer(root, "proj", "repo", "main"), "index-a-01.db");
  }
  point("in ner.db\n");
  EXPECT_EQ(read_pointer(root, "proj", "repo", "main"), "in ner.db");
}

TEST_F(Published, ReadPointerNothingPublished) {
  auto missing = [&] { read_pointer(root, "proj", "repo", "main"); };
  EXPECT_EQ(error_text<IndexNotFoundError>(missing), "no published index for proj/repo@main");
  // The first call met no directory at all; now the directory exists without a pointer. Both give
  // the same message, and the underlying file error is kept as the cause.
  fs::create_directories(dir());
  try {
    missing();
    FAIL();
  } catch (const IndexNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "no published index for proj/repo@main");
    EXPECT_TRUE(e.cause());
  }
  // Here the file was read successfully and only its content is blank, so the message differs and
  // there is no cause to attach.
  point(" \n\t\n");
  try {
    missing();
    FAIL();
  } catch (const IndexNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "empty pointer file for proj/repo@main");
    EXPECT_FALSE(e.cause());
  }
}

TEST_F(Published, ReadPointerOtherFailuresPassThrough) {
  fs::create_directories(dir() / "current");  // a directory where the pointer should be
  // EXPECT_THROW also accepts types derived from Error, so the inner catch is what singles out an
  // IndexNotFoundError and fails the test on it.
  EXPECT_THROW(
      {
        try {
          read_pointer(root, "proj", "repo", "main");
        } catch (const IndexNotFoundError&) {
          ADD_FAILURE() << "a directory is no missing pointer";
        }
      },
      Error);
  fs::remove(dir() / "current");
  point("index-\xff.db");
  EXPECT_THROW(read_pointer(root, "proj", "repo", "main"), UnicodeDecodeError);
}

// A FIFO in place of the pointer, the metadata or the snapshot is damage to
// report (the metadata's: no record), never something to wait on.
TEST_F(Published, AFifoIsRefusedNotWaitedOn) {
  publish("index-a.db");
  const fs::path pointer = dir() / "current", metadata = dir() / "index-a.metadata.json";
  const fs::path snapshot = dir() / "index-b.db";
  // Opening a FIFO for reading normally blocks until a writer appears. index-b.db does not exist
  // yet, and fs::remove simply returns false for it.
  for (const fs::path& p : {pointer, metadata, snapshot}) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  }
  const std::vector<fs::path> fifos = {pointer, metadata, snapshot};
  auto pointer_error = [&] { return error_text<Error>([&] { read_pointer(root, "proj", "repo", "main"); }); };
  EXPECT_EQ(testing::without_waiting_on(fifos, pointer_error), pointer.string() + " is a FIFO, not a regular file");
  auto metadata_read = [&] { return read_metadata(root, "proj", "repo", "main", "index-a.db"); };
  EXPECT_EQ(testing::without_waiting_on(fifos, metadata_read), std::nullopt);
  // The FIFO has to go before point() writes, since opening it for writing would wait for a
  // reader. With a regular pointer in place, the lookup gets as far as the snapshot FIFO.
  fs::remove(pointer);
  point("index-b.db");
  IndexConnectionCache cache(root);
  auto open_error = [&] {
    return error_text<sqlite::SqliteError>([&] { cache.get_connection("proj", "repo", "main"); });
  };
  EXPECT_EQ(testing::without_waiting_on(fifos, open_error), snapshot.string() + " is a FIFO, not a regular file");
}

TEST_F(Published, CoordinatesMustBeSinglePathComponents) {
  // The root does not exist: a refusal must come before any file system access.
  IndexConnectionCache cache(root);
  // The last entry is built with an explicit length so that its embedded NUL survives; as a plain
  // C string it would be the acceptable name "a".
  const std::string bad[] = {"", ".", "..", "../x", "/abs", "a/b", std::string("a\0b", 3)};
  for (const std::string& b : bad) {
    EXPECT_THROW(read_pointer(root, b, "repo", "main"), InvalidArgumentError);
    EXPECT_THROW(read_pointer(root, "proj", b, "main"), InvalidArgumentError);
    EXPECT_THROW(read_pointer(root, "proj", "repo", b), InvalidArgumentError);
    EXPECT_THROW(read_metadata(root, "proj", b, "main", "x.db"), InvalidArgumentError);
    EXPECT_THROW(cache.get_connection("proj", "repo", b), InvalidArgumentError);
  }
  EXPECT_FALSE(fs::exists(root));
  // Only the exact components "." and ".." are refused; names that merely contain or begin with
  // dots, such as "..b", are ordinary directories.
  EXPECT_EQ(index_dir(root, "p", "r.x", "..b"), root / "scip" / "p" / "r.x" / "..b");
}

TEST(MetadataFileName, DerivedFromTheSnapshotName) {
  EXPECT_EQ(metadata_file_name("index-abc-0f.db"), "index-abc-0f.metadata.json");
  EXPECT_EQ(metadata_file_name("a.db.db"), "a.db.metadata.json");
  EXPECT_EQ(metadata_file_name("a"), "a.metadata.json");
  // The suffix match is case-sensitive, so ".DB" stays part of the name.
  EXPECT_EQ(metadata_file_name("a.DB"), "a.DB.metadata.json");
}

TEST_F(Published, ReadMetadataRecordAndFallbacks) {
  publish("index-c-1.db");
  EXPECT_EQ(read_metadata(root, "proj", "repo", "main", "index-c-1.db"),
            (IndexMetadata{"proj", "repo", "main", "abc", "2024-01-01T00:00:00Z", "g1", "s1"}));
  // An absent project, repo or branch falls back to the coordinate asked for, but a null branch
  // becomes the text "null". In the optional fields null means none, and other values keep their
  // JSON text, so 7 becomes "7". Anything but a valid UTF-8 JSON object yields no record.
  struct Case {
    std::string content;
    std::optional<IndexMetadata> expected;
  } cases[] = {
      {"{}", IndexMetadata{"proj", "repo", "main", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"project": "other", "extra": 1})", IndexMetadata{"other", "repo", "main", {}, {}, {}, {}}},
      {R"({"generation": 7, "commit_sha": null, "branch": null, "source_hash": ["x"]})",
       IndexMetadata{"proj", "repo", "null", std::nullopt, std::nullopt, "7", R"(["x"])"}},
      {"[1, 2]", std::nullopt},
      {"42", std::nullopt},
      {R"("text")", std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
      {"{\"project\": \"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    put_file(dir() / "x.metadata.json", c.content);
    EXPECT_EQ(read_metadata(root, "proj", "repo", "main", "x.db"), c.expected) << c.content;
  }
  EXPECT_EQ(read_metadata(root, "proj", "repo", "main", "missing.db"), std::nullopt);
  EXPECT_EQ(read_metadata(root, "proj", "nowhere", "main", "x.db"), std::nullopt);
}

TEST_F(Published, ReadMetadataIgnoresContentThatIsNoPlainFileName) {
  // Each of these would reach a readable metadata file if used as a path.
  put_file(root / "scip" / "proj" / "repo" / "x.metadata.json", "{}");
  // Without the name check, "../x.db" would lead to the file planted one level up, and "." would
  // become "..metadata.json", planted below.
  put_file(dir() / ".metadata.json", "{}");
  put_file(dir() / "..metadata.json", "{}");
  put_file(dir() / "a.metadata.json", "{}");
  for (std::string content : {std::string("../x.db"), std::string("."), std::string(".."), std::string("/etc/x.db"), std::string("a\0b.db", 6), std::string("a.db\0", 5)})
    EXPECT_EQ(read_metadata(root, "proj", "repo", "main", content), std::nullopt) << content;
  // The counter-check: a plain name does find its planted file, so the refusals above are not due
  // to an unreadable directory.
  EXPECT_NE(read_metadata(root, "proj", "repo", "main", "a.db"), std::nullopt);
}

TEST_F(Published, SameVersionSharesOneConnectionAndRereadsMetadata) {
  publish("index-a-1.db");
  IndexConnectionCache cache(root);
  auto first = cache.get_connection("proj", "repo", "main");
  ASSERT_TRUE(first.metadata);
  EXPECT_EQ(first.metadata->generation, "g1");
  // Only the metadata file changes; the pointer still names the same snapshot. The connection is
  // therefore reused while the record shows g2, which proves that metadata is not cached with it.
  put_file(dir() / "index-a-1.metadata.json", R"({"generation": "g2"})");
  auto second = cache.get_connection("proj", "repo", "main");
  EXPECT_EQ(first.connection, second.connection);
  ASSERT_TRUE(second.metadata);
  EXPECT_EQ(second.metadata->generation, "g2");
  EXPECT_EQ(version_of(second.connection), "index-a-1.db");
  EXPECT_EQ(cache.size(), 1u);

  // A new publication: new key, new connection; the old one stays open and cached.
  publish("index-b-2.db");
  auto third = cache.get_connection("proj", "repo", "main");
  EXPECT_NE(third.connection, first.connection);
  EXPECT_EQ(version_of(third.connection), "index-b-2.db");
  // Moving the pointer does not close the previous snapshot, so a reader that is halfway through
  // it can finish.
  EXPECT_FALSE(first.connection->is_closed());
  EXPECT_EQ(version_of(first.connection), "index-a-1.db");
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(Published, LeastRecentlyUsedIsEvictedAndClosed) {
  for (std::string r : {"a", "b", "c"}) publish("index-" + r + ".db", r);
  IndexConnectionCache cache(root, 2);
  auto a = cache.get_connection("proj", "a", "main").connection;
  auto b = cache.get_connection("proj", "b", "main").connection;
  // This hit makes a the more recently used of the two. Loading c into the full cache therefore
  // evicts b, although a was opened first.
  EXPECT_EQ(cache.get_connection("proj", "a", "main").connection, a);
  auto c = cache.get_connection("proj", "c", "main").connection;
  EXPECT_TRUE(b->is_closed());
  EXPECT_FALSE(a->is_closed());
  EXPECT_FALSE(c->is_closed());
  EXPECT_EQ(cache.size(), 2u);
  // The holder of an evicted connection meets an orderly error, not freed memory.
  EXPECT_THROW(version_of(b), sqlite::SqliteError);
  // The old handle is still held, so its address cannot be reused and the inequality really means
  // a new connection. Reloading b pushes out a, leaving c and b.
  EXPECT_NE(cache.get_connection("proj", "b", "main").connection, b);
  EXPECT_TRUE(a->is_closed());  // a was the least recently used now

  EXPECT_THROW(IndexConnectionCache(root, 0), InvalidArgumentError);
}

TEST_F(Published, DefaultBoundKeeps64) {
  std::vector<ConnectionHandle> held;
  // All 65 repositories use the same file name, so the cache must tell them apart by more than the
  // snapshot name.
  for (int i = 0; i < 65; ++i) publish("s.db", "r" + std::to_string(i));
  IndexConnectionCache cache(root);
  for (int i = 0; i < 64; ++i) held.push_back(cache.get_connection("proj", "r" + std::to_string(i), "main").connection);
  EXPECT_EQ(cache.size(), 64u);
  for (const auto& h : held) EXPECT_FALSE(h->is_closed());
  // The 65th repository exceeds the bound by one, so just the oldest, r0, is closed and r1 stays
  // open.
  cache.get_connection("proj", "r64", "main");
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(held[0]->is_closed());
  EXPECT_FALSE(held[1]->is_closed());
}

TEST_F(Published, PointerNamingNoSnapshot) {
  fs::create_directories(dir());
  snapshot("elsewhere.db", "x", "other");
  fs::create_directories(root / "scip" / "proj" / "repo");
  IndexConnectionCache cache(root);
  // The absolute path names a real database of another repository, so it must be refused for being
  // a path and not for being absent. The last entry has 15 bytes, with a NUL after "index-x.db".
  const std::string contents[] = {"index-x.db", "../other/elsewhere.db", (dir("other") / "elsewhere.db").string(),
                                  "..", std::string("index-x.db\0junk", 15)};
  for (const std::string& content : contents) {
    point(content);
    // Passing the expected text through c_str() cuts it at the first NUL, so for the last entry
    // the message ends in "index-x.db" without "junk".
    EXPECT_EQ(error_text<IndexNotFoundError>([&] { cache.get_connection("proj", "repo", "main"); }),
              std::string(("pointer for proj/repo@main references missing file " + content).c_str()));
    EXPECT_EQ(cache.size(), 0u);
  }
  // Once the named file exists, the next call opens it.
  point("index-x.db");
  // Written after the pointer, the reverse of publish(). The lookup succeeds now because the
  // earlier failures were not remembered.
  snapshot("index-x.db", "x1");
  auto got = cache.get_connection("proj", "repo", "main");
  EXPECT_EQ(version_of(got.connection), "x1");
  EXPECT_EQ(got.metadata, std::nullopt);  // no metadata file: freshness unknown
}

TEST_F(Published, UnopenableSnapshotIsNotCached) {
  fs::create_directories(dir() / "index-dir.db");
  point("index-dir.db");
  // SQLite does not read a file's header on opening it, so get_connection must read from the
  // database before caching it for this junk to be noticed here.
  put_file(dir() / "index-junk.db", std::string(4096, 'j'));
  IndexConnectionCache cache(root);
  EXPECT_THROW(cache.get_connection("proj", "repo", "main"), sqlite::SqliteError);
  point("index-junk.db");
  EXPECT_THROW(cache.get_connection("proj", "repo", "main"), sqlite::SqliteError);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(Published, ConnectionsAreReadOnly) {
  publish("index-a.db");
  IndexConnectionCache cache(root);
  auto c = cache.get_connection("proj", "repo", "main").connection;
  EXPECT_THROW(c->with([](sqlite::Connection& db) { db.exec("INSERT INTO version VALUES ('w')"); }),
               sqlite::SqliteError);
  EXPECT_THROW(c->with([](sqlite::Connection& db) { db.exec("CREATE TABLE t(x)"); }), sqlite::SqliteError);
}

TEST(PublishedRoot, DataDirectoryWithUriSpecialCharacters) {
  vorlan::TempDir tmp("storeread");
  // In an SQLite URI "?" starts the query, "#" the fragment, and "%20" decodes to a space. Unless
  // they are escaped, the path would lead to a different file.
  fs::path root = tmp.path() / "we?ird#da%20ta dir";
  fs::path d = root / "scip" / "p" / "r" / "b";
  fs::create_directories(d);
  {
    sqlite::Connection c(d / "snap?x#1.db");
    c.exec("CREATE TABLE version(v TEXT); INSERT INTO version VALUES ('odd')");
  }
  put_file(d / "current", "snap?x#1.db");
  IndexConnectionCache cache(root);
  EXPECT_EQ(version_of(cache.get_connection("p", "r", "b").connection), "odd");
}

TEST_F(Published, CloseAllEmptiesAndStaysUsable) {
  IndexConnectionCache cache(root);
  // Closing an empty cache is harmless, and the cache can still be filled afterwards.
  cache.close_all();
  publish("index-a.db");
  auto first = cache.get_connection("proj", "repo", "main").connection;
  cache.close_all();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(first->is_closed());
  EXPECT_EQ(error_text<sqlite::SqliteError>([&] { version_of(first); }).rfind("database connection is closed", 0), 0u);
  auto second = cache.get_connection("proj", "repo", "main").connection;
  EXPECT_NE(first, second);
  EXPECT_EQ(version_of(second), "index-a.db");
}

// Many threads share a small cache while evictions and close_all run; every use
// either succeeds or fails with the orderly closed-connection error. Meant to be
// run under AddressSanitizer or ThreadSanitizer as well.
TEST_F(Published, ConcurrentUseWithEvictionAndCloseAll) {
  constexpr int REPOS = 5;
  // Everything is published before the threads start, so the race is confined to the cache and its
  // connections.
  for (int i = 0; i < REPOS; ++i) publish("index-" + std::to_string(i) + ".db", "r" + std::to_string(i));
  IndexConnectionCache cache(root, 2);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, closed{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Neighbouring threads start on different repositories: thread 0 takes r0, r1, r2 and
        // thread 3 takes r3, r4, r0. Five repositories in two places force constant eviction.
        int r = (t + i) % REPOS;
        try {
          auto got = cache.get_connection("proj", "r" + std::to_string(r), "main");
          if (version_of(got.connection) != "index-" + std::to_string(r) + ".db") ++wrong;
          if (!got.metadata || got.metadata->repo != "r" + std::to_string(r)) ++wrong;
          ++ok;
        } catch (const sqlite::SqliteError& e) {
          // A connection may be closed between the lookup and the query, which is accepted. Any
          // other SQLite error also counts as wrong.
          if (std::string(e.what()).rfind("database connection is closed", 0) != 0) ++wrong;
          ++closed;
        }
      }
    });
  }
  std::thread closer([&] {
    while (!stop.load()) {
      cache.close_all();
      std::this_thread::yield();
    }
  });
  for (auto& w : workers) w.join();
  // Set only after the workers have finished, so close_all runs against them throughout, and
  // before closer.join(), which would otherwise never return.
  stop = true;
  closer.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each round ends in either ok or closed, so 8 threads of 300 rounds must add up to 2400. The
  // next check rules out a run in which every use failed.
  EXPECT_EQ(ok.load() + closed.load(), 8 * 300);
  EXPECT_GT(ok.load(), 0);
  EXPECT_LE(cache.size(), 2u);
}

}  // namespace
}  // namespace vorlan::storeread
