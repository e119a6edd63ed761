// Hybrid search: one query answered from three legs of one repository, fused
// by reciprocal rank.
//
//   vector leg   the table's 30 nearest chunks to the embedded query
//   lexical leg  one Zoekt request; its first 30 line hits of the repository
//   symbol leg   one ranked search of the live snapshot's SCIP symbols
//
// hybrid_search() runs the legs it is not handed and fuses them; a front end
// that shows the lexical and symbol answers on their own runs those legs once
// (run_lexical_leg, run_symbol_leg) and hands them in, so one search makes one
// Zoekt request and one symbol search. A failing lexical or symbol leg leaves
// the others: its error is kept in the result, and the fusion goes on without
// its hits.
//
// Threads: takes no lock of its own but the cached replacement wrapper's; a
// model given or the default model is used without a lock, so callers that
// share one between threads serialise their calls. Writes nothing; prints
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/embeddings/embeddings.hpp"
#include "vorlan/search/search.hpp"
#include "vorlan/semantic/store.hpp"
#include "vorlan/symrank/symrank.hpp"

namespace vorlan::semantic {

inline constexpr int RRF_K = 60;
inline constexpr int VECTOR_TOP_K = 30;
inline constexpr int ZOEKT_TOP_K = 30;
inline constexpr std::size_t CONTENT_TRUNCATE = 500;
inline constexpr int DEFAULT_SEARCH_LIMIT = 10;

// The repository has no vector table, or an empty one. Raised by hybrid
// search, never by the store.
VORLAN_DEFINE_ERROR(NoSemanticIndexError, Error);

// One fused hit: a chunk of the vector table, or a line or symbol definition
// that lies in no returned chunk, with the sum of its reciprocal-rank
// contributions and the legs that credited it.
struct FusedHit {
  std::string repo;
  std::string file_path;
  std::int64_t start_line = 0;  // 1-based
  std::int64_t end_line = 0;    // 1-based, inclusive
  // The chunk's stored symbol name ("" for a chunk without one), none for a
  // lexical-only hit, the dotted path for a symbol-only hit.
  std::optional<std::string> symbol_name;
  std::string content;  // at most CONTENT_TRUNCATE code points
  double score = 0;
  std::vector<std::string> sources;  // "vector", "zoekt", "symbol", in order of first credit
  bool operator==(const FusedHit&) const = default;
};

// Fuses the three ranked lists: each item adds 1 / (k + rank) to its key
// (file path, start line, end line). A lexical hit, or a symbol definition by
// its first line, that lies inside a returned chunk (the first such in
// `vector_rows` order, paths compared exactly) credits that chunk; otherwise
// it is a hit of its own. Every hit carries `repo`. Best first; equal scores
// keep the order of first credit. Pure; `k` must be positive.
std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<Row>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<symrank::SymbolHit>& symbol_hits = {},
                                             int k = RRF_K);

// The lexical leg: one request to the Zoekt service.
struct LexicalLeg {
  std::string query_text;                     // the Zoekt query text it sends
  std::optional<search::ZoektAnswer> answer;  // the whole answer; none when left out or failed
  std::optional<std::string> error;           // the failure's text when it failed
};

// The symbol leg: one ranked symbol search over the live snapshot.
struct SymbolLeg {
  // None when the snapshot has no SCIP symbols (a syntax-only snapshot) or
  // the search failed.
  std::optional<std::vector<symrank::SymbolHit>> hits;
  std::optional<std::string> error;  // the failure's text when it failed
};

// Sends `query_text` to the Zoekt service at `base_url` (search_zoekt with its
// default bounds). Any failure of the request is the leg's `error`;
// Interrupted propagates.
LexicalLeg run_lexical_leg(std::string_view base_url, std::string query_text);

// Searches the symbols of the snapshot open on `snapshot` for `query`
// (search_symbols with its default limit). A snapshot without the
// global_symbols table gives no hits and no error; any other failure is the
// leg's `error`. Interrupted propagates.
SymbolLeg run_symbol_leg(sqlite::Connection& snapshot, std::string_view query);

// The Zoekt query text of a search for `query`: search::repository_query(slug,
// query) within one repository, so that its hits and total are that
// repository's alone; `query` unchanged without one. Pure.
std::string scoped_zoekt_query(const std::optional<std::string>& slug, std::string_view query);

// The lexical leg's query text inside hybrid search:
// search::repository_query(slug, zoekt_lexical_query(query)). Pure.
std::string hybrid_zoekt_query(std::string_view slug, std::string_view query);

// True when `query` holds a Zoekt field term (one of r repo f file sym lang l
// case content c branch type archived fork public regex meta, followed by ":",
// at the start or after whitespace) or a double quote or parenthesis. Pure.
bool has_zoekt_syntax(std::string_view query);

// The lexical leg's search text: a prose query of two or more words that
// yields two or more search tokens becomes "(tok1 or tok2 ...)"; anything
// else (code, Zoekt syntax, one word) passes unchanged. `query` is valid
// UTF-8. Pure.
std::string zoekt_lexical_query(std::string_view query);

// The key (path, start line, end line) of the first row of `vector_rows`
// whose path equals `file_path` and whose lines enclose `line`; none when no
// row does. Pure.
std::optional<std::tuple<std::string, std::int64_t, std::int64_t>> containing_chunk_key(
    const std::vector<Row>& vector_rows, std::string_view file_path, std::int64_t line);

// Where one hybrid search spent its time, in seconds (for benchmarks).
struct SearchTimes {
  double identity = 0;  // opening the table and reading its identity
  double embed = 0;     // embedding the query (the first call also loads the model)
  double vector = 0;    // the nearest-rows scan
  double zoekt = 0;     // zero for a lexical leg handed in
  double symbols = 0;   // zero for a symbol leg handed in
  double fusion = 0;    // fusion and the result
};

struct SearchOptions {
  // Data root override handed to the configuration module.
  config::Root root = std::nullopt;
  // Base URL of a running Zoekt web service; none leaves the lexical leg out
  // (unless one is handed in).
  std::optional<std::string> zoekt_base_url = std::nullopt;
  // None: embeddings::default_model(). Borrowed; used only when its identity
  // (with its prefixes and the chunk content format) is the table's.
  embeddings::EmbeddingModel* model = nullptr;
  // An open connection to the repository's live snapshot; none leaves the
  // symbol leg out (unless one is handed in). Borrowed, read only and never
  // closed here.
  sqlite::Connection* scip_conn = nullptr;
  // A lexical leg already run for this search: used instead of a request of
  // its own when its query text is hybrid_zoekt_query(slug, query). Borrowed.
  const LexicalLeg* lexical = nullptr;
  // A symbol leg already run for this query: used instead of `scip_conn`.
  // Borrowed.
  const SymbolLeg* symbols = nullptr;
  // Filled when given.
  SearchTimes* times = nullptr;
};

// What one hybrid search found: the fused hits and each leg's own.
struct HybridResult {
  std::string query;
  std::vector<FusedHit> results;  // the kept fused hits, best first
  // The identity mismatch and the model's prefix warning, "; "-joined; none
  // when there is neither.
  std::optional<std::string> warning;
  std::vector<Row> vector_rows;  // the vector leg's nearest chunks
  // The lexical leg as run (or handed in), its answer whole; the fusion took
  // its first ZOEKT_TOP_K hits.
  LexicalLeg lexical;
  SymbolLeg symbols;
};

// Answers `query` about the repository `slug` by fusing the vector table's 30
// nearest chunks, the first 30 Zoekt line hits of this repository (query
// hybrid_zoekt_query(slug, query), which names no other repository) and at
// most 10 SCIP symbol definitions, and
// keeps the first `limit` fused hits (a negative limit drops that many from
// the end).
//
// When the table was built under another identity than the model's, the query
// is embedded with a wrapper of the table's model name, revision and prefixes
// (kept in a small process-wide cache keyed by that identity, so its weights
// load once per process) and the warning holds "configured embedding model
// <name>@<revision> (prefixes <q>/<d>, content format <n>) differs from the
// index's ...; queried with the index's — run vorlan reindex <slug> to
// migrate" (prefixes as quoted literals), followed by "; " and the model's
// prefix warning when it has one.
//
// Errors: NoSemanticIndexError "no semantic index for <slug> — run vorlan
// reindex <slug>" for a missing or empty table, also for a slug that cannot
// name one (nothing is created but the vector-store directory); where the
// semantic extra is not installed, "install the semantic extra (vorlan-extras
// install semantic), then " comes before "run";
// InvalidArgumentError for a query that is not valid UTF-8; the store's
// errors (CorruptTableError, ...) and the model's (SemanticExtraMissingError,
// load failures) propagate. A failing lexical or symbol leg is kept in the
// result, not raised. Interrupted always propagates.
HybridResult hybrid_search(std::string_view slug, std::string_view query, int limit = DEFAULT_SEARCH_LIMIT,
                           const SearchOptions& options = {});

// The result object of a hybrid search, keys in this order: "query" (as
// given), "results" (objects with "repo", "filePath", "startLine", "endLine",
// "symbolName" (null when none or empty), "content", "score", "sources"),
// "total" (the length of "results") and, only when there is one, "warning".
// The legs' own hits and errors are not part of it. Pure.
Json hybrid_result_json(const HybridResult& result);

// hybrid_result_json(hybrid_search(slug, query, limit, options)).
Json semantic_search(std::string_view slug, std::string_view query, int limit = DEFAULT_SEARCH_LIMIT,
                     const SearchOptions& options = {});

// The cached replacement wrappers (for tests): their identities, least
// recently used first, and the wrapper of one; clearing drops them all.
std::vector<TableIdentity> cached_replacement_identities();
std::shared_ptr<embeddings::EmbeddingModel> cached_replacement(const TableIdentity& identity);
void clear_replacement_cache();

}  // namespace vorlan::semantic
