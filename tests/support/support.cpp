#include "support/support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "vorlan/common/error.hpp"
#include "vorlan/common/text.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace vorlan::testing {

CmdResult run_cmd(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  CmdResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

void put_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::vector<std::vector<sqlite::Value>> query_rows(sqlite::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  std::vector<std::vector<sqlite::Value>> rows;
  while (st.step()) {
    std::vector<sqlite::Value> row;
    for (int i = 0; i < st.column_count(); ++i) row.push_back(st.column_value(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

bool running(int pid) {
  std::optional<std::string> stat;
  try {
    stat = read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  } catch (const vorlan::Error&) {
    return false;
  }
  if (!stat) return false;
  std::size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

}  // namespace

bool ended_within(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !running(pid);
}

std::vector<int> child_processes(int pid, const std::string& comm) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file_if_exists(e.path() / "stat").value_or("");
    std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::vector<std::string_view> rest = split(std::string_view(stat).substr(close + 2), " ");
    if (stat.substr(open + 1, close - open - 1) == comm && rest.size() > 1 && rest[1] == std::to_string(pid))
      out.push_back(std::stoi(name));
  }
  return out;
}

std::string command_line(int pid) {
  std::string text = read_file_if_exists("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::replace(text.begin(), text.end(), '\0', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int pid_written_to(const fs::path& file) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::string> text;
  while (!(text = read_file_if_exists(file)) || text->empty() || text->back() != '\n') {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::stoi(*text);
}

Immutable::Immutable(fs::path path) : path_(std::move(path)) {
  ok_ = run_cmd({"chattr", "+i", path_.string()}).status == 0;
}

Immutable::~Immutable() {
  if (ok_) run_cmd({"chattr", "-i", path_.string()});
}

PrivateMounts::PrivateMounts() {
  home_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) return;
  // Mounts made below must not travel back to the namespace they came from.
  ok_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

PrivateMounts::~PrivateMounts() {
  if (home_ < 0) return;
  if (::setns(home_, CLONE_NEWNS) != 0) ADD_FAILURE() << "cannot return to the mount namespace: " << std::strerror(errno);
  ::close(home_);
}

bool PrivateMounts::read_only(const fs::path& dir) {
  return ok_ && ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool PrivateMounts::small_file_system(const fs::path& dir, std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  return ok_ && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

void fill_file_system(const fs::path& dir) {
  std::FILE* f = std::fopen((dir / "fill").c_str(), "wb");
  ASSERT_NE(f, nullptr) << std::strerror(errno);
  static const char zeros[4096] = {};
  while (std::fwrite(zeros, 1, sizeof zeros, f) == sizeof zeros) {
  }
  // What a full block could not take, byte by byte.
  std::fflush(f);
  while (std::fwrite(zeros, 1, 1, f) == 1 && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

GitRepo::GitRepo() : dir_("vorlan-test-repo-") {
  git({"init", "-q", "-b", "main"});
  git({"config", "user.email", "test@example.invalid"});
  git({"config", "user.name", "Test"});
  git({"config", "commit.gpgsign", "false"});
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"git", "-C", path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_cmd(argv);
  EXPECT_EQ(r.status, 0) << "git failed: " << r.out;
  return r.out;
}

void GitRepo::write(const std::string& rel, const std::string& content) const { put_file(path() / rel, content); }

void GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

void partial_clone(const GitRepo& origin, const fs::path& into) {
  origin.git({"config", "uploadpack.allowFilter", "true"});
  auto r = run_cmd({"git", "clone", "-q", "--filter=blob:limit=1k", "--no-checkout",
                    "file://" + origin.path().string(), into.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* key : {"remote.origin.promisor", "remote.origin.partialclonefilter"}) {
    r = run_cmd({"git", "-C", into.string(), "config", "--unset", key});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  r = run_cmd({"git", "-C", into.string(), "read-tree", "HEAD"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string tracked = origin.git({"ls-files", "-z"});
  for (std::string_view rel : split(tracked, std::string_view("\0", 1))) {
    if (rel.empty()) continue;
    fs::create_directories((into / rel).parent_path());
    fs::copy_file(origin.path() / rel, into / rel);
  }
}

void restore_promisor(const fs::path& clone) {
  for (const std::vector<std::string>& kv : {std::vector<std::string>{"remote.origin.promisor", "true"},
                                             std::vector<std::string>{"remote.origin.partialclonefilter", "blob:limit=1k"}}) {
    auto r = run_cmd({"git", "-C", clone.string(), "config", kv[0], kv[1]});
    ASSERT_EQ(r.status, 0) << r.out;
  }
}

SparseClone::SparseClone(const GitRepo& origin, const std::vector<std::string>& cone) {
  const fs::path bare = dir_.path() / "origin.git";
  auto must = [](const std::vector<std::string>& argv) {
    CmdResult r = run_cmd(argv);
    ASSERT_EQ(r.status, 0) << r.out;
  };
  must({"git", "clone", "-q", "--bare", origin.path().string(), bare.string()});
  must({"git", "-C", bare.string(), "config", "uploadpack.allowFilter", "true"});
  must({"git", "clone", "-q", "--filter=blob:none", "--sparse", "file://" + bare.string(), path().string()});
  if (!cone.empty()) {
    std::vector<std::string> set = {"git", "-C", path().string(), "sparse-checkout", "set"};
    set.insert(set.end(), cone.begin(), cone.end());
    must(set);
  }
  const fs::path wrapper = dir_.path() / "upload-pack";
  put_file(wrapper, "#!/bin/sh\necho fetch >> '" + (dir_.path() / "fetches").string() + "'\nexec git-upload-pack \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  must({"git", "-C", path().string(), "config", "remote.origin.uploadpack", wrapper.string()});
}

void SparseClone::take_origin_away() const {
  fs::rename(dir_.path() / "origin.git", dir_.path() / "origin.git.away");
}

void SparseClone::bring_origin_back() const {
  fs::rename(dir_.path() / "origin.git.away", dir_.path() / "origin.git");
}

int SparseClone::fetches() const {
  std::optional<std::string> log = read_file_if_exists(dir_.path() / "fetches");
  return log ? static_cast<int>(std::count(log->begin(), log->end(), '\n')) : 0;
}

std::set<std::string> SparseClone::absent() const {
  CmdResult r = run_cmd({"git", "-C", path().string(), "rev-list", "--objects", "--no-walk", "--missing=print", "HEAD"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::set<std::string> ids;
  for (std::string_view line : split(r.out, "\n"))
    if (starts_with(line, "?")) ids.emplace(line.substr(1));
  return ids;
}

void FakePrograms::on(const std::string& program, Script script) {
  std::lock_guard lock(mu_);
  scripts_[program] = std::move(script);
}

void FakePrograms::exits(const std::string& program, int exit_code, const std::string& out, const std::string& err) {
  on(program, [=](const std::vector<std::string>&, const ProcessOptions&) { return exited(exit_code, out, err); });
}

void FakePrograms::missing(const std::string& program) {
  on(program, [](const std::vector<std::string>& argv, const ProcessOptions&) -> ProcessResult {
    throw ProgramNotFoundError("cannot start " + argv[0] + ": " + std::strerror(ENOENT), ENOENT);
  });
}

void FakePrograms::real(const std::string& program) {
  std::lock_guard lock(mu_);
  scripts_.erase(program);
}

std::vector<FakePrograms::Call> FakePrograms::calls(const std::string& program) const {
  std::lock_guard lock(mu_);
  std::vector<Call> found;
  for (const Call& c : calls_)
    if (!c.argv.empty() && c.argv[0] == program) found.push_back(c);
  return found;
}

ProcessResult FakePrograms::run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Script script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({argv, options});
    if (!argv.empty()) {
      auto it = scripts_.find(argv[0]);
      if (it != scripts_.end()) script = it->second;
    }
  }
  // Outside the lock: a script may take its time, and a real child may too.
  return script ? script(argv, options) : real_process_runner().run(argv, options);
}

ProcessResult exited(int exit_code, const std::string& out, const std::string& err) {
  return {.exit_code = exit_code, .out = out, .err = err};
}

ProcessResult timed_out(const std::string& out, const std::string& err) {
  return {.signal = SIGKILL, .timed_out = true, .out = out, .err = err};
}

std::string flag_value(const std::vector<std::string>& argv, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return "";
}

}  // namespace vorlan::testing
