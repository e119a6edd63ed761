// The dependency graph of the graph module's two tables in "registry.db".
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/graph/graph.hpp"

namespace vorlan::dashboard {
namespace {

// A stored value as it is: a number, null or text (always valid UTF-8 for
// the client, whatever is stored).
Json stored(const sqlite::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* t = std::get_if<std::string>(&v)) return decode_utf8_replace(*t);
  return nullptr;
}

}  // namespace

std::pair<Json, Json> graph_edges(const config::Root& root) {
  const graph::GraphValues g = graph::read_graph_values(config::registry_path(root));
  Json nodes = Json::array();
  for (const graph::PackageValues& p : g.packages)
    nodes.push_back(Json{{"id", stored(p.id)}, {"repo", stored(p.repo)}, {"name", stored(p.name)}});
  Json edges = Json::array();
  for (const graph::EdgeValues& e : g.edges) edges.push_back(Json{{"from", stored(e.from)}, {"to", stored(e.to)}});
  return {std::move(nodes), std::move(edges)};
}

Response DashboardApi::graph(const Query&, const Json&) const {
  auto [nodes, edges] = graph_edges(data_root());
  Json payload = Json::object();
  payload["nodes"] = std::move(nodes);
  payload["edges"] = std::move(edges);
  return Response{200, std::move(payload)};
}

}  // namespace vorlan::dashboard
