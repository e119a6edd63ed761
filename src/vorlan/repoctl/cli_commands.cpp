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

int cmd_index(const ParsedArgs& args) {
  std::string slug;
  try {
    slug = index_repo(args.path.value_or(""),
                      {.slug = args.slug,
                       .scheme = args.scheme,
                       .semantic_include = args.semantic_include,
                       .language = args.language,
                       .scip = args.scip,
                       .semantic = args.semantic != false});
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

namespace detail {

std::optional<registry::RegisteredRepo> registered_repo_or_report(const std::optional<std::string>& slug_arg) {
  std::string slug;
  try {
    slug = config::repo_slug(slug_arg.value_or(""));
  } catch (const InvalidArgumentError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return std::nullopt;
  }
  std::optional<registry::RegisteredRepo> row;
  {
    registry::Registry reg(config::registry_path());
    row = reg.get(slug);
    reg.close();
  }
  if (!row) std::cerr << "error: no such repo: " << slug << "\n";
  return row;
}

}  // namespace detail

int cmd_reindex(const ParsedArgs& args) {
  std::optional<registry::RegisteredRepo> row = detail::registered_repo_or_report(args.slug);
  if (!row) return 1;
  ParsedArgs rerun;
  rerun.command = "reindex";
  rerun.path = row->path;
  rerun.slug = row->slug;
  rerun.scheme = row->scheme_override;
  rerun.semantic_include = row->semantic_include;
  rerun.language = row->language_override;
  rerun.scip = args.scip;
  rerun.semantic = args.semantic != false;
  return cmd_index(rerun);
}

}  // namespace vorlan::repoctl
