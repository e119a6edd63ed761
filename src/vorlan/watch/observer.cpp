#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/watch/watch.hpp"

namespace vorlan::watch {
namespace {

// What a change of the tree looks like to a directory's watch. IN_ATTRIB is
// kept because git records the executable bit.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

constexpr const char* MAX_WATCHES_FILE = "/proc/sys/fs/inotify/max_user_watches";
constexpr const char* MAX_INSTANCES_FILE = "/proc/sys/fs/inotify/max_user_instances";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string join_rel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

std::string proc_value(const char* file) {
  try {
    return std::string(strip(read_file(file)));
  } catch (const Error&) {
    return "unknown";
  }
}

}  // namespace

Observer::Observer(std::filesystem::path root, Callback on_event, Prune prune)
    : root_(std::move(root)), on_event_(std::move(on_event)), prune_(std::move(prune)) {}

Observer::~Observer() {
  stop();
  join();
}

void Observer::start() {
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) throw ObserverError(errno_text("cannot watch", root_, errno));
  if (!S_ISDIR(st.st_mode)) throw ObserverError("cannot watch " + root_.string() + ": not a directory");

  inotify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd_.valid()) {
    int err = errno;
    if (err == EMFILE)
      throw ObserverError("cannot watch " + root_.string() +
                          ": too many inotify instances or open files (at most " + proc_value(MAX_INSTANCES_FILE) +
                          " inotify instances per user, set in " + MAX_INSTANCES_FILE + ")");
    throw ObserverError(errno_text("cannot watch", root_, err));
  }
  stop_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop_fd_.valid()) throw ObserverError(errno_text("cannot watch", root_, errno));

  add_tree("", false);

  // The delivery thread inherits this mask: every signal blocked there.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Observer::stop() {
  if (!stop_fd_.valid()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
}

void Observer::join() {
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> Observer::failure() const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  return failure_;
}

void Observer::fail(std::string why) {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (!failure_) failure_ = std::move(why);
}

void Observer::deliver(const FileEvent& event) {
  try {
    on_event_(event);
  } catch (const std::exception&) {
    // The callback's own failure must not end the watching.
  }
}

void Observer::add_tree(const std::string& top, bool report) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::filesystem::path dir = rel.empty() ? root_ : root_ / rel;
    int wd = ::inotify_add_watch(inotify_fd_.get(), dir.c_str(), WATCH_MASK);
    if (wd < 0) {
      int err = errno;
      if (err == ENOSPC)
        throw ObserverError("cannot watch " + root_.string() + ": the inotify watch limit is reached after " +
                            std::to_string(dirs_.size()) + " directories (at most " + proc_value(MAX_WATCHES_FILE) +
                            " watches per user, set in " + MAX_WATCHES_FILE + ")");
      // A directory that went away or turned into something else since it was
      // seen is no longer part of the tree; an unreadable one below the root
      // cannot be watched and is left out.
      if (rel.empty() || (err != ENOENT && err != ENOTDIR && err != EACCES))
        throw ObserverError(errno_text("cannot watch", dir, err));
      continue;
    }
    if (rel.empty()) root_wd_ = wd;
    dirs_[wd] = rel;

    // Closed also when a callback below throws.
    const DirPtr d(::opendir(dir.c_str()));
    if (!d) {
      if (rel.empty()) throw ObserverError(errno_text("cannot read", dir, errno));
      continue;
    }
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      std::string child = join_rel(rel, name);
      if (is_dir) {
        if (!prune_ || !prune_(child)) pending.push_back(std::move(child));
      } else if (report) {
        deliver({.is_directory = false, .relative_path = std::move(child)});
      }
    }
  }
}

void Observer::drop_tree(const std::string& rel) {
  const std::string below = rel + "/";
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (it->second == rel || starts_with(it->second, below)) {
      // Gone already when the directory was deleted; the error is harmless.
      ::inotify_rm_watch(inotify_fd_.get(), it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Observer::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{stop_fd_.get(), POLLIN, 0}, {inotify_fd_.get(), POLLIN, 0}};
  // One read per wake-up, so that a stop request is seen between batches even
  // while events keep coming.
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail(std::string("waiting for file events failed: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    ssize_t n = ::read(inotify_fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fail(std::string("reading file events failed: ") + std::strerror(errno));
      return;
    }
    try {
      handle_batch(buffer, static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
      fail(e.what());
      return;
    }
    if (failure()) return;
  }
}

void Observer::handle_batch(const char* data, std::size_t size) {
  for (std::size_t off = 0; off + sizeof(inotify_event) <= size;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(data + off);
    off += sizeof(inotify_event) + ev->len;

    if (ev->mask & IN_Q_OVERFLOW) {
      // Directories created while events were lost have no watch yet; walking
      // the tree again places them (a directory already watched keeps its
      // descriptor) before the loss is reported.
      add_tree("", false);
      deliver({.is_directory = false, .relative_path = {}, .overflow = true});
      continue;
    }
    auto it = dirs_.find(ev->wd);
    if (it == dirs_.end()) continue;  // a watch already dropped
    if (ev->wd == root_wd_ && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
      fail("the watched directory " + root_.string() +
           ((ev->mask & IN_MOVE_SELF) ? " was moved away" : " was deleted"));
      return;
    }
    if (ev->mask & IN_IGNORED) {
      dirs_.erase(it);
      continue;
    }
    if (ev->len == 0) continue;  // an event of a watched directory itself

    const std::string rel = join_rel(it->second, ev->name);
    if (!(ev->mask & IN_ISDIR)) {
      deliver({.is_directory = false, .relative_path = rel});
      continue;
    }
    // A directory moved away keeps its watch (it follows the inode), under a
    // path we no longer know: drop it with everything below.
    if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) drop_tree(rel);
    deliver({.is_directory = true, .relative_path = rel});
    if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && (!prune_ || !prune_(rel))) add_tree(rel, true);
  }
}

}  // namespace vorlan::watch
