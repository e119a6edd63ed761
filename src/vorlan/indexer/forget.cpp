#include "vorlan/indexer/forget.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/graph/graph.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/storeread/layout.hpp"
#include "vorlan/indexer/internal.hpp"

namespace vorlan::indexer {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes `path` with everything below it; false when there was nothing.
bool remove_tree(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t removed = fs::remove_all(path, ec);
  if (ec) throw Error("cannot remove " + path.string() + ": " + ec.message());
  return removed > 0;
}

// Removes the directory `dir` when nothing is left in it.
void remove_dir_if_empty(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir, ec);
  if (ec && ec != std::errc::directory_not_empty && ec != std::errc::no_such_file_or_directory)
    throw Error("cannot remove " + dir.string() + ": " + ec.message());
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

// What the row says while a removal is under way, and after one that was
// killed: the list, the status and the dashboard show it until a removal
// finishes.
std::string unfinished_text(const std::string& slug) {
  return "the removal of " + slug + " did not finish; run `vorlan forget " + slug + "` again to finish it";
}

}  // namespace

ForgetResult forget_repo(std::string_view slug_text, const config::Root& root) {
  std::string slug;
  try {
    slug = config::repo_slug(slug_text);
  } catch (const InvalidArgumentError& e) {
    return {false, e.what()};
  }
  // From here on `slug` is one safe path component, so every path below stays
  // inside the data directory.

  const fs::path registry_db = config::registry_path(root);
  // An unknown slug is refused before the lock, which would leave a lock file
  // named after it behind; under the lock the row is read again.
  if (!registry::Registry(registry_db).get(slug)) return {false, "no such repo: " + slug};

  std::optional<jobs::BuildLock> lock;
  try {
    lock.emplace(slug, root);
  } catch (const jobs::BuildLockHeld& e) {
    return {false, e.what()};
  }

  // The row goes last, and until then it is marked: a removal that fails or
  // is killed half-way leaves the repository listed as such, and running
  // forget again finishes it.
  std::optional<registry::RegisteredRepo> row;
  {
    registry::Registry reg(registry_db);
    row = reg.get(slug);
    if (!row) return {false, "no such repo: " + slug};
    reg.record_failure(slug, row->path, row->language, registry::ORIGIN_REMOVAL, unfinished_text(slug), "");
    reg.close();
  }
  const bool resuming = row->status_origin == registry::ORIGIN_REMOVAL;

  // A work tree that is damaged, gone or without git must not keep the rest.
  std::string warning;
  if (std::optional<std::string> kept = detail::unpin_zoekt_repo_name(row->path))
    warning = "the work tree's zoekt.name setting could not be removed: " + *kept;

  // Every part is attempted, so that a second removal has as little left to
  // do as possible; what one could not remove is reported together.
  std::vector<std::string> found;     // the parts that were still there
  std::vector<std::string> failures;  // what could not be removed, and why
  auto remove = [&](std::string_view name, const std::function<bool()>& step) {
    try {
      if (step()) found.emplace_back(name);
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
  };
  try {
    graph::GraphStore store(registry_db);
    store.forget_repo(slug);
    store.close();
  } catch (const std::exception& e) {
    failures.emplace_back(e.what());
  }
  remove("the published index", [&] {
    const fs::path index_dir = config::index_dir(slug, root);
    const bool there = present(index_dir);
    storeread::remove_index_dir(index_dir);
    remove_dir_if_empty(index_dir.parent_path());
    return there;
  });
  remove("the Zoekt shards", [&] { return !detail::remove_zoekt_shards(slug, root).empty(); });
  remove("the vector table", [&] { return remove_tree(config::lancedb_dir(root) / (slug + ".lance")); });
  remove("the Swift cache", [&] { return remove_tree(config::swift_cache_dir(slug, root)); });
  remove("the source stamps", [&] { return remove_tree(config::source_stamps_path(slug, root)); });
  remove("the index log", [&] {
    const bool there = present(config::index_launchfile(slug, root)) || present(config::index_log(slug, root));
    jobs::clear_job_files(slug, root);
    return there;
  });

  if (!failures.empty()) {
    const std::string text = "forgetting " + slug + " did not finish: " + joined(failures, "; ") +
                             ". It stays registered until " + (failures.size() == 1 ? "that is" : "these are") +
                             " gone: run `vorlan forget " + slug + "` again to finish.";
    try {
      registry::Registry reg(registry_db);
      reg.record_failure(slug, row->path, row->language, registry::ORIGIN_REMOVAL, text, text);
      reg.close();
    } catch (const std::exception&) {
      // The row keeps the first mark, which says as much; the text goes to the caller.
    }
    throw Error(text);
  }

  {
    registry::Registry reg(registry_db);
    reg.forget(slug);
    reg.close();
  }
  if (!resuming) return {true, "forgot " + slug, warning};
  return {true,
          "forgot " + slug + " (an earlier removal had left " +
              (found.empty() ? std::string("only its registry row") : joined(found, ", ")) + ")",
          warning};
}

}  // namespace vorlan::indexer
