// The time split of one hybrid query: table identity, query embedding, vector
// scan, Zoekt, symbols, fusion.
//
//   VORLAN_DATA_DIR=DATA bench_hybrid_search REPO SLUG MODEL [ROWS [QUERIES]]   (defaults 100000 40)
//
// REPO must have been indexed into DATA first, as a user would:
// `vorlan index REPO --slug SLUG --scip --no-semantic` (the snapshot with its
// SCIP tables and the Zoekt shards), and MODEL be a model folder, e.g. one of
// bge-m3's width written by `write_tiny_model MODEL xlmr cls F32 1024 2 16
// 4096 1026` (a separate program: its SentencePiece trainer and the SCIP
// readers' protobuf do not share a process). The bench replaces the slug's
// vector table: the semantic stage chunks REPO for real, but a stand-in
// encoder gives every
// chunk a random unit vector of the model's width (embedding 100,000 chunks
// with even a tiny model takes too long), and the chunk rows are repeated,
// with fresh vectors, until the table holds ROWS rows; the store's own writer
// writes it. Queries go through semantic_search as the dashboard makes them:
// the Zoekt service started by the server module's manager over DATA/.zoekt,
// the snapshot connection from the server module. The first query (which
// loads the model) is reported alone; the medians and 90th percentiles are
// over QUERIES further queries.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "vorlan/common/fs.hpp"
#include "vorlan/semantic/hybrid.hpp"
#include "vorlan/semantic/stage.hpp"
#include "vorlan/server/server.hpp"
#include "random_unit.hpp"

namespace fs = std::filesystem;

using namespace vorlan;

namespace {

// Random unit vectors of a fixed width, fast.
class RandomEncoder : public embeddings::LoadedModel {
 public:
  explicit RandomEncoder(std::size_t dim) : dim_(dim) {}
  std::vector<semantic::Vector> encode(const std::vector<std::string>& texts) override {
    std::vector<semantic::Vector> out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(unit());
    return out;
  }
  std::vector<std::size_t> token_counts(const std::vector<std::string>& texts) override {
    return std::vector<std::size_t>(texts.size(), 100);
  }
  std::size_t dimension() const override { return dim_; }
  semantic::Vector unit() { return bench::random_unit(rng_, dim_); }

 private:
  std::size_t dim_;
  std::mt19937 rng_{7};
};

const char* QUERIES[] = {
    "find an entity by its primary key",  "open a database connection",        "build a select query with joins",
    "run pending migrations",             "roll back a transaction on error",  "escape a column name",
    "load a lazy relation",               "upsert on conflict",                "parse a connection url",
    "soft delete a row",                  "read settings from a configuration file", "retry a request after a failure",
    "encode objects as json",             "parse command line arguments",      "compute a hash of a string",
    "sort items by a key",                "create a table with an index",      "cache query results",
    "log a slow query",                   "generate a unique id",
};

struct Stats {
  double median = 0, p90 = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: VORLAN_DATA_DIR=DATA bench_hybrid_search REPO SLUG MODEL [ROWS [QUERIES]]\n");
    return 2;
  }
  const fs::path repo = argv[1];
  const std::string slug = argv[2];
  const std::string model_dir = fs::absolute(argv[3]).string();
  const std::size_t rows = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 100000;
  const int queries = argc > 5 ? std::atoi(argv[5]) : 40;
  const nlohmann::json config = nlohmann::json::parse(read_file(fs::path(model_dir) / "config.json"));
  const std::size_t dim = config.at("hidden_size").get<std::size_t>();
  const std::size_t layers = config.at("num_hidden_layers").get<std::size_t>();

  auto encoder = std::make_shared<RandomEncoder>(dim);
  embeddings::EmbeddingModel writer({.model_name = model_dir, .batch_size = 256},
                                    [encoder](const embeddings::LoadRequest&) { return encoder; });
  semantic::SemanticStore store(config::lancedb_dir());
  store.drop(slug);  // an earlier run's padded table would be carried whole
  const semantic::SemanticIndexReport made = semantic::index_semantic(repo, slug, {.model = &writer});
  std::vector<semantic::Row> table;
  for (auto& [path, file_rows] : store.rows_by_path(slug))
    for (semantic::Row& r : file_rows) table.push_back(std::move(r));
  const std::size_t chunks = table.size();
  for (std::size_t i = 0; table.size() < rows; ++i) {
    semantic::Row copy = table[i % chunks];
    copy.vector = encoder->unit();
    table.push_back(std::move(copy));
  }
  table.resize(rows);
  store.overwrite(slug, table);
  table.clear();
  std::printf("repo=%s files=%lld chunks=%zu rows=%zu dim=%zu layers=%zu\n", repo.c_str(),
              static_cast<long long>(made.files), chunks, rows, dim, layers);

  server::Service service({.data_root = config::data_dir()});
  const std::string base_url = service.zoekt().ensure_running();
  storeread::ConnectionHandle snapshot = service.scip_conn_or_none(slug);
  if (!snapshot) {
    std::fprintf(stderr, "no published snapshot for %s in %s\n", slug.c_str(), config::data_dir().c_str());
    return 1;
  }
  embeddings::EmbeddingModel model({.model_name = model_dir});

  std::vector<double> identity, embed, vector, lexical, symbols, fusion, total;
  std::size_t hits = 0;
  Json last;
  for (int q = 0; q <= queries; ++q) {
    semantic::SearchTimes t;
    Json r = snapshot->with([&](sqlite::Connection& db) {
      return semantic::semantic_search(slug, QUERIES[q % std::size(QUERIES)], 10,
                                       {.zoekt_base_url = base_url, .model = &model, .scip_conn = &db, .times = &t});
    });
    const double sum = t.identity + t.embed + t.vector + t.zoekt + t.symbols + t.fusion;
    if (q == 0) {
      std::printf("first query (loads the model): total=%.1fms identity=%.2fms embed=%.1fms vector=%.1fms "
                  "zoekt=%.1fms symbols=%.1fms fusion=%.3fms\n",
                  sum * 1e3, t.identity * 1e3, t.embed * 1e3, t.vector * 1e3, t.zoekt * 1e3, t.symbols * 1e3,
                  t.fusion * 1e3);
      continue;
    }
    hits += r["results"].size();
    last = std::move(r);
    identity.push_back(t.identity * 1e3);
    embed.push_back(t.embed * 1e3);
    vector.push_back(t.vector * 1e3);
    lexical.push_back(t.zoekt * 1e3);
    symbols.push_back(t.symbols * 1e3);
    fusion.push_back(t.fusion * 1e3);
    total.push_back(sum * 1e3);
  }
  auto show = [](const char* name, const std::vector<double>& v) {
    const Stats s = stats(v);
    std::printf("  %-9s median=%8.3fms p90=%8.3fms\n", name, s.median, s.p90);
  };
  std::printf("%d further queries (%.1f results each):\n", queries, double(hits) / queries);
  show("identity", identity);
  show("embed", embed);
  show("vector", vector);
  show("zoekt", lexical);
  show("symbols", symbols);
  show("fusion", fusion);
  show("total", total);
  std::printf("last query %s, its best hits:\n", last["query"].dump().c_str());
  for (std::size_t i = 0; i < std::min<std::size_t>(3, last["results"].size()); ++i) {
    const Json& h = last["results"][i];
    std::printf("  %s:%lld-%lld %s %s\n", h["filePath"].get<std::string>().c_str(), h["startLine"].get<long long>(),
                h["endLine"].get<long long>(), h["symbolName"].dump().c_str(), h["sources"].dump().c_str());
  }
  return 0;
}
