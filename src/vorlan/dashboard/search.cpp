// The unified search: one query to the lexical, semantic and symbol engines,
// each in its own guarded step, so that a failing engine reports its error
// beside the answers of the others.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "vorlan/common/text.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"
#include "vorlan/search/search.hpp"
#include "vorlan/server/server.hpp"
#include "vorlan/symrank/symrank.hpp"

namespace vorlan::dashboard {
namespace {

// What an engine's failure says: the error's own text.
std::string failure_text(const std::exception& e) { return e.what(); }

// Semantic results per search.
constexpr int SEMANTIC_LIMIT = 10;

// Zoekt's "r:" term is a pattern: the slug alpha also names alpha2. Only the
// scoped repository's own hits are kept; the total then counts the others'
// returned hits out (those not returned cannot be told apart, so a bounded
// answer's total stays an upper bound, as it is marked truncated).
void keep_repository(search::ZoektAnswer& answer, const std::string& slug) {
  std::size_t before = answer.hits.size();
  std::erase_if(answer.hits, [&](const search::ZoektHit& h) { return h.repo != slug; });
  std::int64_t dropped = static_cast<std::int64_t>(before - answer.hits.size());
  answer.total_matches = std::max(answer.total_matches - dropped, static_cast<std::int64_t>(answer.hits.size()));
}

}  // namespace

Response DashboardApi::search(const Query& query, const Json&) const {
  std::string text(strip(first_value(query, "q", "")));
  if (text.empty()) throw DashboardError(400, "query parameter 'q' is required");
  std::optional<std::string> slug;
  if (auto it = query.find("repo"); it != query.end() && !it->second.empty()) slug = it->second.front();
  server::Server& srv = server::server();

  Json payload = Json::object();
  payload["query"] = text;
  payload["repo"] = slug ? Json(*slug) : Json(nullptr);
  payload["scoped"] = slug.has_value();
  payload["lexical"] = nullptr;
  payload["semantic"] = nullptr;
  payload["symbols"] = nullptr;
  auto start = std::chrono::steady_clock::now();

  std::optional<std::string> lexical_error, semantic_error, symbols_error;
  try {
    std::string base = srv.zoekt().ensure_running();
    search::ZoektAnswer answer = search::search_zoekt(base, slug ? "r:" + *slug + " " + text : text);
    if (slug) keep_repository(answer, *slug);
    payload["lexical"] = server::lexical_result_json(answer);
  } catch (const std::exception& e) {
    lexical_error = failure_text(e);
  }
  if (slug) {
    try {
      // Everything the leg needs (the Zoekt address, the snapshot) is obtained on the worker, inside the call.
      payload["semantic"] = guarded_semantic(
          [&srv, slug = *slug, text] { return srv.semantic_search(slug, text, SEMANTIC_LIMIT); });
    } catch (const std::exception& e) {
      semantic_error = failure_text(e);
    }
    try {
      if (storeread::ConnectionHandle conn = srv.scip_conn_or_none(*slug)) {
        Json hits = conn->with([&](sqlite::Connection& db) -> Json {
          // A syntax-only snapshot has no SCIP symbols: like no SCIP connection at all.
          if (!db.has_table("global_symbols")) return nullptr;
          Json list = Json::array();
          for (const symrank::SymbolHit& h : symrank::search_symbols(db, text)) {
            Json j = Json::object();
            j["path"] = h.file_path;
            j["startLine"] = h.start_line;
            j["endLine"] = h.end_line;
            j["name"] = h.dotted_path;
            j["kind"] = std::string(symbols::to_text(h.kind));
            list.push_back(std::move(j));
          }
          return list;
        });
        payload["symbols"] = std::move(hits);
      }
    } catch (const std::exception& e) {
      symbols_error = failure_text(e);
    }
  }
  if (lexical_error) payload["lexicalError"] = *lexical_error;
  if (semantic_error) payload["semanticError"] = *semantic_error;
  if (symbols_error) payload["symbolsError"] = *symbols_error;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  payload["elapsedMs"] = std::round(ms * 10.0) / 10.0;
  return Response{200, std::move(payload)};
}

}  // namespace vorlan::dashboard
