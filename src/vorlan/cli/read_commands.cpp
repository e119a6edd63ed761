// The list, status and forget subcommands. List and status only
// read: the registry, and the facts row of the live published snapshot.
#include <cstddef>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/cli/cli.hpp"
#include "vorlan/indexer/forget.hpp"
#include "vorlan/storeread/storeread.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::cli {
namespace {

using registry::RegisteredRepo;

constexpr std::string_view MARK_OK = "\xe2\x9c\x93";        // U+2713
constexpr std::string_view MARK_DEGRADED = "\xe2\x97\x90";  // U+25D0
constexpr std::string_view MARK_FAILED = "\xe2\x9c\x97";    // U+2717
// Written by older releases for a run without SCIP data; shown like degraded.
constexpr std::string_view LEGACY_SEARCH_ONLY_STATUS = "search-only";
// How much of a stored failure output status shows.
constexpr std::size_t STDERR_TAIL_LINES = 20;

bool empty(const std::optional<std::string>& v) { return !v || v->empty(); }

std::string_view or_dash(const std::optional<std::string>& v) { return empty(v) ? std::string_view("-") : *v; }

std::string_view mark_for(const registry::RegisteredRepo& row) {
  if (row.status == registry::Status::FAILED) return MARK_FAILED;
  if (row.status == registry::Status::DEGRADED || row.status == LEGACY_SEARCH_ONLY_STATUS) return MARK_DEGRADED;
  return MARK_OK;
}

// The syntax-extraction counts of the slug's live snapshot, or none when
// nothing usable is published or the snapshot predates the facts table. Every
// failure but Ctrl+C reads as none: the line is a courtesy, never a reason for
// status to fail.
std::optional<synsnap::CoverageCounts> live_syntax_counts(const std::string& slug, const config::Root& root) {
  try {
    auto cache = storeread::new_connection_cache(root);
    storeread::ConnectionHandle conn = storeread::get_connection(*cache, slug).connection;
    std::optional<synsnap::CoverageCounts> counts =
        conn->with([](sqlite::Connection& c) { return synsnap::read_snapshot_facts(c).syntax_counts; });
    cache->close_all();
    return counts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void print_syntax_counts(const std::string& slug, const config::Root& root) {
  std::optional<synsnap::CoverageCounts> c = live_syntax_counts(slug, root);
  if (!c) return;
  std::cout << "syntax: parsed=" << c->parsed << " partial=" << c->partial << " failed=" << c->failed
            << " skipped=" << c->skipped << " unsupported=" << c->unsupported << "\n";
}

void print_status_block(const RegisteredRepo& row, const config::Root& root) {
  const std::string_view scip_state = row.scip_state ? row.scip_state->text() : std::string_view();
  std::cout << "slug: " << row.slug << "\n"
            << "path: " << row.path << "\n"
            << "language: " << row.language << "\n"
            << "status: " << row.status << "\n"
            << "commit: " << or_dash(row.commit_sha) << "\n"
            << "last_indexed: " << row.last_indexed << "\n"
            << "scipEnabled: " << (row.scip_enabled ? "true" : "false") << "\n"
            << "scipState: " << (scip_state.empty() ? std::string_view("unknown") : scip_state) << "\n";
  if (!empty(row.scip_failure_reason)) std::cout << "scipFailure: " << *row.scip_failure_reason << "\n";
  std::cout << std::flush;
  print_syntax_counts(row.slug, root);
  std::cout << "semantic: " << or_dash(row.semantic_indexed_at) << "\n";

  std::optional<std::string> recovery = registry::recovery_for(row);
  if (!empty(row.status_origin) || !empty(row.status_reason) || recovery) {
    std::cout << "origin: " << registry::origin_of(row) << "\n";
    std::cout << "cause: " << (empty(row.status_reason) ? row.status.text() : *row.status_reason) << "\n";
    if (recovery) std::cout << "recovery: " << *recovery << "\n";
  }

  if (!empty(row.status_stderr)) {
    std::vector<std::string_view> lines = splitlines(*row.status_stderr);
    std::size_t first = lines.size() > STDERR_TAIL_LINES ? lines.size() - STDERR_TAIL_LINES : 0;
    std::cout << "\n";
    for (std::size_t i = first; i < lines.size(); ++i) std::cout << lines[i] << "\n";
    std::cout << "full log: persisted in the registry (status_stderr column)\n";
  }
  std::cout << std::flush;
}

void print_list(const config::Root& root) {
  std::vector<RegisteredRepo> rows;
  {
    registry::Registry reg(config::registry_path(root));
    rows = reg.list();
    reg.close();
  }
  for (const RegisteredRepo& row : rows) {
    std::cout << row.slug << '\t' << mark_for(row) << ' ' << row.status << '\t' << row.language << '\t'
              << or_dash(row.commit_sha) << '\t' << row.path;
    if (row.status == registry::Status::FAILED || row.status == registry::Status::DEGRADED)
      std::cout << '\t' << (empty(row.status_reason) ? row.status.text() : *row.status_reason);
    std::cout << '\n';
  }
  std::cout << std::flush;
}

}  // namespace

// The command line reads the data directory from the environment.
int cmd_list(const ParsedArgs&) {
  print_list(std::nullopt);
  return 0;
}

int cmd_status(const ParsedArgs& args) {
  std::optional<RegisteredRepo> row = registered_repo_or_report(args.slug);
  if (!row) return 1;
  print_status_block(*row, std::nullopt);
  return 0;
}

int cmd_forget(const ParsedArgs& args) {
  indexer::ForgetResult result;
  try {
    result = indexer::forget_repo(args.slug.value_or(""));
  } catch (const Error& e) {
    // A step that failed (a file that cannot be deleted): its path and cause.
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  if (!result.ok) {
    std::cerr << "error: " << result.message << "\n";
    return 1;
  }
  std::cout << result.message << std::endl;
  if (!result.warning.empty()) std::cerr << "warning: " << result.warning << std::endl;
  return 0;
}

}  // namespace vorlan::cli
