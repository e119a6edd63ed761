// The watch subcommand: reindex a repository once each burst of changes has
// been quiet for the debounce period, until Ctrl+C.
#include <time.h>

#include <cerrno>
#include <iostream>

#include "vorlan/common/error.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/cli/cli.hpp"
#include "vorlan/indexer/index_run.hpp"
#include "vorlan/watch/watch.hpp"

namespace vorlan::cli {
namespace {

// Sleeps about half a second; Ctrl+C cuts it short and throws Interrupted.
void sleep_between_polls() {
  timespec left{0, 500'000'000};
  check_interrupt();
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) check_interrupt();
  check_interrupt();
}

}  // namespace

int cmd_watch(const ParsedArgs& args) {
  std::filesystem::path repo;
  std::string slug;
  try {
    repo = indexer::resolve_lenient(args.path.value_or(""));
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  try {
    slug = config::repo_slug(args.slug && !args.slug->empty() ? *args.slug : repo.filename().string());
  } catch (const InvalidArgumentError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }

  auto reindex = [&] {
    std::cout << "[watch] change detected, reindexing " << slug << " ..." << std::endl;
    try {
      indexer::index_repo(repo, {.slug = slug,
                        .scheme = args.scheme,
                        .language = args.language,
                        .scip = args.scip,
                        .semantic = args.semantic != false,
                        .watch = true},
                 [](const std::string& line) { std::cerr << line << "\n"; });
      std::cout << "[watch] " << slug << " reindexed" << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "[watch] reindex failed: " << e.what() << std::endl;
    }
  };
  watch::Debouncer debouncer(args.debounce, reindex);

  // Paths are tested relative to the repository, so that a repository living
  // under a directory named like an ignored one (~/build/app) still counts.
  watch::Observer observer(
      repo,
      [&debouncer](const watch::FileEvent& event) {
        // Lost events may have been anything: count them as a change.
        if (!event.overflow && (event.is_directory || watch::should_ignore_path(event.relative_path))) return;
        debouncer.notify();
      },
      [](std::string_view relative_dir) { return watch::should_ignore_path(relative_dir); });
  try {
    observer.start();
  } catch (const watch::ObserverError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }

  std::cout << "[watch] watching " << repo.string() << " (slug=" << slug << ", debounce=" << float_repr(args.debounce)
            << "s) \xe2\x80\x94 Ctrl+C to stop" << std::endl;
  try {
    for (;;) {
      sleep_between_polls();
      if (std::optional<std::string> why = observer.failure()) {
        observer.stop();
        observer.join();
        std::cerr << "error: " << *why << "\n";
        return 1;
      }
      try {
        debouncer.poll();
      } catch (const std::exception& e) {
        std::cerr << "[watch] unexpected error, still watching: " << e.what() << std::endl;
      }
    }
  } catch (const Interrupted&) {
    observer.stop();
    observer.join();
    return 0;
  }
}

}  // namespace vorlan::cli
