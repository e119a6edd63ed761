// The index and reindex subcommands, and the index command's offer to install
// the semantic extra.
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "vorlan/common/error.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/cli/cli.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/indexer/index_run.hpp"
#include "vorlan/indexer/semantic_stage.hpp"
#include "vorlan/indexer/toolchain.hpp"

namespace vorlan::cli {
namespace {

void to_stderr(const std::string& line) { std::cerr << line << "\n"; }

// One line from standard input, without its end. End of input, Ctrl+C while
// waiting and bytes that are not UTF-8 give "".
std::string read_answer() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      line.push_back(c);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (!interrupt_requested()) continue;
      reset_interrupt();
      std::cout << std::endl;
      return "";
    }
    break;  // end of input, or a read error: no answer
  }
  return is_valid_utf8(line) ? line : "";
}

// After a successful `index` at a terminal: offers to install the semantic
// extra when it is missing, unless the user declined it for this repository,
// and on success builds the vector table alone.
void offer_semantic(const std::string& path, const std::string& slug) {
  if (!indexer::semantic_extra_missing() || !indexer::at_interactive_tty()) return;
  std::optional<registry::RegisteredRepo> row = registry::Registry(config::registry_path()).get(slug);
  if (row && row->semantic_declined) return;
  std::cout << "Install semantic search support for this repo? [y/N] " << std::flush;
  const std::string answer = ascii_lower(strip(read_answer()));
  if (answer != "y" && answer != "yes") {
    registry::Registry(config::registry_path()).set_semantic_declined(slug, true);
    return;
  }
  if (!indexer::install_semantic_extra()) {
    std::cerr << "warning: semantic extra install failed \xe2\x80\x94 index completed without semantic; tried: "
              << indexer::install_command_text() << "\n";
    return;
  }
  const std::vector<std::string> prefixes = row ? row->semantic_include : std::vector<std::string>{};
  if (indexer::run_semantic_stage(indexer::resolve_lenient(path), slug, std::nullopt, prefixes, to_stderr))
    registry::Registry(config::registry_path()).mark_semantic_indexed(slug);
}

// The failures a run expects, reported as its one "error: " line. Any other
// error is unexpected and goes on to main, which names its type.
bool is_expected_failure(const Error& e) {
  return dynamic_cast<const jobs::BuildLockHeld*>(&e) || dynamic_cast<const indexer::IndexingError*>(&e) ||
         dynamic_cast<const git::NotAGitRepositoryError*>(&e) ||
         dynamic_cast<const indexer::UnsupportedLanguageError*>(&e) || dynamic_cast<const InvalidArgumentError*>(&e);
}

// Runs the index run with its notes and warnings on stderr, and reports its
// outcome: "indexed <slug>" on stdout, or the one "error: " line. With
// `offer`, the semantic offer follows a successful run.
int run_and_report(const std::string& path, const indexer::IndexOptions& options, bool offer = false) {
  std::string slug;
  try {
    slug = indexer::index_repo(path, options, to_stderr);
  } catch (const Error& e) {
    if (!is_expected_failure(e)) throw;
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  std::cout << "indexed " << slug << std::endl;
  if (offer) offer_semantic(path, slug);
  return 0;
}

}  // namespace

int cmd_index(const ParsedArgs& args) {
  return run_and_report(args.path.value_or(""), {.slug = args.slug,
                                                  .scheme = args.scheme,
                                                  .semantic_include = args.semantic_include,
                                                  .language = args.language,
                                                  .scip = args.scip,
                                                  .semantic = args.semantic != false},
                        /*offer=*/true);
}

std::optional<registry::RegisteredRepo> registered_repo_or_report(const std::optional<std::string>& slug_arg,
                                                                  const config::Root& root) {
  std::string slug;
  try {
    slug = config::repo_slug(slug_arg.value_or(""));
  } catch (const InvalidArgumentError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return std::nullopt;
  }
  std::optional<registry::RegisteredRepo> row = registry::Registry(config::registry_path(root)).get(slug);
  if (!row) std::cerr << "error: no such repo: " << slug << "\n";
  return row;
}

int cmd_reindex(const ParsedArgs& args) {
  std::optional<registry::RegisteredRepo> row = registered_repo_or_report(args.slug);
  if (!row) return 1;
  // The persisted choices are the run's defaults: only what this command
  // line says is passed on.
  return run_and_report(row->path, {.slug = row->slug,
                                    .scip = args.scip,
                                    .semantic = args.semantic != false,
                                    .registered = true});
}

}  // namespace vorlan::cli
