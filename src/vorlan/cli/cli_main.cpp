// The program's entry: guards for retired configuration, parsing, dispatch.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "vorlan/cli/cli.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::cli {
namespace {

struct RemovedOption {
  std::string_view option;
  std::string_view replacement;
};

constexpr RemovedOption REMOVED_OPTIONS[] = {
    {"--search-only", "--no-scip (the syntax baseline is always indexed; SCIP is optional enrichment)"},
    {"--fallback-search-only", "--scip (SCIP failures degrade to exit-0 degraded automatically)"},
    {"--no-fallback-search-only", "--scip (SCIP retries automatically on the next explicit run)"},
};

// The first removed option among the tokens, wherever it stands, or null.
const RemovedOption* find_removed_option(const std::vector<std::string>& argv) {
  for (const std::string& tok : argv) {
    // Without an '=', find gives npos and substr keeps the whole token, so --search-only and
    // --search-only=1 both compare as --search-only.
    std::string_view name = std::string_view(tok).substr(0, tok.find('='));
    for (const RemovedOption& r : REMOVED_OPTIONS)
      if (name == r.option) return &r;
  }
  return nullptr;
}

}  // namespace

int run_main(const std::vector<std::string>& argv) {
  // Checked before parsing, so the user is told the replacement whatever the parser would make of
  // the line.
  if (const RemovedOption* r = find_removed_option(argv)) {
    std::cerr << "error: " << r->option << " was removed \xe2\x80\x94 use " << r->replacement << "\n";
    return 2;
  }
  // Being set is enough, even to an empty value; the run goes on after the note.
  if (std::getenv("VORLAN_FALLBACK_SEARCH_ONLY") != nullptr)
    std::cerr << "note: VORLAN_FALLBACK_SEARCH_ONLY is no longer read \xe2\x80\x94 use --scip/--no-scip "
                 "(persisted per repo) instead\n";
  ParseOutcome parsed = parse_command_line(argv, indexer::scip_languages());
  // No args means there is no command to run: the parser's texts go to their own streams and its
  // status is returned.
  if (!parsed.args) {
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.exit_status;
  }
  // Other exceptions, Interrupted among them, pass through to main, which turns them into exit
  // statuses.
  try {
    return parsed.args->func(*parsed.args);
  } catch (const registry::RegistryFileError& e) {
    // Its text already says which file and what to do.
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vorlan::cli
