// The unified search: one query to the lexical, semantic and symbol engines,
// each in its own guarded step, so that a failing engine reports its error
// beside the answers of the others.
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "vorlan/common/text.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"
#include "vorlan/semantic/hybrid.hpp"
#include "vorlan/server/server.hpp"
#include "vorlan/symrank/symrank.hpp"

namespace vorlan::dashboard {
namespace {

// What an engine's failure says: the error's own text.
std::string failure_text(const std::exception& e) { return e.what(); }

// Semantic results per search.
constexpr int SEMANTIC_LIMIT = 10;

// The symbol pane: [{"path", "startLine", "endLine", "name", "kind"}].
Json symbols_pane(const std::vector<symrank::SymbolHit>& hits) {
  Json list = Json::array();
  for (const symrank::SymbolHit& h : hits) {
    Json j = Json::object();
    j["path"] = h.file_path;
    j["startLine"] = h.start_line;
    j["endLine"] = h.end_line;
    j["name"] = h.dotted_path;
    j["kind"] = std::string(symbols::to_text(h.kind));
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace

Response DashboardApi::search(const Query& query, const Json&) const {
  std::string text(strip(first_value(query, "q", "")));
  if (text.empty()) throw DashboardError(400, "query parameter 'q' is required");
  std::optional<std::string> slug;
  if (auto it = query.find("repo"); it != query.end() && !it->second.empty()) slug = it->second.front();
  server::Service& srv = service_;

  Json payload = Json::object();
  payload["query"] = text;
  payload["repo"] = slug ? Json(*slug) : Json(nullptr);
  payload["scoped"] = slug.has_value();
  payload["lexical"] = nullptr;
  payload["semantic"] = nullptr;
  payload["symbols"] = nullptr;
  auto start = std::chrono::steady_clock::now();

  // Each leg runs once: the lexical and symbol legs' own answers are their
  // panes, and the semantic pane fuses them with the vector leg.
  std::optional<std::string> semantic_error;
  auto lexical = std::make_shared<semantic::LexicalLeg>();
  lexical->query_text = semantic::scoped_zoekt_query(slug, text);
  try {
    std::string base = srv.zoekt().ensure_running();
    *lexical = semantic::run_lexical_leg(base, lexical->query_text);
  } catch (const std::exception& e) {
    lexical->error = failure_text(e);
  }
  if (lexical->answer) payload["lexical"] = server::lexical_result_json(*lexical->answer);
  auto symbols = std::make_shared<semantic::SymbolLeg>();
  if (slug) {
    try {
      if (storeread::ConnectionHandle conn = srv.scip_conn_or_none(*slug))
        *symbols = conn->with([&](sqlite::Connection& db) { return semantic::run_symbol_leg(db, text); });
    } catch (const std::exception& e) {
      symbols->error = failure_text(e);
    }
    try {
      // The legs are shared with the worker, which may run on after a timeout.
      payload["semantic"] = semantic_.call([&srv, slug = *slug, text, lexical, symbols] {
        return semantic::hybrid_result_json(
            srv.hybrid_search(slug, text, SEMANTIC_LIMIT, {.lexical = lexical.get(), .symbols = symbols.get()}));
      });
    } catch (const std::exception& e) {
      semantic_error = failure_text(e);
    }
    if (symbols->hits) payload["symbols"] = symbols_pane(*symbols->hits);
  }
  if (lexical->error) payload["lexicalError"] = *lexical->error;
  if (semantic_error) payload["semanticError"] = *semantic_error;
  if (symbols->error) payload["symbolsError"] = *symbols->error;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  payload["elapsedMs"] = std::round(ms * 10.0) / 10.0;
  return Response{200, std::move(payload)};
}

}  // namespace vorlan::dashboard
