// The shard file of this project's Zoekt stand-in: one SQLite database per
// repository holding the text of every indexed file of the HEAD tree and a
// trigram index over it. A shard is written once under a temporary name and
// renamed into place; it is never modified afterwards, so readers open it
// as immutable and keep reading a replaced shard until they let it go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/sqlite.hpp"
#include "zoekt/trigram.hpp"

namespace vorlan::zoekt {

// The file is not a shard of this indexer, or it is damaged.
VORLAN_DEFINE_ERROR(ShardError, Error);

// Format version in shard names, as Zoekt names its shards.
inline constexpr std::string_view SHARD_VERSION = "16";
// Files larger than this are not indexed (Zoekt's default limit).
inline constexpr std::int64_t MAX_FILE_SIZE = 2 << 20;

struct ShardMeta {
  std::string repository;  // Zoekt repository name
  std::string commit;      // commit id of the indexed HEAD
  std::string tree;        // tree id of that commit
  std::string branch = "HEAD";
  std::string indexed_at;  // ISO-8601 UTC
  std::int64_t max_file_size = MAX_FILE_SIZE;
  // A repository's files are cut into shards by path: this shard holds the
  // paths from this one (inclusive; "" for the first shard) up to the next
  // shard's.
  std::string range_start;
  bool operator==(const ShardMeta&) const = default;
};

// A file left out of the index, with the reason ("too large", "binary").
struct SkippedFile {
  std::string path, blob, reason;
  bool operator==(const SkippedFile&) const = default;
};

struct ShardFile {
  std::string path;      // repository-relative, '/'-separated
  std::string blob;      // git object id of the content
  std::string language;  // display name, "" when unknown
  std::int64_t size = 0;
};

// Flushes a written file to disk. Throws vorlan::Error.
void sync_file(const std::filesystem::path& path);

// "<name>_v16.00000.zoekt" with "/" in the name written as "%2F".
std::string shard_file_name(std::string_view repository, int number = 0);

// Builds one shard at `path` (created; the caller renames it into place).
// Files must be added in the order they are to be searched; their ids are
// 0, 1, ... in that order. Throws sqlite::SqliteError on write failures.
class ShardWriter {
 public:
  explicit ShardWriter(const std::filesystem::path& path);
  ~ShardWriter();
  ShardWriter(const ShardWriter&) = delete;
  ShardWriter& operator=(const ShardWriter&) = delete;

  void add_file(const ShardFile& file, std::string_view content, const std::vector<Trigram>& trigrams);
  // A file that was left out, remembered so that the next build need not
  // read it again.
  void add_skipped(const SkippedFile& file);
  // Writes the trigram index and `meta`, commits and syncs the file to disk.
  void finish(const ShardMeta& meta);

 private:
  std::filesystem::path path_;
  sqlite::Connection db_;
  sqlite::Statement insert_file_, insert_skipped_;
  std::vector<std::uint64_t> pairs_;  // trigram << 32 | file id
  DocId next_id_ = 0;
};

// A shard opened for reading. Safe to use from several threads at once.
class Shard {
 public:
  // Opens and checks `path`. Throws ShardError when it is not a shard of
  // this indexer or cannot be read.
  static std::shared_ptr<Shard> open(const std::filesystem::path& path);
  ~Shard();

  const std::filesystem::path& path() const { return path_; }
  const ShardMeta& meta() const { return meta_; }
  // Every indexed file; a file's DocId is its position here.
  const std::vector<ShardFile>& files() const { return files_; }
  // Ids of the files holding `t` (ascending). Throws ShardError.
  std::vector<DocId> postings(Trigram t) const;
  // The indexed bytes of a file. Throws ShardError.
  std::string content(DocId id) const;
  // The files left out of the index, by path.
  const std::vector<SkippedFile>& skipped() const { return skipped_; }

 private:
  struct Reader;
  explicit Shard(std::filesystem::path path);
  std::unique_ptr<Reader> lease() const;
  void give_back(std::unique_ptr<Reader> r) const;

  std::filesystem::path path_;
  ShardMeta meta_;
  std::vector<ShardFile> files_;
  std::vector<SkippedFile> skipped_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Reader>> idle_;
};

}  // namespace vorlan::zoekt
