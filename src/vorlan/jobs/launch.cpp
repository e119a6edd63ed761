#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/jobs/jobs.hpp"

namespace vorlan::jobs {
namespace {

// A temporary file that is removed when the write does not reach its rename,
// whatever stops it (an error or an interrupt).
class PendingFile {
 public:
  PendingFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void write_and_close(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(errno_text("cannot write", path_, errno));
      }
      done += static_cast<std::size_t>(n);
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw Error(errno_text("cannot close", path_, errno));
  }

  void rename_to(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      int err = errno;
      throw Error("cannot rename " + path_.string() + " to " + target.string() + ": " +
                  std::system_category().message(err));
    }
    committed_ = true;
  }

 private:
  int fd_;
  fs::path path_;
  bool committed_ = false;
};

}  // namespace

void write_launch_record(std::string_view slug, const fs::path& log_path, const Root& root) {
  fs::path path = config::index_launchfile(slug, root);
  const std::string log_text = log_path.string();
  if (!is_valid_utf8(log_text)) throw InvalidArgumentError("log path is not valid UTF-8: " + decode_utf8_replace(log_text));

  fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("cannot create directory " + dir.string() + ": " + ec.message());

  std::string text = "{\"started_at\": ";
  append_json_string(text, utc_now_iso(), true);
  text += ", \"log\": ";
  append_json_string(text, log_text, true);
  text += "}";

  // <record name>.<random>.tmp beside the record, created exclusively 0600.
  std::string tmpl = (dir / (path.filename().string() + ".XXXXXX.tmp")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) throw Error(errno_text("cannot create temporary file in", dir, errno));
  PendingFile tmp(fd, fs::path(name.data()));
  tmp.write_and_close(text);
  tmp.rename_to(path);
}

std::optional<LaunchRecord> read_launch_record(std::string_view slug, const Root& root) {
  fs::path path = config::index_launchfile(slug, root);
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  Json doc = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;  // also a parse failure (discarded value)
  auto started = doc.find("started_at");
  auto log = doc.find("log");
  if (started == doc.end() || log == doc.end() || !started->is_string()) return std::nullopt;
  std::optional<UtcTime> at = parse_iso_utc(started->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  LaunchRecord rec;
  rec.started_at = *at;
  rec.log = log->is_string() ? log->get<std::string>() : dump_json(*log, kJsonCompactUtf8);
  return rec;
}

std::optional<int> PidChild::poll() {
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int err = errno;
    throw Error("cannot poll child " + std::to_string(pid_) + ": " + std::system_category().message(err));
  }
  if (r == 0) return std::nullopt;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exit_code_ = -WTERMSIG(status);
  else return std::nullopt;
  return exit_code_;
}

std::optional<JobState> job_state(std::string_view slug, const JobQuery& q) {
  LockProbe probe = lock_state(slug, q.root);
  if (probe.held) return JobState{"running", probe.pid, std::nullopt, config::index_log(slug, q.root).string()};

  std::optional<LaunchRecord> rec = read_launch_record(slug, q.root);
  std::string log = rec ? rec->log : config::index_log(slug, q.root).string();
  bool current = rec && (!q.registry_updated_at || rec->started_at > *q.registry_updated_at);

  if (current && q.child) {
    std::optional<int> code = q.child->poll();
    if (!code) return JobState{"starting", q.child->pid(), std::nullopt, log};
    return JobState{"failed-at-startup", q.child->pid(), code, log};
  }
  if (current) {
    UtcTime now = q.now ? *q.now : utc_now();
    if (now - rec->started_at < std::chrono::seconds(STARTUP_GRACE_SECONDS))
      return JobState{"starting", std::nullopt, std::nullopt, log};
    return JobState{"failed-at-startup", std::nullopt, std::nullopt, log};
  }
  if (q.indexed) return std::nullopt;
  if (q.registry_status == "indexing") return JobState{"abandoned", std::nullopt, std::nullopt, log};
  return std::nullopt;
}

}  // namespace vorlan::jobs
