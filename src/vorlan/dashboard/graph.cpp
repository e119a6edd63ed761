// The dependency graph, read straight from the graph module's two tables in
// "registry.db" so that it works without the registry or server modules.
#include <string>

#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"

namespace vorlan::dashboard {
namespace {

Json stored_value(const sqlite::Statement& st, int col) {
  switch (st.column_type(col)) {
    case 1: return st.column_int(col);     // SQLITE_INTEGER
    case 2: return st.column_double(col);  // SQLITE_FLOAT
    case 5: return nullptr;                // SQLITE_NULL
    default: return decode_utf8_replace(st.column_text(col));
  }
}

bool is_missing_table(const sqlite::SqliteError& e) {
  return std::string_view(e.what()).find("no such table") != std::string_view::npos;
}

}  // namespace

std::pair<Json, Json> graph_edges() {
  std::filesystem::path db_path = config::registry_path();
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) return {Json::array(), Json::array()};
  // Read-only by plain path: the file is never created or written here, and a
  // data directory whose name holds URI characters still works.
  // An index run or a removal may be writing the file right now.
  sqlite::Connection db = sqlite::open_shared(db_path, sqlite::OpenMode::ReadOnly);
  Json nodes = Json::array();
  Json edges = Json::array();
  try {
    auto st = db.prepare("SELECT id, repo, name FROM packages");
    while (st.step()) {
      Json n = Json::object();
      n["id"] = stored_value(st, 0);
      n["repo"] = stored_value(st, 1);
      n["name"] = stored_value(st, 2);
      nodes.push_back(std::move(n));
    }
    auto es = db.prepare("SELECT from_package_id, to_package_id FROM edges");
    while (es.step()) {
      Json e = Json::object();
      e["from"] = stored_value(es, 0);
      e["to"] = stored_value(es, 1);
      edges.push_back(std::move(e));
    }
  } catch (const sqlite::SqliteError& e) {
    if (!is_missing_table(e)) throw;
    return {Json::array(), Json::array()};
  }
  return {std::move(nodes), std::move(edges)};
}

Response DashboardApi::graph(const Query&, const Json&) const {
  auto [nodes, edges] = graph_edges();
  Json payload = Json::object();
  payload["nodes"] = std::move(nodes);
  payload["edges"] = std::move(edges);
  return Response{200, std::move(payload)};
}

}  // namespace vorlan::dashboard
