// The tool functions of the MCP server. Arguments arrive as decoded JSON and
// are checked here; an unusable one is an error whose text says what to send.
#include <string>

#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/server/server.hpp"
#include "vorlan/symbols/symbols.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::server {
namespace {

std::string text_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) throw InvalidArgumentError(std::string(name) + " must be a string");
  return it->get<std::string>();
}

std::optional<std::string> optional_text_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw InvalidArgumentError(std::string(name) + " must be a string or null");
  return it->get<std::string>();
}

Json span_json(const syntax::Span& s) {
  return Json{{"startLine", s.start_line}, {"startCharacter", s.start_character}, {"endLine", s.end_line},
              {"endCharacter", s.end_character}};
}

[[noreturn]] void not_built(const std::string& what) {
  throw Error(what + " is not available in this build yet");
}

}  // namespace

const Tool* Server::tool(std::string_view function) const {
  for (const Tool& t : tools_)
    if (t.function == function) return &t;
  return nullptr;
}

void register_tools(Server& server, std::vector<Tool>& tools) {
  auto req = [](std::string name, std::string type) { return ToolParam{std::move(name), std::move(type), std::nullopt}; };
  auto opt = [](std::string name, std::string type, Json def) {
    return ToolParam{std::move(name), std::move(type), std::move(def)};
  };
  tools.push_back({"document_symbols",
                   "List the declarations of one file of an indexed repository, outermost first.\n"
                   "Positions are zero-based lines and byte columns.",
                   {req("repo", "str"), req("path", "str")},
                   [&server](const Json& a) {
                     std::string slug = config::repo_slug(text_arg(a, "repo"));
                     std::string path = text_arg(a, "path");
                     storeread::ConnectionHandle conn = server.scip_conn_or_none(slug);
                     if (!conn) throw Error("repo " + slug + " is not indexed; run: vorlan index <path>");
                     return conn->with([&](sqlite::Connection& db) {
                       if (!synsnap::has_syntax_tables(db))
                         throw Error("the index of " + slug + " has no syntax data; run: vorlan reindex " + slug);
                       Json symbols = Json::array();
                       for (const syntax::SyntaxSymbol& s : synsnap::file_symbols(db, path)) {
                         Json j = Json::object();
                         j["symbol"] = s.symbol;
                         j["name"] = s.name;
                         j["qualifiedName"] = s.qualified_name;
                         j["kind"] = std::string(symbols::to_text(s.kind));
                         j["parent"] = s.parent_symbol ? Json(*s.parent_symbol) : Json(nullptr);
                         j["range"] = span_json(s.declaration);
                         j["selectionRange"] = span_json(s.selection);
                         symbols.push_back(std::move(j));
                       }
                       auto [state, reason] = synsnap::file_coverage(db, path);
                       return Json{{"repo", slug}, {"path", path}, {"provider", "syntax"}, {"coverage", state},
                                   {"symbols", std::move(symbols)}};
                     });
                   }});
  tools.push_back({"go_to_definition", "Find where the symbol at a position of a file is defined.",
                   {req("repo", "str"), req("path", "str"), req("line", "int"), req("character", "int")},
                   [](const Json&) -> Json { not_built("goToDefinition"); }});
  tools.push_back({"find_references", "Find the references to the symbol at a position of a file.",
                   {req("repo", "str"), req("path", "str"), req("line", "int"), req("character", "int")},
                   [](const Json&) -> Json { not_built("findReferences"); }});
  tools.push_back({"call_hierarchy", "List the callers (incoming) or callees (outgoing) of a symbol.",
                   {req("repo", "str"), req("symbol", "str"), opt("direction", "str", "incoming")},
                   [](const Json&) -> Json { not_built("callHierarchy"); }});
  tools.push_back({"type_hierarchy", "List the supertypes and subtypes of a type.",
                   {req("repo", "str"), req("symbol", "str")},
                   [](const Json&) -> Json { not_built("typeHierarchy"); }});
  tools.push_back({"get_index_status",
                   "Report what is published for a repository, how fresh it is and what it can answer.",
                   {req("repo", "str"), opt("repo_path", "Optional[str]", nullptr)},
                   [&server](const Json& a) {
                     return server.get_index_status(text_arg(a, "repo"), optional_text_arg(a, "repo_path"));
                   }});
  tools.push_back({"search_code", "Search the code of indexed repositories by text.",
                   {req("query", "str"), opt("repo", "Optional[str]", nullptr), opt("limit", "int", 50)},
                   [](const Json&) -> Json { not_built("searchCode"); }});
  tools.push_back({"semantic_search_tool", "Search a repository by meaning.",
                   {req("repo", "str"), req("query", "str"), opt("limit", "int", 10)},
                   [](const Json&) -> Json { not_built("semanticSearch"); }});
  tools.push_back({"blast_radius_tool", "List what depends on a symbol or package.",
                   {req("symbol_or_package", "str"), opt("repo", "Optional[str]", nullptr)},
                   [](const Json&) -> Json { not_built("blastRadius"); }});
  tools.push_back({"index_repo_tool",
                   "Start indexing the repository at a path in the background (without the semantic stage).",
                   {req("repo_path", "str"), opt("scip", "Optional[bool]", nullptr)},
                   [&server](const Json& a) {
                     std::optional<bool> scip;
                     if (auto it = a.find("scip"); it != a.end() && !it->is_null()) {
                       if (!it->is_boolean()) throw InvalidArgumentError("scip must be true, false or null");
                       scip = it->get<bool>();
                     }
                     return server.spawn_index(text_arg(a, "repo_path"), /*semantic=*/false, scip);
                   }});
}

}  // namespace vorlan::server
