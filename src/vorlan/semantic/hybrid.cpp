// Hybrid search: the vector table's nearest chunks, Zoekt's line hits and the
// snapshot's ranked symbol definitions, fused by reciprocal rank.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

#include "vorlan/chunker/chunker.hpp"
#include "vorlan/common/lru_cache.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/semantic/hybrid.hpp"

namespace vorlan::semantic {

namespace {

using Key = std::tuple<std::string, std::int64_t, std::int64_t>;
using Clock = std::chrono::steady_clock;

// What a fused hit shows of the row that represents it.
struct ShownRow {
  std::string file_path;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::optional<std::string> symbol_name;
  std::string content;
};

// What has been gathered for one key while the legs are merged. The row is optional because a
// credit to a key that already has one may come without it.
struct Entry {
  double score = 0;
  std::vector<std::string> sources;
  std::optional<ShownRow> row;
};

// Entries in the order their keys were first credited.
class Entries {
 public:
  // Adds one ranked item to its key's entry. Ranks start at 1, so with k = 60 a chunk at vector
  // rank 1 that also holds the Zoekt hit at rank 3 scores 1/61 + 1/63, about 0.0323.
  void credit(const Key& key, int rank, int k, const char* leg, std::optional<ShownRow> row) {
    // The size passed here is the position the new entry takes in the push_back below. For a known
    // key it is ignored and the stored position is used.
    auto [it, fresh] = index_.try_emplace(key, entries_.size());
    if (fresh) entries_.push_back({});
    Entry& e = entries_[it->second];
    e.score += 1.0 / (static_cast<double>(k) + static_cast<double>(rank));
    // A chunk holding several hits of one leg gains score for each of them but names that leg
    // once.
    if (std::find(e.sources.begin(), e.sources.end(), leg) == e.sources.end()) e.sources.emplace_back(leg);
    // The first row given for a key stays. A later item with the same path and lines adds score
    // without changing what is shown.
    if (!e.row) e.row = std::move(row);
  }
  std::vector<Entry>& entries() { return entries_; }

 private:
  // Holds positions in entries_, not pointers, because they stay valid when the vector grows.
  std::map<Key, std::size_t> index_;
  std::vector<Entry> entries_;
};

constexpr std::array<std::string_view, 17> ZOEKT_FIELDS = {
    "r", "repo", "f", "file", "sym", "lang", "l", "case", "content", "c",
    "branch", "type", "archived", "fork", "public", "regex", "meta"};

// str.split(): the words between runs of whitespace.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  // The loop has no step of its own: next_code_point moves pos forward. A word is counted where it
  // begins, so "  a  bc " gives 2.
  for (std::size_t pos = 0; pos < text.size();) {
    const bool space = is_space(next_code_point(text, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// The prefixes and content format of an identity, as the mismatch warning
// shows them.
std::string describe(const TableIdentity& id) {
  // The prefixes are quoted so that an empty one, or one ending in a blank, is still visible in
  // the warning.
  return id.model_name + "@" + id.model_revision + " (prefixes " + quote_repr(id.query_prefix) + "/" +
         quote_repr(id.doc_prefix) + ", content format " + std::to_string(id.content_format) + ")";
}

// A wrapper for a table's own identity, used under its lock.
struct Replacement {
  // Held while a search embeds its query, because searches on several threads can get the same
  // wrapper from the cache.
  std::mutex mu;
  embeddings::EmbeddingModel model;
  // The content format is not passed on, as it describes the chunk text and not the model. It is
  // still part of the cache key, so two identities that differ only there get a wrapper each.
  explicit Replacement(const TableIdentity& id)
      : model(embeddings::ModelOptions{.model_name = id.model_name,
                                       .revision = id.model_revision,
                                       .batch_size = std::nullopt,
                                       .query_prefix = id.query_prefix,
                                       .doc_prefix = id.doc_prefix}) {}
};

// A process rarely meets more than one or two foreign identities; each held
// wrapper keeps its weights in memory.
constexpr std::size_t REPLACEMENT_CACHE_SIZE = 4;

LruCache<TableIdentity, std::shared_ptr<Replacement>>& replacements() {
  // Allocated once and never deleted, so no cached model is destroyed during static destruction at
  // process exit.
  static auto* cache = new LruCache<TableIdentity, std::shared_ptr<Replacement>>(REPLACEMENT_CACHE_SIZE);
  return *cache;
}

// The caller shares ownership with the cache, so a wrapper that is evicted or cleared during a
// search lives until that search lets go of it.
std::shared_ptr<Replacement> replacement_for(const TableIdentity& id) {
  if (auto hit = replacements().get(id)) return *hit;
  // Two threads may both build one here; the later put wins and the other
  // wrapper serves its own call only.
  auto made = std::make_shared<Replacement>(id);
  replacements().put(id, made);
  return made;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Json hit_object(const FusedHit& h) {
  Json j = Json::object();
  j["repo"] = h.repo;
  j["filePath"] = h.file_path;
  j["startLine"] = h.start_line;
  j["endLine"] = h.end_line;
  // A lexical-only hit has no symbol name and a chunk without one has ""; both become null, so a
  // reader of the JSON has one case to handle.
  j["symbolName"] = h.symbol_name && !h.symbol_name->empty() ? Json(*h.symbol_name) : Json(nullptr);
  j["content"] = h.content;
  j["score"] = h.score;
  j["sources"] = h.sources;
  return j;
}

}  // namespace

std::optional<std::tuple<std::string, std::int64_t, std::int64_t>> containing_chunk_key(
    const std::vector<Row>& vector_rows, std::string_view file_path, std::int64_t line) {
  for (const Row& r : vector_rows)
    if (r.file_path == file_path && r.start_line <= line && line <= r.end_line)
      return Key{r.file_path, r.start_line, r.end_line};
  return std::nullopt;
}

bool has_zoekt_syntax(std::string_view query) {
  // These characters count anywhere in the query, so a piece of code such as "parse(x)" is also
  // treated as syntax and sent unchanged.
  if (query.find_first_of("\"()") != std::string_view::npos) return true;
  bool term_may_start = true;  // at the start or right after whitespace
  for (std::size_t pos = 0; pos < query.size();) {
    if (term_may_start) {
      const std::string_view rest = query.substr(pos);
      // The size test keeps rest[field.size()] in range. The colon must follow the name directly:
      // "repo:x" fails for "r" but matches "repo", and "std::move" matches no field.
      for (std::string_view field : ZOEKT_FIELDS)
        if (rest.size() > field.size() && rest.substr(0, field.size()) == field && rest[field.size()] == ':')
          return true;
    }
    term_may_start = is_space(next_code_point(query, pos));
  }
  return false;
}

// Joining with "or" lets a line match on some of the words instead of needing all of them. The
// cheap checks come first, so tokens are extracted only for a query that may be rewritten.
std::string zoekt_lexical_query(std::string_view query) {
  if (query.empty() || has_zoekt_syntax(query) || word_count(query) < 2) return std::string(query);
  const std::vector<std::string> tokens = symrank::extract_tokens(query);
  if (tokens.size() < 2) return std::string(query);
  std::string out = "(";
  for (std::size_t i = 0; i < tokens.size(); ++i) out += (i ? " or " : "") + tokens[i];
  return out + ")";
}

std::vector<TableIdentity> cached_replacement_identities() { return replacements().keys(); }

std::shared_ptr<embeddings::EmbeddingModel> cached_replacement(const TableIdentity& identity) {
  auto hit = replacements().get(identity);
  if (!hit) return nullptr;
  // This pointer refers to the model but owns the whole Replacement, so the model stays alive for
  // its holder even after the cache drops it.
  return std::shared_ptr<embeddings::EmbeddingModel>(*hit, &(*hit)->model);
}

void clear_replacement_cache() { replacements().take_all(); }

LexicalLeg run_lexical_leg(std::string_view base_url, std::string query_text) {
  LexicalLeg leg;
  // Stored before the request, so that a failed leg also tells what was asked and hybrid_search
  // can still match it against its own query text.
  leg.query_text = std::move(query_text);
  // Only exceptions derived from std::exception become the leg's error; anything else passes to
  // the caller. The answer is assigned after the search returns, so a leg never has both an answer
  // and an error.
  try {
    leg.answer = search::search_zoekt(base_url, leg.query_text);
  } catch (const std::exception& e) {
    leg.error = e.what();
  }
  return leg;
}

SymbolLeg run_symbol_leg(sqlite::Connection& snapshot, std::string_view query) {
  SymbolLeg leg;
  try {
    // A syntax-only snapshot has no SCIP symbols: no leg, and no failure either.
    if (snapshot.has_table("global_symbols")) leg.hits = symrank::search_symbols(snapshot, query);
  } catch (const std::exception& e) {
    leg.error = e.what();
  }
  return leg;
}

std::string scoped_zoekt_query(const std::optional<std::string>& slug, std::string_view query) {
  return slug ? search::repository_query(*slug, query) : std::string(query);
}

std::string hybrid_zoekt_query(std::string_view slug, std::string_view query) {
  // The query is rewritten before the repository term is added. In the other order the leading
  // "r:" would count as Zoekt syntax and no prose query would ever be split into tokens.
  return search::repository_query(slug, zoekt_lexical_query(query));
}

std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<Row>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<symrank::SymbolHit>& symbol_hits, int k) {
  // The vector rows must be credited first: merge passes no row when it credits a chunk and relies
  // on the chunk's entry having one already.
  Entries entries;
  int rank = 0;
  for (const Row& r : vector_rows)
    entries.credit({r.file_path, r.start_line, r.end_line}, ++rank, k, "vector",
                   ShownRow{r.file_path, r.start_line, r.end_line, r.symbol_name, r.content});
  // A hit inside a returned chunk credits the chunk; any other stands alone.
  auto merge = [&](int hit_rank, const char* leg, std::int64_t line, ShownRow alone) {
    if (auto key = containing_chunk_key(vector_rows, alone.file_path, line)) {
      entries.credit(*key, hit_rank, k, leg, std::nullopt);
    } else {
      // The key is copied out before the row is moved into the entry, since the move may leave the
      // path empty.
      const Key own{alone.file_path, alone.start_line, alone.end_line};
      entries.credit(own, hit_rank, k, leg, std::move(alone));
    }
  };
  // Each leg ranks from 1 again. The rank is the item's place in its own list and advances for
  // hits merged into a chunk too.
  rank = 0;
  for (const search::ZoektHit& h : zoekt_hits)
    merge(++rank, "zoekt", h.line_number, {h.path, h.line_number, h.line_number, std::nullopt, h.line_text});
  rank = 0;
  for (const symrank::SymbolHit& h : symbol_hits)
    merge(++rank, "symbol", h.start_line, {h.file_path, h.start_line, h.end_line, h.dotted_path, ""});
  std::vector<FusedHit> out;
  out.reserve(entries.entries().size());
  for (Entry& e : entries.entries()) {
    // Every entry is made with its first credit, which always brings a row.
    ShownRow& row = *e.row;
    // The content is cut by code points, not bytes, so a multi-byte character is never split.
    out.push_back({std::string(repo), std::move(row.file_path), row.start_line, row.end_line,
                   std::move(row.symbol_name), std::string(first_code_points(row.content, CONTENT_TRUNCATE)), e.score,
                   std::move(e.sources)});
  }
  // The sort must be stable to keep ties in credit order: at equal scores a chunk comes before a
  // lone Zoekt line, and that before a lone symbol.
  std::stable_sort(out.begin(), out.end(), [](const FusedHit& a, const FusedHit& b) { return a.score > b.score; });
  return out;
}

HybridResult hybrid_search(std::string_view slug, std::string_view query, int limit, const SearchOptions& options) {
  // Checked before anything is opened, because the helpers below walk the query by code points and
  // expect valid UTF-8.
  if (!is_valid_utf8(query)) throw InvalidArgumentError("the search query is not valid UTF-8");
  SearchTimes times;
  auto start = Clock::now();
  SemanticStore store(config::lancedb_dir(options.root));
  // Read before any model is touched, so a repository without an index fails without loading
  // weights.
  const std::optional<TableIdentity> stored = store.table_identity(slug);
  if (!stored) {
    // Without the extra a reindex builds no table: the install comes first.
    std::error_code ec;
    // With the error_code overload a file system error counts as "not installed" instead of
    // replacing the intended error with another.
    const bool extra = std::filesystem::is_regular_file(embeddings::semantic_extra_path(), ec);
    throw NoSemanticIndexError("no semantic index for " + std::string(slug) + " \xe2\x80\x94 " +
                               (extra ? "" : "install the semantic extra (vorlan-extras install semantic), then ") +
                               "run vorlan reindex " + std::string(slug));
  }
  times.identity = seconds_since(start);

  embeddings::EmbeddingModel& configured = options.model ? *options.model : embeddings::default_model();
  const auto [model_name, model_revision] = configured.identity();
  const auto [query_prefix, doc_prefix] = configured.prefixes();
  const TableIdentity wanted{model_name, model_revision, query_prefix, doc_prefix, chunker::CONTENT_FORMAT};

  start = Clock::now();
  std::string warning;
  Vector query_vector;
  std::optional<std::string> prefix_warning;
  // Vectors made by another model or with other prefixes cannot be compared with the stored ones,
  // so the query has to be embedded the way the table was.
  if (wanted != *stored) {
    warning = "configured embedding model " + describe(wanted) + " differs from the index's " + describe(*stored) +
              "; queried with the index's \xe2\x80\x94 run vorlan reindex " + std::string(slug) + " to migrate";
    // Declared before the lock so that it is destroyed after it; the mutex lives inside the
    // wrapper, and this may be its last owner.
    std::shared_ptr<Replacement> replacement = replacement_for(*stored);
    std::lock_guard<std::mutex> lock(replacement->mu);
    query_vector = replacement->model.embed_query(query);
    prefix_warning = replacement->model.prefix_warning();
  } else {
    query_vector = configured.embed_query(query);
    prefix_warning = configured.prefix_warning();
  }
  // On a mismatch this time also includes building the wrapper and waiting for its lock.
  times.embed = seconds_since(start);

  HybridResult result;
  result.query = std::string(query);
  start = Clock::now();
  result.vector_rows = store.search(slug, query_vector, VECTOR_TOP_K);
  times.vector = seconds_since(start);

  start = Clock::now();
  const std::string lexical_text = hybrid_zoekt_query(slug, query);
  // Comparing the full text, which includes the repository term, keeps out a leg run for another
  // query or repository. Such a leg is passed over and a request is made if there is a base URL.
  if (options.lexical && options.lexical->query_text == lexical_text) {
    result.lexical = *options.lexical;
  } else if (options.zoekt_base_url) {
    result.lexical = run_lexical_leg(*options.zoekt_base_url, lexical_text);
    times.zoekt = seconds_since(start);
  } else {
    result.lexical.query_text = lexical_text;
  }
  // The query names this repository alone, so every hit is its own. A leg
  // that failed (the service unavailable, or a query in Zoekt syntax it
  // cannot parse) leaves only its own hits out.
  std::vector<search::ZoektHit> zoekt_hits;
  if (result.lexical.answer) {
    const std::vector<search::ZoektHit>& hits = result.lexical.answer->hits;
    // The bound keeps the end iterator inside the list: 12 hits give 12, 75 give 30.
    zoekt_hits.assign(hits.begin(), hits.begin() + std::min<std::ptrdiff_t>(ZOEKT_TOP_K, std::ssize(hits)));
  }

  start = Clock::now();
  // A symbol leg does not carry its query, so nothing is compared here; the caller must hand in
  // one that was run for this query and repository.
  if (options.symbols) {
    result.symbols = *options.symbols;
  } else if (options.scip_conn) {
    result.symbols = run_symbol_leg(*options.scip_conn, query);
    times.symbols = seconds_since(start);
  }
  // A named empty list lets symbol_hits refer to either list without copying the hits.
  const std::vector<symrank::SymbolHit> no_symbols;
  const std::vector<symrank::SymbolHit>& symbol_hits = result.symbols.hits ? *result.symbols.hits : no_symbols;

  start = Clock::now();
  result.results = reciprocal_rank_fusion(slug, result.vector_rows, zoekt_hits, symbol_hits, RRF_K);
  // A prefix length, negative counting from the end.
  const auto size = static_cast<std::int64_t>(result.results.size());
  // With 25 fused hits, a limit of 10 keeps 10, 40 keeps 25, -5 keeps 20 and -30 keeps none. The
  // limit applies after fusion, so it never changes a score.
  const std::int64_t keep = limit >= 0 ? std::min<std::int64_t>(limit, size) : std::max<std::int64_t>(size + limit, 0);
  result.results.resize(static_cast<std::size_t>(keep));
  if (prefix_warning && !prefix_warning->empty()) warning += (warning.empty() ? "" : "; ") + *prefix_warning;
  if (!warning.empty()) result.warning = std::move(warning);
  times.fusion = seconds_since(start);
  // Reached only on success; a search that throws leaves the caller's times as they were.
  if (options.times) *options.times = times;
  return result;
}

Json hybrid_result_json(const HybridResult& result) {
  Json out = Json::object();
  out["query"] = result.query;
  Json hits = Json::array();
  for (const FusedHit& h : result.results) hits.push_back(hit_object(h));
  out["results"] = std::move(hits);
  // Counts the hits kept after the limit, not all that were fused: 25 fused under a limit of 10
  // give 10.
  out["total"] = result.results.size();
  if (result.warning) out["warning"] = *result.warning;
  return out;
}

Json semantic_search(std::string_view slug, std::string_view query, int limit, const SearchOptions& options) {
  return hybrid_result_json(hybrid_search(slug, query, limit, options));
}

}  // namespace vorlan::semantic
