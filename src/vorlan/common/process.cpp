#include "vorlan/common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"

extern char** environ;

namespace vorlan {

const std::vector<std::string> GIT_LOCATION_ENV_VARS = {
    "GIT_DIR",         "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR",  "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE"};

ProcessOptions git_process_options(const std::filesystem::path& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  options.unset_env = GIT_LOCATION_ENV_VARS;
  return options;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long an interrupted child may take to end on SIGTERM before it is killed.
constexpr auto INTERRUPT_GRACE = std::chrono::milliseconds(250);
// Upper bound of one wait, so that the interrupt flag is looked at often.
constexpr int POLL_SLICE_MS = 100;

using Fd = FileDescriptor;

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    throw ProcessStartError(std::string("cannot create a pipe: ") + std::strerror(e), e);
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// "NAME=value" entries of the child's environment.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  auto valid_name = [](const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos &&
           name.find('\0') == std::string::npos;
  };
  for (const auto& name : options.unset_env)
    if (!valid_name(name)) throw InvalidArgumentError("invalid environment variable name: " + name);
  for (const auto& [name, value] : options.env) {
    if (!valid_name(name)) throw InvalidArgumentError("invalid environment variable name: " + name);
    if (value.find('\0') != std::string::npos)
      throw InvalidArgumentError("environment value of " + name + " holds a NUL character");
  }
  std::vector<std::string> result;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = options.env.count(name) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    if (!drop) result.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) result.push_back(name + "=" + value);
  return result;
}

std::string env_lookup(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

bool env_has(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env)
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return true;
  return false;
}

// Writes to a pipe whose reader may have gone without letting SIGPIPE end us:
// the signal is blocked for this thread and a pending one is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

void decode_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

void close_all_but(int keep) {
  if (keep > 0) ::close_range(0, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

// What the forked child needs, prepared before the fork: after it only
// async-signal-safe calls are made.
struct ChildSetup {
  const char* program;
  char** argv;
  char** envp;
  const char* cwd;  // null: the caller's
  int in_fd;        // -1: inherit standard input
  int out_fd;
  int err_fd;
  int exec_fd;  // receives errno when the program cannot be run
  pid_t parent;
  bool own_group;  // leads a process group of its own
};

// The child: leader of a new process group when asked (so that the whole tree
// it starts can be ended at once), killed when the thread that forked it ends
// (see LastingThread), with an empty signal mask and default handling of the
// signals a caller commonly ignores or catches, and no descriptor above 2 but
// the exec report.
[[noreturn]] void exec_child(const ChildSetup& c) {
  if (c.own_group) ::setpgid(0, 0);
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != c.parent) ::_exit(127);  // the parent died before the line above
#endif
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  auto move_to = [](int fd, int target) {
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else {
      ::dup2(fd, target);
    }
  };
  if (c.in_fd >= 0) move_to(c.in_fd, 0);
  move_to(c.out_fd, 1);
  move_to(c.err_fd, 2);
  ::close_range(3, static_cast<unsigned>(c.exec_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(c.exec_fd) + 1, ~0U, 0);
  int e = 0;
  if (c.cwd && ::chdir(c.cwd) != 0) {
    e = errno;
  } else {
    ::execve(c.program, c.argv, c.envp);
    e = errno;
  }
  ssize_t ignored = ::write(c.exec_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// The fields of /proc/<pid>/stat from the third on (the first of them is
// index 0), or none where the file cannot be read.
std::optional<std::vector<std::string>> stat_fields(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

std::optional<std::uint64_t> to_u64(const std::string& text) {
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// How a guardian shows in ps. A fork shows as a copy of the process it was
// forked from, so a guardian would pass for a second dashboard (and a
// `kill -9 $(pgrep -f ...)` aimed at the dashboard would take it too): it
// writes "<program> guardian" over its copy of the argument area, which is
// what /proc/<pid>/cmdline reads, cut to that area's size, and takes the same
// text as its command name.
struct GuardianTitle {
  std::string text;
  char* args = nullptr;       // the argument area; null where it is unknown
  std::size_t args_size = 0;  // its bytes, the last argument's NUL included
};

// Worked out once, before the first guardian is forked: the guardian itself
// only stores bytes and makes a system call.
const GuardianTitle& guardian_title() {
  static const GuardianTitle title = [] {
    GuardianTitle t;
    t.text = std::string(program_invocation_short_name) + " guardian";
    // Fields 48 and 49: where exec laid out the arguments. Taken only when
    // they start with this program's own argv[0], i.e. the area is the one
    // its arguments still live in.
    auto fields = stat_fields("/proc/self/stat");
    if (fields && fields->size() >= 49 - 2) {
      auto start = to_u64((*fields)[48 - 3]), end = to_u64((*fields)[49 - 3]);
      if (start && end && *end > *start && reinterpret_cast<char*>(*start) == program_invocation_name) {
        t.args = reinterpret_cast<char*>(*start);
        t.args_size = static_cast<std::size_t>(*end - *start);
      }
    }
    return t;
  }();
  return title;
}

// The guardian: waits for the lifeline to close (this process let go of it,
// or died, even by SIGKILL), then kills `target`: one process, or a whole
// group given as minus its id.
[[noreturn]] void guard(pid_t target, int lifeline, const GuardianTitle& title) {
  if (title.args) {
    std::memset(title.args, 0, title.args_size);
    std::memcpy(title.args, title.text.data(), std::min(title.text.size(), title.args_size - 1));
  }
  ::prctl(PR_SET_NAME, title.text.c_str());
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &ign, nullptr);
  close_all_but(lifeline);
  char c;
  ssize_t r;
  do {
    r = ::read(lifeline, &c, 1);
  } while (r > 0 || (r < 0 && errno == EINTR));
  ::kill(target, SIGKILL);
  ::_exit(0);
}

void reap(pid_t pid, ProcessResult* result) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid && result) decode_status(status, *result);
}

// True once child `pid` has ended; it stays unreaped (its id cannot be
// reused) until the caller reaps it.
bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;
}

// The guardian process of a child: forked around a lifeline pipe whose read
// end it holds and whose write end this process keeps. Without a guardian
// (fork failed) the child is still ended on every way out the owner takes;
// only a death of this process would leave it to the child's parent-death
// signal.
class Guardian {
 public:
  Guardian() = default;
  Guardian(pid_t target, Fd& life_r, Fd& life_w) { start(target, life_r, life_w); }
  ~Guardian() { release(); }
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // Forks the guardian of `target` with the lifeline's read end; this object
  // keeps the write end. None runs before.
  void start(pid_t target, Fd& life_r, Fd& life_w) {
    const GuardianTitle& title = guardian_title();
    life_w_ = std::move(life_w);
    pid_ = ::fork();
    if (pid_ == 0) guard(target, life_r.get(), title);
    life_r.reset();
  }

  // -1 when none was started or it is gone.
  pid_t pid() const { return pid_; }

  // True when no guardian runs: none could be started, or it has died (it
  // is then reaped, and its lifeline closed).
  bool gone() {
    if (pid_ < 0) return true;
    pid_t r;
    do {
      r = ::waitpid(pid_, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    pid_ = -1;
    life_w_.reset();
    return true;
  }

  // Lets the guardian go and reaps it; it kills its target on the way out,
  // so the target must be dead already or meant to die, and unreaped (its id
  // not yet free for reuse).
  void release() {
    life_w_.reset();
    if (pid_ > 0) reap(pid_, nullptr);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  Fd life_w_;
};

// A started child and its process group. finish() runs on every way out of
// run_process (the destructor covers the rest): nothing the child started
// outlives the call, and a guardian process does the same if this process
// dies first.
class Group {
 public:
  Group(pid_t leader, Fd& life_r, Fd& life_w) : leader_(leader), guardian_(-leader, life_r, life_w) {}
  ~Group() {
    if (!finished_) {
      ProcessResult ignored;
      finish(ignored);
    }
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The leader has ended; it stays unreaped (its id cannot be reused) until
  // finish().
  bool leader_ended() { return ended_unreaped(leader_); }

  // Kills the group, lets the guardian go and reaps the leader into `result`.
  void finish(ProcessResult& result) {
    finished_ = true;
    ::kill(-leader_, SIGKILL);
    guardian_.release();
    reap(leader_, &result);
  }

  // Ctrl+C, a termination request or a time-out with a grace: the group gets
  // SIGTERM and `grace` to end, then finish().
  void end_within(std::chrono::milliseconds grace, ProcessResult& result) {
    ::kill(-leader_, SIGTERM);
    auto until = Clock::now() + grace;
    while (Clock::now() < until && !leader_ended()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    finish(result);
  }

 private:
  pid_t leader_;
  Guardian guardian_;
  bool finished_ = false;
};

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& program,
                                                  const std::string& path_value,
                                                  const std::filesystem::path& cwd) {
  if (program.empty()) return std::nullopt;
  auto anchored = [&](const std::filesystem::path& p) {
    return ((p.is_relative() && !cwd.empty()) ? cwd / p : p).string();
  };
  if (program.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(anchored(program).c_str(), &st) == 0) return std::filesystem::path(program);
    return std::nullopt;
  }
  // Like execvp: the first executable candidate wins; a file that exists but
  // may not be run is kept so that its start reports that, not "not found".
  std::optional<std::filesystem::path> not_executable;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    // An empty PATH entry means the working directory.
    std::filesystem::path dir = end > start ? std::filesystem::path(path_value.substr(start, end - start))
                                            : std::filesystem::path(".");
    std::filesystem::path candidate = dir / program;
    std::string where = anchored(candidate);
    struct stat st {};
    if (::stat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(where.c_str(), X_OK) == 0) return candidate;
      if (!not_executable) not_executable = candidate;
    }
    start = end + 1;
  }
  return not_executable;
}

namespace {

// The environment, program path and argument vectors of one child, checked
// before anything is started.
struct SpawnPlan {
  std::vector<std::string> env;
  std::filesystem::path program;
};

// The NULL-terminated pointer array exec wants; it borrows `strings`, which
// must outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// `program` could not be started: errno `e`.
[[noreturn]] void throw_start_error(const std::string& program, int e) {
  std::string text = "cannot start " + program + ": " + std::strerror(e);
  if (e == ENOENT) throw ProgramNotFoundError(text, e);
  throw ProcessStartError(text, e);
}

// /dev/null opened for reading, a child's standard input. Throws
// ProcessStartError when it cannot be opened.
Fd open_dev_null() {
  Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int e = errno;
    throw ProcessStartError(std::string("cannot open /dev/null: ") + std::strerror(e), e);
  }
  return fd;
}

// The texts a forked child execs with, made before the fork and kept alive
// across it, and the ChildSetup that points into them.
class ChildStrings {
 public:
  ChildStrings(const std::vector<std::string>& argv, const SpawnPlan& plan, const ProcessOptions& options)
      : argv_(c_strings(argv)), env_(c_strings(plan.env)), program_(plan.program.string()), cwd_(options.cwd.string()) {}
  ChildStrings(const ChildStrings&) = delete;
  ChildStrings& operator=(const ChildStrings&) = delete;

  // Valid while this object lives.
  ChildSetup setup(int in_fd, int out_fd, int err_fd, int exec_fd, bool own_group) {
    return ChildSetup{program_.c_str(), argv_.data(), env_.data(), cwd_.empty() ? nullptr : cwd_.c_str(),
                      in_fd, out_fd, err_fd, exec_fd, ::getpid(), own_group};
  }

 private:
  std::vector<char*> argv_;  // into the caller's argv, which outlives this object
  std::vector<char*> env_;   // into the plan's environment, likewise
  std::string program_;
  std::string cwd_;
};

// Waits for a forked child's exec: the errno it reported on `exec_r` when it
// could not run the program, 0 once it runs it. Closes `exec_r`.
int exec_outcome(Fd& exec_r) {
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  exec_r.reset();
  return got == static_cast<ssize_t>(sizeof exec_errno) ? exec_errno : 0;
}

SpawnPlan plan_spawn(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty())
    throw InvalidArgumentError("run_process: empty argument list");
  SpawnPlan plan;
  plan.env = child_environment(options);
  if (!options.cwd.empty()) {
    struct stat st {};
    int e = ::stat(options.cwd.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (e != 0) {
      std::string text = "cannot start " + argv[0] + ": working directory " +
                         options.cwd.string() + ": " + std::strerror(e);
      if (e == ENOENT) throw ProgramNotFoundError(text, e);
      throw ProcessStartError(text, e);
    }
  }
  std::string path_value =
      env_has(plan.env, "PATH") ? env_lookup(plan.env, "PATH") : std::string("/usr/local/bin:/usr/bin:/bin");
  std::optional<std::filesystem::path> program = find_program(argv[0], path_value, options.cwd);
  if (!program) {
    throw ProgramNotFoundError(
        "cannot start " + argv[0] + ": " + std::strerror(ENOENT), ENOENT);
  }
  plan.program = *program;
  return plan;
}

// posix_spawn with the child's descriptors already arranged in `actions`:
// every descriptor above 2 closed, the working directory changed, an empty
// signal mask and default handling of the signals a caller commonly ignores or
// catches; `extra_flags` adds e.g. POSIX_SPAWN_SETSID.
pid_t spawn_planned(const std::vector<std::string>& argv, const ProcessOptions& options, const SpawnPlan& plan,
                    posix_spawn_file_actions_t& actions, short extra_flags) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawnattr_t* b;
    ~Cleanup() { posix_spawnattr_destroy(b); }
  } cleanup{&attr};
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));

  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(plan.env);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.program.c_str(), &actions, &attr, c_argv.data(), c_env.data());
  if (rc != 0) throw_start_error(argv[0], rc);
  return pid;
}

// The child's descriptor arrangement, destroyed on every path.
struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t actions;
};

Fd open_output(const std::filesystem::path& output) {
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644));
  if (out.get() < 0) throw Error(errno_text("cannot open", output, errno));
  return out;
}

// A thread that lasts as long as this process, on which the children are
// forked whose parent-death signal must mean the death of this process. The
// kernel sends that signal when the thread that forked the child ends, not
// the process, and the threads that start services (an HTTP handler, say)
// end when they have been idle a while: forked there, the service would go
// with them.
class LastingThread {
 public:
  // Runs `job`, which must not throw, on the thread, one caller at a time,
  // and returns once it has run. The thread is started on the first call (in
  // each process: a fork of this one has the object but not the thread).
  // Throws ProcessStartError when the thread cannot be started.
  static void run(const std::function<void()>& job) {
    LastingThread& thread = of_this_process();
    std::lock_guard one_at_a_time(thread.calls_);
    std::unique_lock lock(thread.mu_);
    thread.job_ = &job;
    thread.cv_.notify_all();
    thread.cv_.wait(lock, [&] { return thread.job_ == nullptr; });
  }

 private:
  explicit LastingThread(pid_t process) : process_(process) {}

  static LastingThread& of_this_process() {
    static std::mutex mu;
    static LastingThread* current = nullptr;
    std::lock_guard lock(mu);
    if (current && current->process_ == ::getpid()) return *current;
    std::unique_ptr<LastingThread> fresh(new LastingThread(::getpid()));
    // Every signal blocked there: signals are the business of the threads
    // that wait for them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread([t = fresh.get()] { t->serve(); }).detach();
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw ProcessStartError(std::string("cannot start a thread: ") + e.what(), e.code().value());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    current = fresh.release();  // lasts as long as its thread: never freed
    return *current;
  }

  [[noreturn]] void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return job_ != nullptr; });
      (*job_)();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  const pid_t process_;
  std::mutex calls_;  // one job at a time
  std::mutex mu_;     // guards job_
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
};

// Starts the child of a TetheredChild: as spawn_detached does, but in the
// caller's session and process group, forked on the lasting thread and given
// SIGKILL as its parent-death signal. Throws as spawn_detached does.
pid_t start_tethered(const std::vector<std::string>& argv, const std::filesystem::path& output,
                     const ProcessOptions& options) {
  SpawnPlan plan = plan_spawn(argv, options);
  Fd out = open_output(output);
  Fd in = open_dev_null();
  Fd exec_r, exec_w;
  make_pipe(exec_r, exec_w);
  ChildStrings strings(argv, plan, options);
  const ChildSetup setup = strings.setup(in.get(), out.get(), out.get(), exec_w.get(), /*own_group=*/false);
  pid_t pid = -1;
  int fork_errno = 0;
  LastingThread::run([&] {
    pid = ::fork();
    if (pid == 0) exec_child(setup);
    fork_errno = errno;
  });
  if (pid < 0) throw_start_error(argv[0], fork_errno);
  exec_w.reset();
  if (int e = exec_outcome(exec_r); e != 0) {
    reap(pid, nullptr);
    throw_start_error(argv[0], e);
  }
  return pid;
}

}  // namespace

std::int64_t spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& output,
                            const ProcessOptions& options) {
  SpawnPlan plan = plan_spawn(argv, options);
  Fd out = open_output(output);
  FileActions file_actions;
  posix_spawn_file_actions_t& actions = file_actions.actions;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out.get(), 2);
  return spawn_planned(argv, options, plan, actions, POSIX_SPAWN_SETSID);
}

struct TetheredChild::Tether {
  // Starts a guardian of `target` when none runs; should no pipe be had for
  // it, there is none until the next call.
  void keep_guardian(pid_t target) {
    if (!guardian.gone()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    Fd life_r(fds[0]), life_w(fds[1]);
    guardian.start(target, life_r, life_w);
  }
  Guardian guardian;
};

TetheredChild::TetheredChild(const std::vector<std::string>& argv, const std::filesystem::path& output,
                             const ProcessOptions& options)
    : tether_(std::make_unique<Tether>()) {
  Fd life_r, life_w;
  make_pipe(life_r, life_w);
  pid_ = start_tethered(argv, output, options);
  tether_->guardian.start(pid_, life_r, life_w);
}

TetheredChild::~TetheredChild() { stop(); }

std::int64_t TetheredChild::guardian_pid() const { return tether_->guardian.pid(); }

void TetheredChild::finish() {
  tether_->guardian.release();
  reap(pid_, nullptr);
  reaped_ = true;
}

bool TetheredChild::ended() {
  if (reaped_) return true;
  if (!ended_unreaped(pid_)) {
    tether_->keep_guardian(pid_);
    return false;
  }
  finish();
  return true;
}

void TetheredChild::stop(std::chrono::milliseconds grace) {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  auto until = Clock::now() + grace;
  while (Clock::now() < until && !ended_unreaped(pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ended_unreaped(pid_)) ::kill(pid_, SIGKILL);
  finish();
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::uint64_t> process_start_time(int pid) {
  auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  if (!fields || fields->size() < 22 - 2) return std::nullopt;
  return to_u64((*fields)[22 - 3]);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  SpawnPlan plan = plan_spawn(argv, options);

  Fd out_r, out_w, err_r, err_w, in_r, in_w, exec_r, exec_w, life_r, life_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  if (options.input && !options.input->empty()) {
    make_pipe(in_r, in_w);
  } else if (options.input) {
    in_r = open_dev_null();
  }
  make_pipe(exec_r, exec_w);
  make_pipe(life_r, life_w);

  ChildStrings strings(argv, plan, options);
  const ChildSetup setup = strings.setup(in_r.get(), out_w.get(), err_w.get(), exec_w.get(), /*own_group=*/true);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    throw ProcessStartError("cannot start " + argv[0] + ": " + std::strerror(e), e);
  }
  if (pid == 0) exec_child(setup);
  // Both sides set the group, so that it exists whichever runs first.
  ::setpgid(pid, pid);
  out_w.reset();
  err_w.reset();
  in_r.reset();
  exec_w.reset();
  Group group(pid, life_r, life_w);

  if (int exec_errno = exec_outcome(exec_r); exec_errno != 0) {
    ProcessResult ignored;
    group.finish(ignored);
    throw_start_error(argv[0], exec_errno);
  }

  ProcessResult result;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  size_t input_pos = 0;
  if (in_w.get() >= 0) {
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    if (options.input->empty()) in_w.reset();
  }

  auto time_out = [&] {
    if (options.timeout_grace)
      group.end_within(*options.timeout_grace, result);
    else
      group.finish(result);
    result.timed_out = true;
    return result;
  };
  char buffer[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
    if (interrupt_requested()) {
      group.end_within(INTERRUPT_GRACE, result);
      throw Interrupted{};
    }
    int wait_ms = POLL_SLICE_MS;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return time_out();
      if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
    }
    struct pollfd fds[3];
    Fd* owners[3];
    int n = 0;
    for (Fd* fd : {&out_r, &err_r}) {
      if (fd->get() < 0) continue;
      fds[n] = {fd->get(), POLLIN, 0};
      owners[n++] = fd;
    }
    if (in_w.get() >= 0) {
      fds[n] = {in_w.get(), POLLOUT, 0};
      owners[n++] = &in_w;
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      group.finish(result);
      throw Error(std::string("waiting for ") + argv[0] + ": poll: " + std::strerror(e));
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd* fd = owners[i];
      if (fd == &in_w) {
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          in_w.reset();  // the child closed its input; the rest is not wanted
          continue;
        }
        const std::string& input = *options.input;
        ssize_t w = write_no_sigpipe(in_w.get(), input.data() + input_pos, input.size() - input_pos);
        if (w > 0) input_pos += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_pos == input.size()) in_w.reset();
        continue;
      }
      ssize_t r = ::read(fd->get(), buffer, sizeof buffer);
      if (r > 0) {
        (fd == &out_r ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd->reset();
      }
    }
  }

  // Both pipes are closed; the child is usually exiting already, so the wait
  // starts short and backs off.
  auto pause = std::chrono::microseconds(200);
  while (!group.leader_ended()) {
    if (interrupt_requested()) {
      group.end_within(INTERRUPT_GRACE, result);
      throw Interrupted{};
    }
    if (deadline && Clock::now() >= *deadline) return time_out();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  // Whatever the child left running in its group ends with it.
  group.finish(result);
  return result;
}

namespace {

class RealProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    return run_process(argv, options);
  }
};

// Null: the real runner.
std::atomic<ProcessRunner*> current_runner{nullptr};

}  // namespace

ProcessRunner& real_process_runner() {
  static RealProcessRunner real;
  return real;
}

ProcessRunner& process_runner() {
  ProcessRunner* runner = current_runner.load(std::memory_order_acquire);
  return runner ? *runner : real_process_runner();
}

ScopedProcessRunner::ScopedProcessRunner(ProcessRunner& runner)
    : previous_(current_runner.exchange(&runner, std::memory_order_acq_rel)) {}

ScopedProcessRunner::~ScopedProcessRunner() { current_runner.store(previous_, std::memory_order_release); }

std::string output_text(std::string_view bytes) {
  std::string decoded = decode_utf8_replace(bytes);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    char c = decoded[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorlan
