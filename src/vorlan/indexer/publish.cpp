/*
 * Puts a finished database and its metadata file into the index directory and makes them live. New
 * files are created only under names that do not exist yet, synced, and then kept; until then a
 * guard object unlinks them on any exit. Publication goes database, metadata, pointer, so the
 * pointer is flipped only after the contents of both files were synced. Two side tasks are testing
 * a converted database for positions and clearing a directory out of the pointer's place.
 */
#include "vorlan/indexer/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/storeread/layout.hpp"
#include "vorlan/indexer/internal.hpp"

namespace vorlan::indexer {

namespace fs = std::filesystem;

bool index_has_navigation_data(sqlite::Connection& conn) {
  auto count = [&](const char* sql) {
    auto st = conn.prepare(sql);
    return st.step() ? st.column_int(0) : 0;
  };
  // Both counts run before the test, so a missing `mentions` table raises even when `chunks` is
  // empty.
  std::int64_t chunks = count("SELECT COUNT(*) FROM chunks");
  std::int64_t mentions = count("SELECT COUNT(*) FROM mentions");
  return chunks > 0 && mentions > 0;
}

namespace detail {
namespace {

// Unlinks a file this run created unless keep() was called: every way out of
// a failed write (an error, Ctrl+C) takes the file with it.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

}  // namespace

void copy_file_durable(const fs::path& source, const fs::path& target) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) throw Error(errno_text("cannot open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw Error(errno_text("cannot stat", source, errno));
  const mode_t mode = st.st_mode & 07777;
  FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) throw Error(errno_text("cannot create", target, errno));
  // Armed only after O_EXCL has created the file: any earlier, a failed open would unlink a file
  // that belongs to someone else.
  RemoveUnlessKept partial(target);
  static thread_local char buf[1 << 16];
  for (;;) {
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
  if (::fsync(out.get()) != 0) throw Error(errno_text("cannot sync", target, errno));
  // Closed before keep(), so that an error thrown by the close still removes the copy.
  out.close(target);
  partial.keep();
}

void publish_file_durable(const fs::path& source, const fs::path& target) {
  if (::link(source.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // These errors mean that a hard link is impossible here (another file system, no link support,
    // link count used up), so the bytes are copied. Others, such as EEXIST for a taken name, are
    // real failures.
    if (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != EOPNOTSUPP)
      throw Error(errno_text("cannot create", target, err));
    copy_file_durable(source, target);
    return;
  }
  RemoveUnlessKept unsynced(target);
  FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw Error(errno_text("cannot open", target, errno));
  // Both names share one inode, so syncing through the new name flushes the data written under
  // `source`.
  if (::fsync(fd.get()) != 0) throw Error(errno_text("cannot sync", target, errno));
  fd.close(target);
  unsynced.keep();
}

void write_new_file_durable(const fs::path& target, std::string_view bytes) {
  FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) throw Error(errno_text("cannot create", target, errno));
  RemoveUnlessKept partial(target);
  write_all(out.get(), bytes, target);
  if (::fsync(out.get()) != 0) throw Error(errno_text("cannot sync", target, errno));
  out.close(target);
  partial.keep();
}

void publish_snapshot(const fs::path& target_dir, const fs::path& snapshot, std::string_view versioned_name,
                      std::string_view metadata) {
  const fs::path db = target_dir / versioned_name;
  const fs::path meta = target_dir / storeread::metadata_file_name(versioned_name);
  publish_file_durable(snapshot, db);
  // The guard inside publish_file_durable has already let go; this one covers the metadata write
  // and the flip. On a throw the metadata file goes first, then the database.
  RemoveUnlessKept db_unpublished(db);
  write_new_file_durable(meta, metadata);
  RemoveUnlessKept meta_unpublished(meta);
  storeread::flip_pointer(target_dir, versioned_name);
  db_unpublished.keep();
  meta_unpublished.keep();
}

void remove_directory_pointer(const fs::path& target_dir) {
  const fs::path pointer = target_dir / std::string(storeread::POINTER_FILENAME);
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link to a directory is left alone, as is a
  // missing pointer.
  if (!fs::is_directory(fs::symlink_status(pointer, ec))) return;
  fs::remove_all(pointer, ec);
  if (ec) throw Error("cannot remove the directory " + pointer.string() + " in the pointer's place: " + ec.message());
}

}  // namespace detail
}  // namespace vorlan::indexer
