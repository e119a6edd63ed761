// The tool functions of the MCP server. Arguments arrive as decoded JSON and
// are checked here; an unusable one is an error whose text says what to send.
// Arguments are only ever values: a repo must be registered, a path must stay
// inside its repository, and both reach SQL only as bound parameters.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/graph/graph.hpp"
#include "vorlan/occdecode/occdecode.hpp"
#include "vorlan/query/query.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/search/search.hpp"
#include "vorlan/semantic/hybrid.hpp"
#include "vorlan/server/server.hpp"
#include "vorlan/symbols/symbols.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::server {

namespace fs = std::filesystem;
namespace {

// A missing key, a null and a value of another type all give the same error. An empty string
// passes, so a tool that needs more than that tests it itself, as search_code does for a blank
// query.
std::string text_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) throw ToolArgumentError(std::string(name) + " must be a string");
  return it->get<std::string>();
}

// An absent key and an explicit null both mean "not given"; a value of any other type is refused,
// not ignored. An empty string counts as given, so a blank repo still goes through the
// registration check.
std::optional<std::string> optional_text_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ToolArgumentError(std::string(name) + " must be a string or null");
  return it->get<std::string>();
}

// Both bounds are inclusive, and only an absent key takes the fallback: a null is refused. The
// fallback is returned unchecked, so it must itself lie within min and max. With 1 to 1000, for
// example, 1 and 1000 pass while 0, 1001 and 10.0 throw.
std::int64_t int_arg(const Json& args, const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  // The type test has to come first, since reading a string as a number would raise the JSON
  // library's own error in place of this one. An unsigned value beyond the int64 range turns
  // negative when read and so fails the min test, because callers here pass 0 or 1 as min.
  if (!it->is_number_integer() || it->get<std::int64_t>() < min || it->get<std::int64_t>() > max)
    throw ToolArgumentError(std::string(name) + " must be an integer from " + std::to_string(min) + " to " +
                               std::to_string(max));
  return it->get<std::int64_t>();
}

// A repository-relative path that cannot lead outside the repository.
std::string path_arg(const Json& args) {
  std::string path = text_arg(args, "path");
  if (!is_contained_relative_path(path)) throw ToolArgumentError("invalid path " + quote_repr(path));
  return path;
}

// The slug is what lookups and answers use; the path serves only to spell out the index command in
// error texts.
struct Repo {
  std::string slug;
  std::string path;
};

// The registered repository a tool's `repo` argument names.
Repo registered(const Service& service, const std::string& repo) {
  // From here on the slug stands for the caller's text: it is looked up, quoted in the error and
  // returned in answers.
  std::string slug = config::repo_slug(repo);
  std::optional<registry::RegisteredRepo> row;
  const fs::path db = config::registry_path(service.context().data_root);
  std::error_code ec;
  // With no registry file yet, row stays empty and the caller gets the same answer as for an
  // unknown slug. The error_code overload makes a failed check of the file end that way too, where
  // the other overload would throw.
  if (fs::exists(db, ec)) row = registry::Registry(db).get(slug);
  if (!row) throw InvalidArgumentError("repo " + quote_repr(slug) + " is not registered; index it first: vorlan index <path>");
  return Repo{slug, row->path};
}

// How to get the SCIP data the snapshot lacks, judged by its last SCIP state.
std::string remedy(sqlite::Connection& db, const Repo& repo) {
  std::optional<registry::ScipState> state;  // none too for a snapshot's "legacy"
  // This runs while another error is being reported, so failing to read the facts must not replace
  // that error. The state then stays empty, equals none of the values below, and the general
  // advice at the end is given.
  try {
    state = registry::scip_state_from_text(synsnap::read_snapshot_facts(db).scip_state);
  } catch (const Error&) {
  }
  std::string again = "vorlan index " + repo.path + " --scip";
  using registry::ScipState;
  // The one answer without a command to run, as another run with --scip would find no indexer
  // either. Each text begins with a semicolon because it is appended to a message that has no
  // closing stop.
  if (state == ScipState::UNSUPPORTED)
    return "; no SCIP indexer covers the languages of " + repo.slug +
           ", so its index holds declarations (documentSymbols) and text (searchCode) only";
  if (state == ScipState::DISABLED) return "; SCIP is turned off for " + repo.slug + ": run " + again;
  if (state == ScipState::FAILED || state == ScipState::UNAVAILABLE)
    return "; SCIP enrichment was " + std::string(registry::to_text(*state)) + " at the last run of " + repo.slug +
           " (vorlan status " + repo.slug + " says why and what to install): fix it and run " + again;
  return "; run " + again;
}

// Runs fn on the live snapshot of `repo`; a MissingDataError gets its remedy.
template <class F>
Json on_snapshot(Service& service, const Repo& repo, F&& fn) {
  // The handle is a local, so it is held until fn has returned. The connection is lent to fn for
  // the call only: fn has to copy what it needs into the Json it returns and keep no reference to
  // db.
  storeread::ConnectionHandle conn = service.scip_conn_or_none(repo.slug);
  if (!conn)
    throw Error("nothing is published for " + repo.slug + " yet; run: vorlan index " + repo.path);
  return conn->with([&](sqlite::Connection& db) -> Json {
    // The catch sits inside the callback because remedy reads the snapshot through the same
    // connection. The error is thrown again as the same type, so code that tells errors apart by
    // type still sees a MissingDataError, now with a longer text.
    try {
      return fn(db);
    } catch (const query::MissingDataError& e) {
      throw query::MissingDataError(std::string(e.what()) + remedy(db, repo));
    }
  });
}

Json range_json(const query::Range& r) {
  return Json{{"startLine", r.start_line}, {"startCharacter", r.start_character}, {"endLine", r.end_line},
              {"endCharacter", r.end_character}};
}

// Leaves out the location's definition flag; find_references, which lists definitions and uses
// together, adds it itself.
Json location_json(const query::Location& l) {
  Json j = Json::object();
  j["path"] = l.path;
  j["range"] = range_json(l.range);
  return j;
}

// The scipKind key is present even when there is no value, as null, so the shape stays the same.
// The syntax branch of go_to_definition builds these five keys by hand and has to be changed along
// with this.
Json info_json(const query::SymbolInfo& s) {
  Json j = Json::object();
  j["symbol"] = s.symbol;
  j["name"] = s.name;
  j["qualifiedName"] = s.qualified_name;
  j["kind"] = s.kind;
  j["scipKind"] = s.scip_kind ? Json(*s.scip_kind) : Json(nullptr);
  return j;
}

// A symbol with where it is defined.
Json defined_json(sqlite::Connection& db, const std::string& symbol) {
  // Runs its own describe and occurrence lookups for each symbol it is given, so type_hierarchy
  // pays for them once per supertype and subtype. A symbol without a known definition gets an
  // empty array, not null.
  Json j = info_json(query::describe(db, symbol));
  Json defs = Json::array();
  for (const query::Location& l : query::occurrences_of(db, symbol, "", true)) defs.push_back(location_json(l));
  j["definitions"] = std::move(defs);
  return j;
}

// The symbol at a position, which must have SCIP data.
std::string symbol_at(sqlite::Connection& db, const std::string& path, std::int64_t line, std::int64_t character) {
  std::optional<occdecode::ScipOccurrence> o = query::occurrence_at(db, path, line, character);
  if (!o)
    throw query::NotFoundError("no symbol at " + path + ":" + std::to_string(line) + ":" + std::to_string(character) +
                             " (zero-based line and character)");
  return o->symbol;
}

Json document_symbols(Service& service, const Json& a) {
  // Arguments are checked before on_snapshot, here and in the other tools, so a bad one fails
  // without a snapshot being opened.
  Repo repo = registered(service, text_arg(a, "repo"));
  std::string path = path_arg(a);
  return on_snapshot(service, repo, [&](sqlite::Connection& db) {
    query::Outline outline = query::document_outline(db, path);
    Json symbols = Json::array();
    for (const query::OutlineEntry& e : outline.entries) {
      Json j = info_json(e.info);
      // An entry without a parent has null here. The list itself is flat, and the nesting can be
      // rebuilt from this field.
      j["parent"] = e.parent ? Json(*e.parent) : Json(nullptr);
      j["range"] = range_json(e.range);
      j["selectionRange"] = range_json(e.selection);
      symbols.push_back(std::move(j));
    }
    return Json{{"repo", repo.slug}, {"path", path}, {"provider", outline.provider}, {"coverage", outline.coverage},
                {"symbols", std::move(symbols)}};
  });
}

Json go_to_definition(Service& service, const Json& a) {
  Repo repo = registered(service, text_arg(a, "repo"));
  std::string path = path_arg(a);
  // An absent line or character reads as 0. The upper bound matches the int32 fields in which
  // ranges are returned.
  std::int64_t line = int_arg(a, "line", 0, 0, INT32_MAX), character = int_arg(a, "character", 0, 0, INT32_MAX);
  return on_snapshot(service, repo, [&](sqlite::Connection& db) {
    Json out = Json{{"repo", repo.slug}, {"path", path}, {"line", line}, {"character", character}};
    // The baseline is consulted only for a file without a SCIP document. Where SCIP data exists, a
    // position that hits nothing fails in symbol_at and does not fall back to syntax.
    if (!query::has_scip_document(db, path) && synsnap::has_syntax_tables(db)) {
      // The syntax baseline knows declarations: a position on a declared name is its own definition.
      for (const syntax::SyntaxSymbol& s : synsnap::file_symbols(db, path)) {
        const syntax::Span& n = s.selection;
        // Pairs compare the line first and the character only on equal lines, and both ends count.
        // For a name from 4:6 to 4:9, positions 4:6 and 4:9 match and 4:10 does not. The first
        // matching symbol in file order of the lookup wins.
        if (std::make_pair(n.start_line, n.start_character) <= std::make_pair(line, character) &&
            std::make_pair(line, character) <= std::make_pair(n.end_line, n.end_character)) {
          out["provider"] = "syntax";
          out["symbol"] = Json{{"symbol", s.symbol}, {"name", s.name}, {"qualifiedName", s.qualified_name},
                               {"kind", std::string(symbols::to_text(s.kind))}, {"scipKind", nullptr}};
          // The definition is the span of the name, not of the whole declaration, so it is the
          // very range the position was tested against.
          out["definitions"] = Json::array({Json{{"path", path},
                                                 {"range", range_json({static_cast<std::int32_t>(n.start_line),
                                                                       static_cast<std::int32_t>(n.start_character),
                                                                       static_cast<std::int32_t>(n.end_line),
                                                                       static_cast<std::int32_t>(n.end_character)})}}});
          return out;
        }
      }
      // Reached for a position on a use of a name as well as on blank space, since the baseline
      // cannot tell what a use refers to. The type matters: on_snapshot appends the way to get
      // SCIP data to this text.
      throw query::MissingDataError("the index holds no SCIP data for " + path +
                                  ", and the syntax baseline knows no declaration there (it has no references)");
    }
    std::string symbol = symbol_at(db, path, line, character);
    out["provider"] = "scip";
    out["symbol"] = info_json(query::describe(db, symbol));
    Json defs = Json::array();
    // SCIP's local symbols are unique within one document only, so the symbol text alone would not
    // say which file's local is meant; the path goes with it.
    for (const query::Location& l : query::occurrences_of(db, symbol, path, true)) defs.push_back(location_json(l));
    // No definition is an answer, not an error: the array stays empty and a note explains it. A
    // symbol that names package foo 1.2 of manager pip yields "defined outside the indexed sources
    // (package pip foo 1.2)"; one that names no package yields the text without the brackets.
    if (defs.empty()) {
      std::optional<occdecode::SymbolPackage> pkg = occdecode::parse_symbol_package(symbol);
      out["note"] = "defined outside the indexed sources" +
                    (pkg ? " (package " + pkg->manager + " " + pkg->name + " " + pkg->version + ")" : std::string());
    }
    out["definitions"] = std::move(defs);
    return out;
  });
}

Json find_references(Service& service, const Json& a) {
  Repo repo = registered(service, text_arg(a, "repo"));
  std::string path = path_arg(a);
  std::int64_t line = int_arg(a, "line", 0, 0, INT32_MAX), character = int_arg(a, "character", 0, 0, INT32_MAX);
  return on_snapshot(service, repo, [&](sqlite::Connection& db) {
    // Unlike go_to_definition this has no syntax fallback, because the baseline holds no
    // references to list.
    std::string symbol = symbol_at(db, path, line, character);
    Json refs = Json::array();
    for (const query::Location& l : query::occurrences_of(db, symbol, path, false)) {
      Json j = location_json(l);
      // Definitions are listed among the references and told apart by this flag, so they count in
      // the total: one definition and three uses give 4.
      j["definition"] = l.definition;
      refs.push_back(std::move(j));
    }
    // Taken before refs is moved into the result below; counting afterwards would read a
    // moved-from value.
    std::size_t total = refs.size();
    return Json{{"repo", repo.slug}, {"symbol", info_json(query::describe(db, symbol))},
                {"references", std::move(refs)}, {"total", total}};
  });
}

Json call_hierarchy(Service& service, const Json& a) {
  Repo repo = registered(service, text_arg(a, "repo"));
  std::string text = text_arg(a, "symbol");
  // Only an absent direction means incoming. An explicit null reaches text_arg and is refused.
  std::string direction = a.contains("direction") ? text_arg(a, "direction") : "incoming";
  if (direction != "incoming" && direction != "outgoing")
    throw ToolArgumentError("direction must be 'incoming' or 'outgoing'");
  return on_snapshot(service, repo, [&](sqlite::Connection& db) {
    std::string symbol = query::resolve_symbol(db, text);
    bool in = direction == "incoming";
    Json calls = Json::array();
    for (const query::CallSite& c : in ? query::incoming_calls(db, symbol) : query::outgoing_calls(db, symbol)) {
      Json j = Json::object();
      // The key depends on the direction, and its value is null when the other side is unknown.
      // The entry is kept even then, because its path and ranges still tell where the call is.
      j[in ? "from" : "to"] = c.other ? info_json(*c.other) : Json(nullptr);
      j["path"] = c.path;
      Json ranges = Json::array();
      for (const query::Range& r : c.ranges) ranges.push_back(range_json(r));
      j["fromRanges"] = std::move(ranges);
      calls.push_back(std::move(j));
    }
    return Json{{"repo", repo.slug}, {"symbol", defined_json(db, symbol)}, {"direction", direction},
                {"calls", std::move(calls)}};
  });
}

Json type_hierarchy(Service& service, const Json& a) {
  Repo repo = registered(service, text_arg(a, "repo"));
  std::string text = text_arg(a, "symbol");
  return on_snapshot(service, repo, [&](sqlite::Connection& db) {
    std::string symbol = query::resolve_symbol(db, text);
    // The hierarchy gives bare symbol strings, which defined_json then expands with names and
    // definitions. A type without relations yields two empty arrays.
    query::TypeHierarchy h = query::type_hierarchy(db, symbol);
    Json supers = Json::array(), subs = Json::array();
    for (const std::string& s : h.supertypes) supers.push_back(defined_json(db, s));
    for (const std::string& s : h.subtypes) subs.push_back(defined_json(db, s));
    return Json{{"repo", repo.slug}, {"symbol", defined_json(db, symbol)}, {"supertypes", std::move(supers)},
                {"subtypes", std::move(subs)}};
  });
}

Json search_code(Service& service, const Json& a) {
  std::string query = text_arg(a, "query");
  // Stripping serves the test alone; the query is searched and echoed exactly as it was sent.
  if (strip(query).empty()) throw ToolArgumentError("query must not be blank");
  std::optional<std::string> repo_arg = optional_text_arg(a, "repo");
  std::int64_t limit = int_arg(a, "limit", 50, 1, 1000);
  std::optional<Repo> repo;
  // Without a repo the search covers all that the service has indexed. An unregistered one fails
  // here, before the service is started for nothing.
  if (repo_arg) repo = registered(service, *repo_arg);
  search::ZoektSearchOptions options;
  options.max_files = static_cast<int>(limit);
  options.max_lines = static_cast<int>(limit);
  search::ZoektAnswer answer;
  try {
    // May have to start the service and wait for its first answer, so the first search can take
    // seconds. A service that cannot start raises a different error, which passes the catch below
    // and is not blamed on the query.
    answer = search::search_zoekt(service.zoekt().ensure_running(),
                                  repo ? search::repository_query(repo->slug, query) : query, options);
  } catch (const search::ZoektQueryError& e) {
    // A query the service refuses (it cannot parse it, or it is too long) is
    // the caller's to mend.
    throw ToolArgumentError(e.what());
  }
  // Holds the answer to the limit whatever came back. It must precede lexical_result_json, which
  // compares the number of hits left with the total: 120 matches cut to 50 hits are reported as
  // truncated.
  if (answer.hits.size() > static_cast<std::size_t>(limit)) answer.hits.resize(static_cast<std::size_t>(limit));
  Json out = Json::object();
  out["query"] = query;
  out["repo"] = repo ? Json(repo->slug) : Json(nullptr);
  Json lexical = lexical_result_json(answer);
  // Lays the lexical fields beside query and repo in one flat object. A field added there under
  // either of those names would overwrite the one set above.
  for (auto it = lexical.begin(); it != lexical.end(); ++it) out[it.key()] = std::move(it.value());
  return out;
}

Json semantic_search_tool(Service& service, const Json& a) {
  Repo repo = registered(service, text_arg(a, "repo"));
  std::string query = text_arg(a, "query");
  std::int64_t limit = int_arg(a, "limit", 10, 1, 100);
  // The slug found in the registry goes to the search, not the raw argument. The limit is at most
  // 100, so narrowing it to int loses nothing.
  return semantic::hybrid_result_json(service.hybrid_search(repo.slug, query, static_cast<int>(limit)));
}

// The dependency graph in "registry.db": packages by id, edges reversed.
struct Graph {
  struct Package {
    std::string repo, name, manager;
  };
  std::map<std::int64_t, Package> packages;
  // If package 1 depends on package 2, the stored edge runs from 1 to 2 and is kept here as
  // dependents[2] = {1}, so that a walk can go from a package to those affected by it.
  std::map<std::int64_t, std::vector<std::int64_t>> dependents;  // package -> packages depending on it
};

// Read afresh for each call, so an answer follows the registry as it is now and no state is shared
// between calls.
Graph read_graph(const Service& service) {
  Graph g;
  const graph::StoredGraph stored = graph::read_graph(config::registry_path(service.context().data_root));
  for (const graph::PackageRow& p : stored.packages) g.packages[p.id] = {p.repo, p.name, p.manager};
  for (const graph::EdgeRow& e : stored.edges) g.dependents[e.to].push_back(e.from);
  return g;
}

// An empty repo means that no repository is recorded as the owner; it is shown as null.
Json package_json(const Graph::Package& p) {
  return Json{{"name", p.name}, {"manager", p.manager}, {"repo", p.repo.empty() ? Json(nullptr) : Json(p.repo)}};
}

// Every package that depends on one of `roots`, directly (depth 1) or not,
// and the repositories that own them.
void add_dependents(const Graph& g, const std::vector<std::int64_t>& roots, Json& out) {
  // Doubles as the visited set. A package is entered when it is queued, not when it is taken out,
  // so cycles end and a package reached along two ways is listed once.
  std::map<std::int64_t, int> depth;
  std::deque<std::int64_t> queue;
  // Roots start at depth 0 and so never appear among their own dependents, even in a cycle. Each
  // root must be a key of g.packages, or at() below throws; both callers pick their ids from that
  // map.
  for (std::int64_t r : roots) depth[r] = 0, queue.push_back(r);
  Json list = Json::array();
  std::set<std::string> repos;
  for (std::int64_t r : roots)
    if (!g.packages.at(r).repo.empty()) repos.insert(g.packages.at(r).repo);
  while (!queue.empty()) {
    std::int64_t at = queue.front();
    queue.pop_front();
    auto it = g.dependents.find(at);
    if (it == g.dependents.end()) continue;
    for (std::int64_t d : it->second) {
      // The second test skips an edge whose package has no row, for which at() would throw. Since
      // the queue is first in, first out, the first visit has the smallest depth: if B and C
      // depend on A and C also on B, C gets depth 1, not 2.
      if (depth.count(d) || !g.packages.count(d)) continue;
      depth[d] = depth[at] + 1;
      queue.push_back(d);
      Json j = package_json(g.packages.at(d));
      j["depth"] = depth[d];
      list.push_back(std::move(j));
      if (!g.packages.at(d).repo.empty()) repos.insert(g.packages.at(d).repo);
    }
  }
  out["dependents"] = std::move(list);
  // The set leaves each repository once and in sorted order. The roots' own repositories are among
  // them, as they were put in before the walk.
  out["repos"] = Json(std::vector<std::string>(repos.begin(), repos.end()));
}

Json blast_radius(Service& service, const Json& a) {
  std::string target = text_arg(a, "symbol_or_package");
  std::optional<std::string> repo_arg = optional_text_arg(a, "repo");
  std::optional<Repo> repo;
  if (repo_arg) repo = registered(service, *repo_arg);
  Graph graph = read_graph(service);
  std::vector<std::int64_t> named;
  // The name is tried as a package first, and a symbol of that name is looked for only when none
  // matches. With a repo given, a package owned by another repository is passed over, while one
  // without a recorded owner still matches.
  for (const auto& [id, p] : graph.packages)
    if (p.name == target && (!repo || p.repo == repo->slug || p.repo.empty())) named.push_back(id);
  if (!named.empty()) {
    Json out = Json{{"target", target}, {"kind", "package"}};
    Json pkgs = Json::array();
    for (std::int64_t id : named) pkgs.push_back(package_json(graph.packages.at(id)));
    out["packages"] = std::move(pkgs);
    add_dependents(graph, named, out);
    return out;
  }
  // Symbols live in the snapshot of one repository, so without a repo there is nowhere to look one
  // up.
  if (!repo)
    throw query::NotFoundError("no package named " + quote_repr(target) +
                             " in the dependency graph; for a symbol, give the repo that defines it");
  return on_snapshot(service, *repo, [&](sqlite::Connection& db) {
    std::string symbol = query::resolve_symbol(db, target);
    Json out = Json{{"target", target}, {"kind", "symbol"}, {"repo", repo->slug}, {"symbol", defined_json(db, symbol)}};
    std::map<std::string, int> files;
    int references = 0;
    // Definitions are skipped, so this counts uses only, whereas the total of find_references
    // includes them. The map puts the files in path order.
    for (const query::Location& l : query::occurrences_of(db, symbol, "", false))
      if (!l.definition) ++files[l.path], ++references;
    Json file_list = Json::array();
    for (const auto& [path, n] : files) file_list.push_back(Json{{"path", path}, {"references", n}});
    out["references"] = references;
    out["files"] = std::move(file_list);
    Json callers = Json::array();
    std::set<std::string> seen;
    // A caller may come up at more than one call site; insert reports whether its symbol is new,
    // so it is listed once. Sites with an unknown caller are left out.
    for (const query::CallSite& c : query::incoming_calls(db, symbol))
      if (c.other && seen.insert(c.other->symbol).second) callers.push_back(info_json(*c.other));
    out["callers"] = std::move(callers);
    std::optional<occdecode::SymbolPackage> pkg = occdecode::parse_symbol_package(symbol);
    std::vector<std::int64_t> roots;
    // Links the symbol to the package graph by name and manager. The version plays no part, so a
    // package counts whatever version the symbol names.
    if (pkg)
      for (const auto& [id, p] : graph.packages)
        if (p.name == pkg->name && p.manager == pkg->manager) roots.push_back(id);
    // Several packages can match; the one with the lowest id is shown, but the dependents below
    // are gathered from all of them.
    out["package"] = roots.empty() ? Json(nullptr) : package_json(graph.packages.at(roots.front()));
    // Called even without roots, so that dependents and repos are present as empty arrays.
    add_dependents(graph, roots, out);
    return out;
  });
}

}  // namespace

Json lexical_result_json(const search::ZoektAnswer& answer) {
  Json hits = Json::array();
  for (const search::ZoektHit& h : answer.hits)
    hits.push_back(Json{{"repo", h.repo}, {"path", h.path}, {"lineNumber", h.line_number}, {"lineText", h.line_text}});
  Json out = Json::object();
  // Counted before the move, for the truncated flag below.
  std::size_t n = hits.size();
  out["hits"] = std::move(hits);
  out["total"] = answer.total_matches;
  out["totalIsLowerBound"] = answer.total_is_lower_bound;
  // Compares the total with the hits actually handed in, so a caller that shortens the list must
  // do so first. With 50 matches and 50 hits it is false, with 51 matches true.
  out["truncated"] = answer.total_matches > static_cast<std::int64_t>(n);
  return out;
}

// The handlers keep a reference to service, so it has to outlive the tools registered here.
void register_tools(Service& service, std::vector<Tool>& tools) {
  auto req = [](std::string name, std::string type) { return ToolParam{std::move(name), std::move(type), std::nullopt}; };
  // A parameter is required when it has no default at all; a JSON null is a default like any
  // other. The defaults given here are repeated as fallbacks inside the tool functions, such as 50
  // in search_code and 10 in semantic_search_tool, and the two have to be changed together.
  auto opt = [](std::string name, std::string type, Json def) {
    return ToolParam{std::move(name), std::move(type), std::move(def)};
  };
  // Fits a plain tool function to the one-argument handler form. The function pointer is copied
  // into the inner lambda, because bind's own parameter is gone once bind returns.
  auto bind = [&service](Json (*fn)(Service&, const Json&)) {
    return [&service, fn](const Json& a) { return fn(service, a); };
  };
  tools.push_back({"document_symbols",
                   "List the declarations of one file of an indexed repository, outermost first.\n"
                   "From SCIP where the file has SCIP data, else from the syntax baseline. Positions are\n"
                   "zero-based lines and characters.",
                   {req("repo", "str"), req("path", "str")},
                   bind(document_symbols)});
  tools.push_back({"go_to_definition",
                   "Find where the symbol at a zero-based line and character of a file is defined.",
                   {req("repo", "str"), req("path", "str"), req("line", "int"), req("character", "int")},
                   bind(go_to_definition)});
  tools.push_back({"find_references",
                   "Find every reference to the symbol at a zero-based line and character of a file.",
                   {req("repo", "str"), req("path", "str"), req("line", "int"), req("character", "int")},
                   bind(find_references)});
  tools.push_back({"call_hierarchy",
                   "List the callers (incoming) or callees (outgoing) of a symbol, named by name or full symbol.",
                   {req("repo", "str"), req("symbol", "str"), opt("direction", "str", "incoming")},
                   bind(call_hierarchy)});
  tools.push_back({"type_hierarchy",
                   "List the supertypes and subtypes of a type, named by name or full symbol.",
                   {req("repo", "str"), req("symbol", "str")},
                   bind(type_hierarchy)});
  tools.push_back({"get_index_status",
                   "Report what is published for a repository, how fresh it is and what it can answer.",
                   {req("repo", "str"), opt("repo_path", "Optional[str]", nullptr)},
                   [&service](const Json& a) {
                     // Does not go through registered(), so the repo text is handed to the report
                     // as it was sent and an unregistered name is not refused here.
                     return index_report_json(service.index_report(text_arg(a, "repo"), optional_text_arg(a, "repo_path")));
                   }});
  tools.push_back({"search_code",
                   "Search the code of indexed repositories by text (Zoekt query syntax), at HEAD.",
                   {req("query", "str"), opt("repo", "Optional[str]", nullptr), opt("limit", "int", 50)},
                   bind(search_code)});
  tools.push_back({"semantic_search_tool",
                   "Search a repository by meaning: nearest source chunks fused with text and symbol hits.",
                   {req("repo", "str"), req("query", "str"), opt("limit", "int", 10)},
                   bind(semantic_search_tool)});
  tools.push_back({"blast_radius_tool",
                   "List what depends on a package, or on a symbol of a repository and the packages using it.",
                   {req("symbol_or_package", "str"), opt("repo", "Optional[str]", nullptr)},
                   bind(blast_radius)});
  tools.push_back({"index_repo_tool",
                   "Start indexing the repository at a path in the background (without the semantic stage).",
                   {req("repo_path", "str"), opt("scip", "Optional[bool]", nullptr)},
                   [&service](const Json& a) {
                     // Three states: true, false and not said. An absent key and a null both leave
                     // it empty, and it is passed on like that, not turned into false.
                     std::optional<bool> scip;
                     if (auto it = a.find("scip"); it != a.end() && !it->is_null()) {
                       if (!it->is_boolean()) throw ToolArgumentError("scip must be true, false or null");
                       scip = it->get<bool>();
                     }
                     return spawn_outcome_json(service.spawn_index(text_arg(a, "repo_path"), /*semantic=*/false, scip));
                   }});
}

}  // namespace vorlan::server
