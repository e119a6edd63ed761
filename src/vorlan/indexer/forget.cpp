#include "vorlan/indexer/forget.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"  // jobs.hpp names vorlan::fs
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

// Removes `path` with everything below it; a missing path is no error.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw Error("cannot remove " + path.string() + ": " + ec.message());
}

// Removes the directory `dir` when nothing is left in it.
void remove_dir_if_empty(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir, ec);
  if (ec && ec != std::errc::directory_not_empty && ec != std::errc::no_such_file_or_directory)
    throw Error("cannot remove " + dir.string() + ": " + ec.message());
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

  // The row goes first: once it is gone the repository is no longer listed and
  // a repeated removal answers "no such repo" whatever later steps leave.
  std::optional<registry::RegisteredRepo> row;
  bool existed = false;
  {
    registry::Registry reg(registry_db);
    row = reg.get(slug);
    existed = reg.forget(slug);
    reg.close();
  }
  if (!existed) return {false, "no such repo: " + slug};

  if (row) {
    try {
      detail::unpin_zoekt_repo_name(row->path);
    } catch (const std::exception&) {
      // A vanished work tree or a machine without git must not keep the rest.
    }
  }

  {
    graph::GraphStore store(registry_db);
    store.forget_repo(slug);
    store.close();
  }

  const fs::path index_dir = config::index_dir(slug, root);
  storeread::remove_index_dir(index_dir);
  remove_dir_if_empty(index_dir.parent_path());

  detail::remove_zoekt_shards(slug, root);
  remove_tree(config::lancedb_dir(root) / (slug + ".lance"));
  remove_tree(config::swift_cache_dir(slug, root));
  remove_tree(config::source_stamps_path(slug, root));
  jobs::clear_job_files(slug, root);

  return {true, "forgot " + slug};
}

}  // namespace vorlan::indexer
