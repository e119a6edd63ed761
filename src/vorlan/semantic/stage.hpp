// The semantic stage: rebuilds a repository's vector table from its work
// tree, in two halves inside an index run (prepare_semantic reads and decides,
// finish_semantic chunks, encodes and writes) or standalone (index_semantic).
//
// Only files whose content changed are re-encoded: rows of unchanged files are
// carried whole, and a content hash already encoded reuses its vector, all
// under an identity equal to the table's (see store.hpp). The halves of one
// run are called on one thread; nothing here prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlan/chunker/chunker.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/embeddings/embeddings.hpp"
#include "vorlan/semantic/store.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::semantic {


// A file that the walk yielded and the stage left out, with the chunker's
// reason ("too-large:<n>", "banner:<marker>", "long-line:<n>").
struct SkippedFile {
  std::string file_path;
  std::string reason;
  bool operator==(const SkippedFile&) const = default;
};

// An admitted file whose vectors are still to be computed.
struct SemanticInput {
  std::string file_path;
  std::filesystem::path source_path;  // where its bytes were read: the scratch copy, else the work-tree file
  std::string file_hash;
  std::string language;
  bool operator==(const SemanticInput&) const = default;
};

// The prepared stage, handed from prepare_semantic to finish_semantic of the
// same run and used once. It borrows the model (the caller's or the
// process-wide default), which must outlive it, and owns its store.
struct SemanticWork {
  std::string slug;
  embeddings::EmbeddingModel* model = nullptr;
  std::shared_ptr<SemanticStore> store;
  TableIdentity identity;
  std::int64_t admitted = 0;
  std::vector<SkippedFile> skipped;
  std::vector<Row> carried;  // previous rows of unchanged files, whole
  std::vector<SemanticInput> inputs;
  // Content hash to vector over the whole reusable previous table; the finish
  // adds every vector it encodes.
  std::unordered_map<std::string, Vector> vector_by_hash;
  // Why the previous table could not be read (CorruptTableError's text); the
  // work then reuses nothing of it and the finish replaces it whole. None
  // when it was read or there was none.
  std::optional<std::string> unreadable_table = std::nullopt;
};

struct PrepareOptions {
  config::Root root = std::nullopt;
  // None: embeddings::default_model().
  embeddings::EmbeddingModel* model = nullptr;
  std::vector<std::string> include_prefixes = {};
  // The run's source capture: captured files are read from their scratch
  // copies. None: everything is read from the work tree.
  const synsnap::SourceManifest* manifest = nullptr;
};

// Settles the run's identity, reads the previous table (its rows only under an
// equal identity; a table that cannot be read is noted in `unreadable_table`
// and reused as none), walks and admits the work tree's source files, reads and
// hashes each once, carries the rows of unchanged files and collects the rest
// as inputs. Loads no model weights and writes nothing. Errors pass through:
// the model wrapper's construction errors, the store's, and the OS error of a
// file that vanished or cannot be read between the walk and its read.
SemanticWork prepare_semantic(const std::filesystem::path& repo_path, std::string_view slug, const PrepareOptions& options = {});

// The paths of the work's inputs chunked along definitions (a language of
// chunker::def_node_types()): the files whose syntax-build parse is worth
// handing to the chunker. Pure.
std::set<std::string, std::less<>> semantic_parse_paths(const SemanticWork& work);

struct TokenStats {
  std::int64_t p50 = 0;
  std::int64_t p90 = 0;
  std::int64_t max = 0;
  bool operator==(const TokenStats&) const = default;
};

// Where the finish spent its time, in seconds (for benchmarks and debugging).
struct StageTimes {
  double chunking = 0;
  double embedding = 0;
  double writing = 0;
  bool operator==(const StageTimes&) const = default;
};

struct SemanticIndexReport {
  std::int64_t rows = 0;
  std::int64_t files = 0;
  std::vector<SkippedFile> skipped = {};
  std::optional<std::int64_t> truncated = std::nullopt;  // none: the count failed
  std::optional<TokenStats> token_stats = std::nullopt;
  std::optional<std::string> prefix_warning = std::nullopt;
  std::int64_t embedded = 0;  // texts handed to the encoder
  StageTimes times = {};
  bool operator==(const SemanticIndexReport&) const = default;
};

// Chunk lists per file path made from the syntax build's parse.
using PreparedChunks = std::map<std::string, std::vector<chunker::Chunk>, std::less<>>;

// Chunks every input (taking its prepared list when every chunk of it carries
// the input's file hash, else reading and cutting it with `pool`), encodes
// only content hashes without a known vector, each once, and replaces the
// table with the carried rows followed by a new row per chunk. Errors pass
// through (read errors, SyntaxDependencyError, the model's errors among them
// SemanticExtraMissingError, the store's, Interrupted); any error before the
// write leaves the previous table as it was. Only a failure of the
// over-length count is absorbed (`truncated` none).
SemanticIndexReport finish_semantic(SemanticWork& work, const PreparedChunks& prepared_chunks,
                                    syntax::ParserPool& pool);

// The counting function behind TokenStats, exposed for tests: none for no
// estimates. `estimates` need not be sorted.
std::optional<TokenStats> token_stats(std::vector<std::int64_t> estimates);

// The stage outside an index run: prepare without a manifest, then finish with
// no prepared chunks and a parser pool of its own. Errors as the two halves.
SemanticIndexReport index_semantic(const std::filesystem::path& repo_path, std::string_view slug,
                                   const PrepareOptions& options = {});


}  // namespace vorlan::semantic
