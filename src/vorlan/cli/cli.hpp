// The `vorlan` command line: argument grammar, entry point and the handlers of
// its subcommands. Only this module writes to stdout and stderr.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorlan/config/config.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::cli {

struct ParsedArgs;
using Handler = int (*)(const ParsedArgs&);

// One parsed command line. Fields a subcommand does not declare keep their
// defaults.
struct ParsedArgs {
  std::string command;
  Handler func = nullptr;
  std::optional<std::string> path;
  std::optional<std::string> slug;
  std::optional<std::string> scheme;
  // One element per --semantic-include, in order; none when never given.
  std::optional<std::vector<std::string>> semantic_include;
  std::optional<std::string> language;
  std::optional<bool> scip;      // --scip / --no-scip, the last one wins
  std::optional<bool> semantic;  // --semantic / --no-semantic
  std::optional<int> port;
  bool no_open = false;
  double debounce = 5.0;
};

// What parsing decided: a record to dispatch, or text to print and a status to
// end with (help: stdout and 0; usage error: stderr and 2).
struct ParseOutcome {
  std::optional<ParsedArgs> args;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Parses `argv` (without the program name). `language_choices` are the values
// --language accepts, in the order help and errors list them.
ParseOutcome parse_command_line(const std::vector<std::string>& argv,
                                const std::vector<std::string>& language_choices);

// The whole program: removed-option guard, retired-variable note, parsing and
// dispatch. Returns the process's exit status.
int run_main(const std::vector<std::string>& argv);

// The registry row of the repository a subcommand names: normalises `slug_arg`
// and reads its row. On an unusable slug or an unknown repository it prints
// the one "error: " line and returns none.
std::optional<registry::RegisteredRepo> registered_repo_or_report(const std::optional<std::string>& slug_arg,
                                                                  const config::Root& root = std::nullopt);

// Subcommand handlers.
int cmd_index(const ParsedArgs& args);
int cmd_reindex(const ParsedArgs& args);
int cmd_list(const ParsedArgs& args);
int cmd_status(const ParsedArgs& args);
int cmd_forget(const ParsedArgs& args);
int cmd_dashboard(const ParsedArgs& args);
int cmd_watch(const ParsedArgs& args);

}  // namespace vorlan::cli
