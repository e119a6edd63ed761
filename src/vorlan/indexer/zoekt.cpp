// Support around each Zoekt build: the indexer's argument list, its coverage
// report, the repository-name pin and the slug's shard files.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::indexer {
namespace detail {

namespace {

constexpr std::string_view COUNT_LEAD = "attempting to index ";
constexpr std::string_view COUNT_TAIL = " total files";
// The indexer's line for a file whose blob git cannot read:
// "<time> skipping <path>: git cannot read its blob <id> (missing object)".
constexpr std::string_view UNREADABLE_LEAD = "skipping ";
constexpr std::string_view UNREADABLE_MID = ": git cannot read its blob ";
constexpr std::string_view UNREADABLE_TAIL = " (missing object)";

bool skip_digits(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos > start;
}

// Length of the shard name of `slug` at the start of `name`
// (<slug>_v<digits>.<digits>.zoekt), or 0 when `name` does not start with one.
std::size_t shard_prefix_length(std::string_view slug, std::string_view name) {
  if (!starts_with(name, slug)) return 0;
  std::size_t pos = slug.size();
  if (name.substr(pos, 2) != "_v") return 0;
  pos += 2;
  if (!skip_digits(name, pos)) return 0;
  if (pos >= name.size() || name[pos] != '.') return 0;
  ++pos;
  if (!skip_digits(name, pos)) return 0;
  if (name.substr(pos, 6) != ".zoekt") return 0;
  return pos + 6;
}

// The direct entries of the shard directory accepted by `keep`, in name
// order; empty when the directory is missing or cannot be read.
std::vector<fs::path> shard_entries(const fs::path& dir, bool (*keep)(std::string_view, std::string_view),
                                    std::string_view slug) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (keep(slug, name)) found.push_back(it->path());
  }
  if (ec) return {};
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return found;
}

}  // namespace

std::vector<std::string> zoekt_index_cmd(const fs::path& zoekt_dir, const fs::path& repo_path) {
  return {"zoekt-git-index", "-index", zoekt_dir.string(), "-incremental=false", "-submodules=false",
          repo_path.string()};
}

std::optional<std::uint64_t> parse_indexed_file_count(std::string_view output) {
  for (std::size_t at = output.find(COUNT_LEAD); at != std::string_view::npos;
       at = output.find(COUNT_LEAD, at + 1)) {
    std::size_t pos = at + COUNT_LEAD.size();
    std::size_t digits = pos;
    if (!skip_digits(output, pos)) continue;
    if (output.substr(pos, COUNT_TAIL.size()) != COUNT_TAIL) continue;
    std::uint64_t value = 0;
    for (std::size_t i = digits; i < pos; ++i) {
      std::uint64_t d = static_cast<std::uint64_t>(output[i] - '0');
      value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> coverage_shortfall_warning(std::string_view slug, std::uint64_t expected,
                                                      std::string_view output) {
  std::optional<std::uint64_t> reported = parse_indexed_file_count(output);
  if (!reported || *reported >= expected) return std::nullopt;
  return "warning: " + std::string(slug) + " indexed " + std::to_string(*reported) + " of " +
         std::to_string(expected) +
         " git-tracked files \xE2\x80\x94 searchCode results will be incomplete. Large files (>2MB) and "
         "binaries are skipped by design; a larger gap suggests a problem.";
}

std::vector<std::string> unreadable_blob_warnings(std::string_view slug, std::string_view output) {
  std::vector<std::string> warnings;
  for (std::string_view line : split(output, "\n")) {
    if (!ends_with(line, UNREADABLE_TAIL)) continue;
    const std::size_t lead = line.find(UNREADABLE_LEAD);
    const std::size_t mid = line.rfind(UNREADABLE_MID);
    if (lead == std::string_view::npos || mid == std::string_view::npos || mid < lead + UNREADABLE_LEAD.size() ||
        (lead > 0 && line[lead - 1] != ' '))
      continue;
    const std::size_t start = lead + UNREADABLE_LEAD.size();
    warnings.push_back("warning: " + std::string(slug) + ": search leaves out " +
                       std::string(line.substr(start, mid - start)) +
                       " \xE2\x80\x94 its blob is not in this clone");
  }
  return warnings;
}

}  // namespace detail

bool is_zoekt_shard_name(std::string_view slug, std::string_view name) {
  std::size_t n = detail::shard_prefix_length(slug, name);
  return n > 0 && n == name.size();
}


bool is_zoekt_tmp_shard_name(std::string_view slug, std::string_view name) {
  std::size_t n = detail::shard_prefix_length(slug, name);
  return n > 0 && ends_with(name.substr(n), ".tmp");
}

namespace detail {

std::vector<fs::path> sweep_zoekt_tmp_orphans(std::string_view slug, const config::Root& root) {
  std::vector<fs::path> removed;
  for (const fs::path& p : shard_entries(config::zoekt_dir(root), is_zoekt_tmp_shard_name, slug))
    if (::unlink(p.c_str()) == 0) removed.push_back(p);
  return removed;
}

std::vector<fs::path> remove_zoekt_shards(std::string_view slug, const config::Root& root) {
  std::vector<fs::path> removed;
  for (const fs::path& p : shard_entries(config::zoekt_dir(root), is_zoekt_shard_name, slug)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw Error(errno_text("cannot remove", p, errno));
    removed.push_back(p);
  }
  // Temporary shards of the slug would otherwise outlive the repository.
  std::vector<fs::path> tmp = sweep_zoekt_tmp_orphans(slug, root);
  removed.insert(removed.end(), tmp.begin(), tmp.end());
  std::sort(removed.begin(), removed.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return removed;
}

void pin_zoekt_repo_name(const fs::path& repo_path, std::string_view slug) {
  run({"git", "-C", repo_path.string(), "config", "zoekt.name", std::string(slug)}, repo_path,
      "git config zoekt.name", {}, GIT_LOCATION_ENV_VARS);
}

std::optional<std::string> unpin_zoekt_repo_name(const fs::path& repo_path, std::chrono::milliseconds time_limit) {
  // Git would wait for good on a FIFO in place of HEAD or the configuration.
  try {
    git::check_git_files(repo_path);
  } catch (const git::NotAGitRepositoryError& e) {
    return std::string(e.what());
  }
  ProcessOptions options = git_process_options();
  options.timeout = time_limit;
  // Git holds config.lock while it waits, and removes it only when it is
  // let end.
  options.timeout_grace = std::chrono::seconds(1);
  ProcessResult r;
  try {
    r = process_runner().run({"git", "-C", repo_path.string(), "config", "--unset", "zoekt.name"}, options);
  } catch (const Error&) {
    return std::nullopt;  // git missing or not startable: nothing to remove the key with
  }
  // Any other failure is quiet: the repository may be gone, the key absent.
  if (!r.timed_out) return std::nullopt;
  const auto ms = time_limit.count();
  return "git config --unset zoekt.name in " + repo_path.string() + " did not end within " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

}  // namespace detail
}  // namespace vorlan::indexer
