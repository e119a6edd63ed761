/*
 * Puts snapshot files on disk, switches the `current` pointer to one of them, and reads or prunes
 * what the directory holds. The directory itself is the only state these functions share. The
 * snapshot copy and its metadata have to be written and synced before `publish_atomically` names
 * them, and pruning comes last, with the new name as `keep`. `open_previous_snapshot` follows
 * whatever the pointer names at that moment, so it finds the older snapshot only if called before
 * the flip.
 */
#include "vorlan/repoctl/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"

namespace vorlan::repoctl {

namespace fs = std::filesystem;

bool index_has_navigation_data(sqlite::Connection& conn) {
  auto count = [&](const char* sql) {
    auto st = conn.prepare(sql);
    return st.step() ? st.column_int(0) : 0;
  };
  // Both counts run before the test, so a missing `mentions` table raises even when `chunks` is
  // empty. With 500 chunks and 0 mentions the result is false.
  std::int64_t chunks = count("SELECT COUNT(*) FROM chunks");
  std::int64_t mentions = count("SELECT COUNT(*) FROM mentions");
  return chunks > 0 && mentions > 0;
}

namespace detail {
namespace {

// Owns a descriptor; closes it on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes early so that a close error is thrown, which the destructor would drop. The member is
  // cleared first, otherwise the destructor would close the same number again after a failure.
  void close(const fs::path& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw Error(errno_text("cannot close", path, errno));
  }

 private:
  int fd_;
};

// `write` may take fewer bytes than offered: if 40,960 of 65,536 are accepted, the loop goes round
// again with the remaining 24,576.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The sync needs the descriptor open, so it comes first; if it throws, the owner's destructor
// still closes the file.
void sync_and_close(Fd& fd, const fs::path& path) {
  if (::fsync(fd.get()) != 0) throw Error(errno_text("cannot sync", path, errno));
  fd.close(path);
}

}  // namespace

// `retire_superseded_snapshots` finds a snapshot's metadata through this same mapping, so writer
// and remover must agree on it.
std::string metadata_name(std::string_view db_filename) {
  std::string_view stem = db_filename;
  if (ends_with(stem, ".db")) stem.remove_suffix(3);
  return std::string(stem) + ".metadata.json";
}

void copy_file_durable(const fs::path& source, const fs::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw Error(errno_text("cannot open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw Error(errno_text("cannot stat", source, errno));
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  const mode_t mode = st.st_mode & 07777;
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) throw Error(errno_text("cannot create", target, errno));
  static thread_local char buf[1 << 16];
  for (;;) {
    // Polled once per chunk of at most 65,536 bytes, and again after an interrupted read, since
    // `continue` returns here. Leaving midway keeps the partial target on disk, and O_EXCL then
    // refuses that name.
    check_interrupt();
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errno_text("cannot read", source, errno));
    }
    if (n == 0) break;
    write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), target);
  }
  // The umask may have narrowed the creation mode; the copy keeps the source's bits.
  if (::fchmod(out.get(), mode) != 0) throw Error(errno_text("cannot set the mode of", target, errno));
  sync_and_close(out, target);
}

void write_new_file_durable(const fs::path& target, std::string_view bytes) {
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) throw Error(errno_text("cannot create", target, errno));
  write_all(out.get(), bytes, target);
  sync_and_close(out, target);
}

void publish_atomically(const fs::path& target_dir, std::string_view versioned_name) {
  const fs::path pointer = target_dir / "current";
  // Being in the same directory keeps the rename within one filesystem, which it needs to be
  // atomic. The process id separates concurrent processes, and O_TRUNC lets a leftover with the
  // same id be reused.
  const fs::path tmp = target_dir / (".current.tmp-" + std::to_string(::getpid()));
  // O_NOFOLLOW: a symlink planted under the temporary name must not redirect the write.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw Error(errno_text("cannot create", tmp, errno));
  write_all(fd.get(), versioned_name, tmp);
  // Synced before the rename, so that a crash cannot leave `current` naming a file whose content
  // never reached the disk.
  sync_and_close(fd, tmp);
  if (::rename(tmp.c_str(), pointer.c_str()) != 0)
    throw Error("cannot rename " + tmp.string() + " to " + pointer.string() + ": " +
                std::error_code(errno, std::generic_category()).message());
}

// `keep` is compared with bare file names; a full path would match none, and every snapshot would
// be removed.
std::vector<fs::path> retire_superseded_snapshots(std::string_view slug, const config::Root& root,
                                                  std::string_view keep) {
  std::vector<fs::path> removed;
  const fs::path dir = config::index_dir(slug, root);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return removed;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Nine is the length of "index-" plus ".db". The suffix test passes over metadata files, which
    // end in ".json" and are removed along with their database.
    if (name.size() >= 9 && starts_with(name, "index-") && ends_with(name, ".db")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  auto unlink_if_present = [](const fs::path& p) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw Error(errno_text("cannot remove", p, errno));
  };
  for (const std::string& name : names) {
    if (name == keep) continue;
    unlink_if_present(dir / name);
    unlink_if_present(dir / metadata_name(name));
    removed.push_back(dir / name);
  }
  return removed;
}

std::optional<sqlite::Connection> open_previous_snapshot(std::string_view slug, const config::Root& root) {
  const fs::path dir = config::index_dir(slug, root);
  const fs::path pointer = dir / "current";
  std::error_code ec;
  if (!fs::is_regular_file(pointer, ec)) return std::nullopt;
  std::string content;
  // The pointer can vanish or become unreadable after the check above; that counts as nothing
  // published. The UTF-8 check stays outside the `try`, so its error reaches the caller.
  try {
    content = read_file(pointer);
  } catch (const Error&) {
    return std::nullopt;
  }
  require_utf8(content);
  std::string name(strip(content));
  // Only a plain file name of this directory counts: a pointer must never lead
  // a run to read (or SQLite to create) a file anywhere else.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  const fs::path db = dir / name;
  if (!fs::is_regular_file(db, ec)) return std::nullopt;
  return sqlite::Connection(db, sqlite::OpenMode::ReadOnly);
}

}  // namespace detail
}  // namespace vorlan::repoctl
