// The index and reindex subcommands.
#include <iostream>

#include "vorlan/common/error.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/common/fs.hpp"  // jobs.hpp uses vorlan::fs
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/repoctl/cli.hpp"
#include "vorlan/repoctl/index_run.hpp"
#include "vorlan/repoctl/toolchain.hpp"

namespace vorlan::repoctl {
namespace {

// Runs the index run with its notes and warnings on stderr, and reports its
// outcome: "indexed <slug>" on stdout, or the one "error: " line.
int run_and_report(const std::string& path, const IndexOptions& options) {
  std::string slug;
  try {
    slug = index_repo(path, options, [](const std::string& line) { std::cerr << line << "\n"; });
  } catch (const jobs::BuildLockHeld& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  } catch (const IndexingError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  } catch (const NotAGitRepositoryError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  } catch (const UnsupportedLanguageError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  } catch (const InvalidArgumentError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  std::cout << "indexed " << slug << std::endl;
  return 0;
}

}  // namespace

int cmd_index(const ParsedArgs& args) {
  return run_and_report(args.path.value_or(""), {.slug = args.slug,
                                                  .scheme = args.scheme,
                                                  .semantic_include = args.semantic_include,
                                                  .language = args.language,
                                                  .scip = args.scip,
                                                  .semantic = args.semantic != false});
}

namespace detail {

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

}  // namespace detail

int cmd_reindex(const ParsedArgs& args) {
  std::optional<registry::RegisteredRepo> row = detail::registered_repo_or_report(args.slug);
  if (!row) return 1;
  // The persisted choices are the run's defaults: only what this command
  // line says is passed on.
  return run_and_report(row->path, {.slug = row->slug, .scip = args.scip, .semantic = args.semantic != false});
}

}  // namespace vorlan::repoctl
