// The dependency graph of the graph module's two tables in "registry.db".
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/graph/graph.hpp"

namespace vorlan::dashboard {

std::pair<Json, Json> graph_edges() {
  const graph::StoredGraph g = graph::read_graph(config::registry_path());
  Json nodes = Json::array();
  // Texts sent to the client are always valid UTF-8, whatever is stored.
  for (const graph::PackageRow& p : g.packages)
    nodes.push_back(Json{{"id", p.id}, {"repo", decode_utf8_replace(p.repo)}, {"name", decode_utf8_replace(p.name)}});
  Json edges = Json::array();
  for (const graph::EdgeRow& e : g.edges) edges.push_back(Json{{"from", e.from}, {"to", e.to}});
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
