// Small file-system helpers over POSIX calls. Failures throw vorlan::Error
// whose text names the path and the system's reason.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

namespace fs = std::filesystem;

// The whole content of a regular file.
std::string read_file(const fs::path& path);
// As read_file, but a path that does not exist (ENOENT on open) gives nullopt
// instead of an error; every other failure still throws.
std::optional<std::string> read_file_if_exists(const fs::path& path);
// Creates or truncates `path` with `bytes`; with `durable`, fsyncs it before closing.
void write_file(const fs::path& path, std::string_view bytes, bool durable = false);
// fsyncs a directory so that a rename or creation inside it survives a power loss.
void fsync_dir(const fs::path& dir);
// "<what> <path>: <strerror(errno)>"
std::string errno_text(std::string_view what, const fs::path& path, int err);

// A directory made with mkdtemp (mode 0700) under `parent` (default: the system's
// temporary area, $TMPDIR or /tmp), removed with its content when destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix, const fs::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The system's temporary area: $TMPDIR when set and non-empty, else /tmp.
fs::path temp_area();

}  // namespace vorlan
