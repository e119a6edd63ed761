// Evaluates a parsed query over shards and ranks what it finds.
//
// Candidates come from the trigram index (for content terms) and from the
// file list held in memory (file:, lang:, repo:); every candidate is then
// checked against its full text, so the trigram index only narrows the work
// and never changes an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zoekt/query.hpp"
#include "zoekt/shard.hpp"

namespace vorlan::zoekt {

struct SearchOptions {
  int max_doc_display = 50;         // files returned at most (0: no limit)
  int max_match_display = 0;        // line matches returned at most over all files (0: no limit)
  int num_context_lines = 0;        // lines of context before and after each line match (capped at 20)
  int shard_max_match_count = 10000;   // a shard stops after this many matching lines
  int total_max_match_count = 100000;  // the search stops after this many matching lines
  // Then what was found is returned; so it is once the search's threads have
  // used as many CPU-seconds between them.
  std::chrono::nanoseconds max_wall_time = std::chrono::seconds(10);
};

struct LineFragment {
  std::int64_t line_offset = 0;  // byte offset in the line
  std::int64_t offset = 0;       // byte offset in the file
  std::int64_t match_length = 0;
};

struct LineMatch {
  // The line's bytes without the line end; of a line longer than 64 KiB, the
  // 64 KiB from a little before its first match.
  std::string line;
  std::int64_t line_start = 0, line_end = 0;  // byte offsets in the file of `line`'s ends
  std::int64_t line_number = 0;               // 1-based
  std::string before, after;                  // context lines, joined by "\n"
  double score = 0;
  std::vector<LineFragment> fragments;
  bool cut = false;  // `line`, `before` or `after` holds a line in part
};

struct FileMatch {
  std::string repository, file_name, language, version, branch;
  double score = 0;
  std::vector<LineMatch> lines;
};

struct SearchStats {
  std::int64_t match_count = 0;  // matching lines (a file matched without lines counts 1)
  std::int64_t file_count = 0;   // matching files
  std::int64_t files_considered = 0, files_loaded = 0, shards_scanned = 0;
  // Where a match limit or the wall time ended the search early, and so
  // match_count is a lower bound: candidate files not examined, or whose
  // matches were counted in part, and shards that examined no file at all.
  std::int64_t files_skipped = 0, shards_skipped = 0;
  bool limit_hit = false;  // a match limit or the wall time ended the search early
  // A line given of a match or of its context was cut to the size a code
  // viewer shows (64 KiB); lines, then files, were left out to keep the
  // answer's text within 16 MiB. The counts above are of all that was found.
  bool line_cut = false, answer_cut = false;
  std::chrono::nanoseconds duration{0};
};

struct SearchResult {
  std::vector<FileMatch> files;  // best first
  SearchStats stats;
};

// Searches `shards` for `query`, on up to one thread per processor, within a
// SearchMemoryScope of its own. Throws ShardError when a shard cannot be read
// during the search, QueryError when the query cannot be compiled.
SearchResult search(const std::vector<std::shared_ptr<const Shard>>& shards, const QueryNode& query,
                    const SearchOptions& options);

// A search of the process runs while one lives. When the last one ends and
// the process then holds several megabytes more memory than after the last
// time it gave memory back, the memory freed is given back to the system;
// memory that searches keep reusing is kept. A caller that builds an answer
// from a result holds one around both, so that the answer's memory counts.
class SearchMemoryScope {
 public:
  SearchMemoryScope();
  ~SearchMemoryScope();
  SearchMemoryScope(const SearchMemoryScope&) = delete;
  SearchMemoryScope& operator=(const SearchMemoryScope&) = delete;
};

// How many times the process's searches have given memory back, for tests.
std::int64_t memory_given_back_count();

}  // namespace vorlan::zoekt
