// zoekt-git-index: indexes the HEAD tree of git repositories into searchable
// shards, with the command line of Zoekt's own git indexer:
//
//   zoekt-git-index -index DIR [-incremental=BOOL] [-submodules=BOOL]
//                   [-shard_limit BYTES] REPO...
//
// The repository is named after git's `zoekt.name` (else its directory name).
// Its files, in path order, are cut into shards NAME_v16.00000.zoekt,
// NAME_v16.00001.zoekt, ... of about 16 MB of text each; every shard is
// written under a temporary name and renamed into place. Files are read from
// git by their object ids, so only committed content is indexed; files over
// 2 MB and binary files are left out, and so is a file whose blob git cannot
// read (a partial clone that lacks it), with a line on standard error naming
// it; the build goes on. A partial clone fetches an absent object whenever
// git is asked for it, so the build never asks for one: it lists the tree of
// a partial clone without sizes and learns which blobs are absent without
// fetching them (a whole clone is listed once, with sizes), and its git
// children may not reach any remote at all.
//
// A later build keeps each previous shard whose range of paths holds exactly
// the same files as before and rewrites only the others, taking the text of
// unchanged blobs from the previous shards instead of reading git again; so an
// unchanged tree costs a listing, and a small change one shard.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/common/time.hpp"
#include "zoekt/language.hpp"
#include "zoekt/shard.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::zoekt;

constexpr const char* PROG = "zoekt-git-index";
// Blobs are read by one `git cat-file --batch` per batch of about this much
// text or this many files: a batch's texts are in memory until its files are
// added to the shard.
constexpr std::size_t BATCH_BYTES = 16u << 20;
constexpr std::size_t BATCH_FILES = 2048;

struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// One write per line: the shard writers log from several threads.
void log_line(const std::string& text) { std::cerr << (stamp() + ' ' + text + '\n') << std::flush; }

// A decimal size as git prints it, or none for anything else.
std::optional<std::int64_t> parse_size(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The reason recorded for a blob git cannot read (a partial clone that lacks
// it). Unlike the other reasons it says nothing about the blob's content, so
// a later build asks git again.
constexpr const char* UNREADABLE = "missing object";

// Set for every git child: a list of the transports git may use that names
// none, so that a lazy fetch fails at once instead of reaching the network.
// It overrides the user's protocol settings.
constexpr const char* NO_TRANSPORT_VAR = "GIT_ALLOW_PROTOCOL";

ProcessResult git_run(const fs::path& repo, std::vector<std::string> args, std::optional<std::string> input = {}) {
  std::vector<std::string> argv = {"git", "-C", repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts = git_process_options();
  opts.env[NO_TRANSPORT_VAR] = "";
  opts.input = input ? std::move(input) : std::optional<std::string>(std::string());
  return run_process(argv, opts);
}

std::string git_out(const fs::path& repo, std::vector<std::string> args, const std::string& what) {
  ProcessResult r = git_run(repo, args);
  if (!r.ok()) throw Fatal(repo.string() + ": " + what + ": " + std::string(strip(r.err)));
  return r.out;
}

// One `git cat-file --batch` over a list of object ids, read as it writes.
// git is started with posix_spawn, not fork: a forked copy of this process,
// whose writers hold large buffers, would cost a copy of its page tables and
// then a copy-on-write fault for every page the other writers touch until the
// child execs. The ids go in from a thread of their own while the texts are
// read as they come, straight into each file's string.
class BlobStream {
 public:
  BlobStream(const fs::path& repo, std::string requests) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw Fatal(std::string("cannot create a pipe: ") + std::strerror(errno));
    FileDescriptor in_r(in[0]);
    in_w_.reset(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) throw Fatal(std::string("cannot create a pipe: ") + std::strerror(errno));
    out_r_.reset(out[0]);
    FileDescriptor out_w(out[1]);
    // git's complaints are kept apart from the texts and read at the end.
    err_.reset(::memfd_create("git-cat-file-stderr", MFD_CLOEXEC));
    std::vector<std::string> env_text;
    std::vector<std::string> replaced = GIT_LOCATION_ENV_VARS;
    replaced.emplace_back(NO_TRANSPORT_VAR);
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      bool drop = false;
      for (const std::string& name : replaced)
        drop |= v.size() > name.size() && v.substr(0, name.size()) == name && v[name.size()] == '=';
      if (!drop) env_text.emplace_back(v);
    }
    env_text.push_back(std::string(NO_TRANSPORT_VAR) + "=");
    std::vector<char*> envp;
    for (std::string& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string repo_text = repo.string();
    std::vector<std::string> args = {"git", "-C", repo_text, "cat-file", "--batch", "--buffer"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    if (err_.valid()) posix_spawn_file_actions_adddup2(&actions, err_.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawnp(&pid_, "git", &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    in_r.reset();
    out_w.reset();
    if (rc != 0) {
      pid_ = -1;
      throw Fatal(repo_text + ": cannot start git cat-file: " + std::strerror(rc));
    }
    feeder_ = std::thread([this, requests = std::move(requests)] { feed(requests); });
  }
  ~BlobStream() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (feeder_.joinable()) feeder_.join();
  }
  BlobStream(const BlobStream&) = delete;
  BlobStream& operator=(const BlobStream&) = delete;

  // The next line, without its newline; false at the end of the output.
  bool line(std::string& out) {
    out.clear();
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf_.data() + pos_, '\n', end_ - pos_));
      if (nl) {
        const std::size_t n = static_cast<std::size_t>(nl - (buf_.data() + pos_));
        out.append(buf_.data() + pos_, n);
        pos_ += n + 1;
        return true;
      }
      out.append(buf_.data() + pos_, end_ - pos_);
      pos_ = end_ = 0;
      if (!fill()) return false;
    }
  }

  // The next `size` bytes into `out`; false when the output ends first.
  bool bytes(std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t got = std::min(size, end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, got);
    pos_ += got;
    // A large text is read straight into its string.
    while (got < size) {
      const ssize_t n = ::read(out_r_.get(), out.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits for git to end; what it said on its standard error when it failed.
  std::optional<std::string> finish() {
    if (feeder_.joinable()) feeder_.join();
    if (pid_ < 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    std::string text;
    if (err_.valid()) {
      char chunk[4096];
      ssize_t n;
      for (off_t at = 0; (n = ::pread(err_.get(), chunk, sizeof chunk, at)) > 0; at += n) text.append(chunk, n);
    }
    return text.empty() ? std::string("git cat-file failed") : text;
  }

 private:
  bool fill() {
    if (buf_.empty()) buf_.resize(1u << 20);
    for (;;) {
      const ssize_t n = ::read(out_r_.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  // Writes the requests and closes git's input. SIGPIPE stays blocked on
  // this thread: a git that ended early makes the write fail instead.
  void feed(const std::string& requests) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::size_t at = 0;
    while (at < requests.size()) {
      const ssize_t n = ::write(in_w_.get(), requests.data() + at, requests.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    in_w_.reset();
  }

  pid_t pid_ = -1;
  FileDescriptor in_w_, out_r_, err_;
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::thread feeder_;
};

struct Entry {
  std::string mode, type, oid, path;
  std::int64_t size = 0;  // of a blob this clone has
  bool absent = false;    // a blob this clone does not have
};

// The objects of `commit`'s tree that this clone does not have, found without
// asking for any of them: with --missing=print git reports an object it
// cannot find instead of fetching it.
std::unordered_set<std::string> absent_objects(const fs::path& repo, const std::string& commit) {
  std::string out =
      git_out(repo, {"rev-list", "--objects", "--no-walk", "--missing=print", commit}, "cannot list HEAD's objects");
  std::unordered_set<std::string> absent;
  // "?<id>" for an absent object; every other line starts with an id.
  for (std::string_view line : split(out, "\n"))
    if (starts_with(line, "?")) absent.emplace(line.substr(1));
  return absent;
}

// The sizes of the blobs of `entries` that this clone has, by object id; an
// id git does not answer for is left out (reading the blob tells).
std::unordered_map<std::string, std::int64_t> blob_sizes(const fs::path& repo, const std::vector<Entry>& entries) {
  std::unordered_set<std::string> seen;
  std::string asked;
  for (const Entry& e : entries)
    if (e.type == "blob" && !e.absent && seen.insert(e.oid).second) asked += e.oid + "\n";
  std::unordered_map<std::string, std::int64_t> sizes;
  if (asked.empty()) return sizes;
  ProcessResult r = git_run(repo, {"cat-file", "--batch-check"}, std::move(asked));
  if (!r.ok()) throw Fatal(repo.string() + ": cannot read blob sizes: " + std::string(strip(r.err)));
  for (std::string_view line : split(r.out, "\n")) {
    std::vector<std::string_view> h = split(line, " ");
    if (h.size() != 3 || h[1] != "blob") continue;
    if (std::optional<std::int64_t> size = parse_size(h[2])) sizes.emplace(h[0], *size);
  }
  return sizes;
}

// Whether git may fetch objects that this clone lacks: it does for a partial
// clone, which names a promisor remote (remote.<name>.promisor true, a
// remote.<name>.partialclonefilter, or extensions.partialClone). Any other
// clone is meant to hold every object, and git cannot fetch one it lacks.
// When git cannot say, the clone is taken for a partial one, whose listing
// is correct for any clone.
bool may_fetch_lazily(const fs::path& repo) {
  ProcessResult r = git_run(repo, {"config", "-z", "--get-regexp",
                                   "^(remote\\..+\\.(promisor|partialclonefilter)|extensions\\.partialclone)$"});
  if (!r.ok()) return r.exit_code != 1;  // 1: no such setting
  // "<key>\n<value>" or "<key>" (a boolean written without a value) each.
  for (std::string_view entry : split(r.out, std::string_view("\0", 1))) {
    if (entry.empty()) continue;
    const std::size_t nl = entry.find('\n');
    const std::string key = ascii_lower(entry.substr(0, nl));
    if (!ends_with(key, ".promisor") || nl == std::string_view::npos) return true;
    const std::string value = ascii_lower(entry.substr(nl + 1));
    const bool is_false = value.empty() || value == "false" || value == "no" || value == "off" ||
                          value.find_first_not_of('0') == std::string::npos;
    if (!is_false) return true;
  }
  return false;
}

// The tree of `commit`, each blob with its size or marked absent.
//
// A partial clone fetches an absent blob when asked for its size, so its tree
// is listed without sizes, the absent blobs are learnt from rev-list's
// --missing=print (which reports an object it cannot find instead of fetching
// it) and only the others are sized, by cat-file. Any other clone is listed
// once with sizes: a blob it lacks (a damaged one, or one whose promisor
// settings were removed) is sized "BAD" and left out as absent.
std::vector<Entry> list_tree(const fs::path& repo, const std::string& commit) {
  const bool partial = may_fetch_lazily(repo);
  std::vector<std::string> args = {"ls-tree", "-r", "-z", "--full-tree", commit};
  if (!partial) args.insert(args.end() - 1, "-l");
  std::string out = git_out(repo, args, "cannot list HEAD");
  std::vector<Entry> entries;
  for (std::string_view rec : split(out, std::string_view("\0", 1))) {
    if (rec.empty()) continue;
    std::size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) throw Fatal("unexpected git ls-tree output");
    std::vector<std::string_view> f;
    for (std::string_view part : split(rec.substr(0, tab), " "))
      if (!part.empty()) f.push_back(part);
    if (f.size() != (partial ? 3u : 4u)) throw Fatal("unexpected git ls-tree output");
    Entry e{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(rec.substr(tab + 1))};
    if (!partial && e.type == "blob") {
      // Any size but a number ("BAD") is a blob this clone does not have.
      std::optional<std::int64_t> size = parse_size(f[3]);
      e.size = size.value_or(0);
      e.absent = !size;
    }
    entries.push_back(std::move(e));
  }
  if (!partial) return entries;
  const std::unordered_set<std::string> absent = absent_objects(repo, commit);
  if (!absent.empty())
    for (Entry& e : entries) e.absent = e.type == "blob" && absent.count(e.oid) > 0;
  const std::unordered_map<std::string, std::int64_t> sizes = blob_sizes(repo, entries);
  for (Entry& e : entries)
    if (auto it = sizes.find(e.oid); it != sizes.end()) e.size = it->second;
  return entries;
}

// The line that names a file left out because git cannot read its blob. A
// path with a control character is quoted, so that the line stays one line.
void log_unreadable(const std::string& path, const std::string& blob) {
  const bool plain = std::none_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  log_line("skipping " + (plain ? path : quote_repr(path)) + ": git cannot read its blob " + blob + " (missing object)");
}

// ------------------------------------------------------------------ build

// A shard holds about this much text, so that a change rewrites only the
// shards whose paths it touches.
// Every shard being written holds its text and postings in memory, so the
// size times the writers running at once is the program's peak: 16 MB shards
// keep a kernel-sized tree under 500 MB with no slower search.
// -shard_limit overrides it, as in Zoekt.
std::int64_t shard_limit = 16 << 20;
constexpr std::size_t SHARD_MAX_FILES = 20000;

struct Item {
  ShardFile file;
  bool too_large = false;
  bool absent = false;  // its blob is not in this clone
};

struct Done {
  ShardFile file;
  std::string content;
  std::vector<Trigram> trigrams;
  std::string skipped;  // reason, when left out
};

// Where the bytes of a file come from when a shard is rebuilt.
struct Reuse {
  std::unordered_map<std::string, std::pair<const Shard*, DocId>> text;  // blob -> a shard holding it
  std::unordered_map<std::string, std::string> skipped;                  // blob -> reason
};

// One shard to write: its number, the first path of its range and its files.
struct Task {
  int number = 0;
  std::string range_start;
  std::vector<const Item*> items;
  fs::path final_path, tmp_path;
};

std::vector<Done> read_batch(const fs::path& repo, const std::vector<const Item*>& items, std::size_t from,
                             std::size_t to, const Reuse& reuse, TrigramCollector& collector) {
  std::vector<std::optional<std::pair<const Shard*, DocId>>> kept(to - from);
  std::string wanted;
  for (std::size_t i = from; i < to; ++i) {
    const Item& it = *items[i];
    if (it.too_large || it.absent || reuse.skipped.count(it.file.blob)) continue;
    if (auto r = reuse.text.find(it.file.blob); r != reuse.text.end())
      kept[i - from] = r->second;
    else
      wanted += it.file.blob + "\n";
  }
  std::optional<BlobStream> blobs;
  if (!wanted.empty()) blobs.emplace(repo, std::move(wanted));
  // Output that ends early is git's failure when git says so.
  auto git_failed = [&](const std::string& otherwise) {
    if (std::optional<std::string> err = blobs->finish())
      return Fatal(repo.string() + ": cannot read blobs: " + std::string(strip(*err)));
    return Fatal(otherwise);
  };
  std::string header;
  std::vector<Done> out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    const Item& it = *items[i];
    Done d{it.file, {}, {}, {}};
    if (it.too_large) {
      d.skipped = "too large";
    } else if (it.absent) {
      d.skipped = UNREADABLE;  // named when the tree was listed
    } else if (auto s = reuse.skipped.find(it.file.blob); s != reuse.skipped.end()) {
      d.skipped = s->second;
    } else if (kept[i - from]) {
      d.content = kept[i - from]->first->content(kept[i - from]->second);
    } else {
      if (!blobs->line(header)) throw git_failed(repo.string() + ": unexpected git cat-file output");
      std::vector<std::string_view> h = split(header, " ");
      if (h.size() == 2 && h[0] == it.file.blob && h[1] == "missing") {
        // The object went missing after the tree was listed: the file is
        // left out, the rest is indexed.
        d.skipped = UNREADABLE;
        log_unreadable(it.file.path, it.file.blob);
      } else {
        std::optional<std::int64_t> size = h.size() == 3 ? parse_size(h[2]) : std::nullopt;
        if (!size || h[0] != it.file.blob || h[1] != "blob")
          throw Fatal(repo.string() + ": cannot read the blob " + it.file.blob + " of " + it.file.path + " (git cat-file said \"" +
                      header + "\")");
        std::string newline;
        if (!blobs->bytes(d.content, static_cast<std::size_t>(*size)) || !blobs->bytes(newline, 1))
          throw git_failed(repo.string() + ": git cat-file output ends inside the blob of " + it.file.path);
        if (d.content.find('\0') != std::string::npos) {
          d.skipped = "binary";
          d.content.clear();
        }
      }
    }
    if (d.skipped.empty()) {
      d.file.size = static_cast<std::int64_t>(d.content.size());
      d.trigrams = collector.collect(d.content);
    }
    out.push_back(std::move(d));
  }
  if (blobs)
    if (std::optional<std::string> err = blobs->finish())
      throw Fatal(repo.string() + ": cannot read blobs: " + std::string(strip(*err)));
  return out;
}

void write_shard(const fs::path& repo, const Task& task, const ShardMeta& base, const Reuse& reuse) {
  TrigramCollector collector;
  ShardWriter writer(task.tmp_path);
  std::size_t start = 0;
  std::int64_t bytes = 0;
  auto flush = [&](std::size_t end) {
    for (Done& d : read_batch(repo, task.items, start, end, reuse, collector)) {
      if (d.skipped.empty())
        writer.add_file(d.file, d.content, d.trigrams);
      else
        writer.add_skipped({d.file.path, d.file.blob, d.skipped});
    }
    start = end;
    bytes = 0;
  };
  for (std::size_t i = 0; i < task.items.size(); ++i) {
    bytes += task.items[i]->too_large ? 0 : task.items[i]->file.size;
    if (static_cast<std::size_t>(bytes) >= BATCH_BYTES || i + 1 - start >= BATCH_FILES) flush(i + 1);
  }
  if (start < task.items.size()) flush(task.items.size());
  ShardMeta meta = base;
  meta.range_start = task.range_start;
  writer.finish(meta);
}

// Cuts `items` into tasks of about shard_limit; the first keeps
// `number` and `range_start`, the others take free numbers from `next_free`.
void plan_range(std::vector<const Item*> items, int number, const std::string& range_start,
                const std::function<int()>& next_free, std::vector<Task>& tasks) {
  Task t{number, range_start, {}, {}, {}};
  std::int64_t bytes = 0;
  for (const Item* it : items) {
    std::int64_t size = it->too_large ? 0 : it->file.size;
    if (!t.items.empty() && (bytes + size > shard_limit || t.items.size() >= SHARD_MAX_FILES)) {
      tasks.push_back(std::move(t));
      t = Task{next_free(), it->file.path, {}, {}, {}};
      bytes = 0;
    }
    t.items.push_back(it);
    bytes += size;
  }
  tasks.push_back(std::move(t));
}

// The repository's shards of this format, by number; none when one of them
// cannot be read (then everything is built afresh).
std::map<int, std::shared_ptr<const Shard>> previous_shards(const fs::path& dir, const std::string& name) {
  std::map<int, std::shared_ptr<const Shard>> out;
  std::string prefix = shard_file_name(name, 0);
  prefix.resize(prefix.size() - std::string("00000.zoekt").size());  // "<name>_v16."
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!starts_with(file, prefix) || !ends_with(file, ".zoekt")) continue;
    std::string digits = file.substr(prefix.size(), file.size() - prefix.size() - 6);
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    try {
      auto shard = Shard::open(it->path());
      if (shard->meta().repository != name || shard->meta().max_file_size != MAX_FILE_SIZE) return {};
      out[std::stoi(digits)] = shard;
    } catch (const ShardError& e) {
      log_line(std::string("not reusing the previous shards: ") + e.what());
      return {};
    }
  }
  return out;
}

// The blobs the previous shards left out as unreadable that this clone has
// now (it fetched them since).
std::set<std::string> now_readable(const std::vector<Item>& items,
                                   const std::map<int, std::shared_ptr<const Shard>>& previous) {
  std::unordered_set<std::string> unreadable;
  for (const auto& [n, shard] : previous)
    for (const SkippedFile& s : shard->skipped())
      if (s.reason == UNREADABLE) unreadable.insert(s.blob);
  std::set<std::string> out;
  if (unreadable.empty()) return out;
  for (const Item& it : items)
    if (!it.absent && unreadable.count(it.file.blob)) out.insert(it.file.blob);
  return out;
}

// Removes the repository's shard files (any format version, any number)
// that are not in `keep`.
void remove_other_shards(const fs::path& dir, const std::set<std::string>& keep, std::string_view repository) {
  std::string prefix = shard_file_name(repository);
  prefix.resize(prefix.size() - std::string("16.00000.zoekt").size());  // "<name>_v"
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (keep.count(name) || !starts_with(name, prefix) || !ends_with(name, ".zoekt")) continue;
    std::string_view mid = std::string_view(name).substr(prefix.size());
    mid.remove_suffix(6);
    std::size_t dot = mid.find('.');
    std::error_code rm;
    if (dot != std::string_view::npos && digits(mid.substr(0, dot)) && digits(mid.substr(dot + 1)))
      fs::remove(it->path(), rm);
  }
}

void index_repository(const fs::path& repo, const fs::path& index_dir) {
  std::error_code ec;
  if (!fs::is_directory(repo, ec)) throw Fatal(repo.string() + ": no such directory");
  ProcessResult head = git_run(repo, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  if (!head.ok()) throw Fatal(repo.string() + ": cannot resolve HEAD");
  std::string commit(strip(head.out));
  std::string tree(strip(git_out(repo, {"rev-parse", "HEAD^{tree}"}, "cannot resolve HEAD's tree")));
  std::string name(strip(git_run(repo, {"config", "--get", "zoekt.name"}).out));
  if (name.empty()) {
    ProcessResult top = git_run(repo, {"rev-parse", "--show-toplevel"});
    fs::path p = top.ok() ? fs::path(std::string(strip(top.out))) : fs::absolute(repo).lexically_normal();
    name = (p.has_filename() ? p : p.parent_path()).filename().string();
  }

  std::vector<Entry> entries = list_tree(repo, commit);
  std::size_t blobs = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.type == "blob"; });
  log_line("attempting to index " + std::to_string(blobs) + " total files");

  std::vector<Item> items;
  for (Entry& e : entries) {
    if (e.type != "blob" || e.mode == "120000") continue;  // submodules, symbolic links
    Item it{{std::move(e.path), std::move(e.oid), "", e.size}, e.size > MAX_FILE_SIZE, e.absent};
    it.file.language = language_of(it.file.path);
    items.push_back(std::move(it));
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.file.path < b.file.path; });
  // Named on every build, also when the shard that leaves the file out is kept.
  for (const Item& it : items)
    if (it.absent) log_unreadable(it.file.path, it.file.blob);

  std::map<int, std::shared_ptr<const Shard>> previous = previous_shards(index_dir, name);
  Reuse reuse;
  for (const auto& [n, shard] : previous) {
    for (DocId d = 0; d < shard->files().size(); ++d) reuse.text.emplace(shard->files()[d].blob, std::pair{shard.get(), d});
    for (const SkippedFile& s : shard->skipped())
      if (s.reason != "too large" && s.reason != UNREADABLE) reuse.skipped.emplace(s.blob, s.reason);
  }
  // A shard that left out a blob git could not read is written again once
  // git can read it (the clone fetched it since).
  std::set<std::string> readable_again = now_readable(items, previous);

  std::set<int> used;
  for (const auto& [n, shard] : previous) used.insert(n);
  int candidate = 0;
  auto next_free = [&]() {
    while (used.count(candidate)) ++candidate;
    used.insert(candidate);
    return candidate;
  };

  std::vector<Task> tasks;
  std::set<std::string> keep;  // file names of the shards that stand afterwards
  if (previous.empty()) {
    std::vector<const Item*> all;
    for (const Item& it : items) all.push_back(&it);
    plan_range(all, next_free(), "", next_free, tasks);
  } else {
    // Each previous shard covers the paths from its range start to the next
    // one's; a shard whose files are exactly as before stays as it is.
    std::vector<std::pair<std::string, int>> ranges;
    for (const auto& [n, shard] : previous) ranges.emplace_back(shard->meta().range_start, n);
    std::sort(ranges.begin(), ranges.end());
    ranges.front().first = "";
    std::size_t at = 0;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      std::vector<const Item*> slice;
      while (at < items.size() && (r + 1 == ranges.size() || items[at].file.path < ranges[r + 1].first))
        slice.push_back(&items[at++]);
      const Shard& old = *previous.at(ranges[r].second);
      std::vector<std::pair<std::string, std::string>> before, now;
      for (const ShardFile& f : old.files()) before.emplace_back(f.path, f.blob);
      for (const SkippedFile& f : old.skipped()) before.emplace_back(f.path, f.blob);
      std::sort(before.begin(), before.end());
      for (const Item* it : slice) now.emplace_back(it->file.path, it->file.blob);
      bool fetched = std::any_of(old.skipped().begin(), old.skipped().end(),
                                 [&](const SkippedFile& f) { return readable_again.count(f.blob) > 0; });
      if (before == now && !fetched) {
        keep.insert(old.path().filename().string());
        continue;
      }
      if (slice.empty() && !(r == 0 && items.empty())) continue;  // the range is gone
      plan_range(slice, ranges[r].second, ranges[r].first, next_free, tasks);
    }
  }

  ShardMeta meta{name, commit, tree, "HEAD", utc_now_iso(), MAX_FILE_SIZE, ""};
  for (Task& t : tasks) {
    t.final_path = index_dir / shard_file_name(name, t.number);
    t.tmp_path = t.final_path;
    t.tmp_path += "." + std::to_string(::getpid()) + ".tmp";
  }
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr error;
  auto worker = [&] {
    for (std::size_t i; (i = next++) < tasks.size();) {
      try {
        write_shard(repo, tasks[i], meta, reuse);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!error) error = std::current_exception();
        next = tasks.size();
      }
    }
  };
  std::vector<std::thread> pool;
  // Four writers build a kernel-sized tree as fast as eight: beyond that the
  // blob readers' forks and memory bandwidth are the limit, and an index run
  // builds its syntax tables on the other cores at the same time.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned t = 1; t < std::min<std::size_t>(threads, tasks.size()); ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  if (error) {
    for (const Task& t : tasks) fs::remove(t.tmp_path, ec);
    std::rethrow_exception(error);
  }
  for (const Task& t : tasks) {
    fs::rename(t.tmp_path, t.final_path, ec);
    if (ec) {
      for (const Task& u : tasks) fs::remove(u.tmp_path, ec);
      throw Fatal("cannot write " + t.final_path.string() + ": " + ec.message());
    }
    keep.insert(t.final_path.filename().string());
  }
  fsync_dir(index_dir);
  remove_other_shards(index_dir, keep, name);
  for (const Task& t : tasks) log_line("finished shard " + t.final_path.string());
  if (tasks.empty()) log_line("shards of " + name + " unchanged");
}

[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << PROG << ": " << why << "\nusage: " << PROG
            << " -index DIR [-incremental=BOOL] [-submodules=BOOL] [-shard_limit BYTES] REPO...\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string index_dir;
  std::vector<std::string> repos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-index" || a == "--index") {
      if (i + 1 >= argc) usage_error("-index needs a directory");
      index_dir = argv[++i];
    } else if (starts_with(a, "-index=") || starts_with(a, "--index=")) {
      index_dir = a.substr(a.find('=') + 1);
    } else if (a == "-shard_limit" || starts_with(a, "-shard_limit=")) {
      std::string v = a == "-shard_limit" ? (i + 1 < argc ? argv[++i] : "") : a.substr(a.find('=') + 1);
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1) usage_error("-shard_limit takes a positive number of bytes");
      shard_limit = n;
    } else if (starts_with(a, "-") && a.find('=') != std::string::npos) {
      // boolean and valued flags in -flag=value form are accepted and ignored
    } else if (a == "-incremental" || a == "-submodules" || a == "-require_ctags" || a == "-disable_ctags") {
    } else if (starts_with(a, "-")) {
      usage_error("unknown flag " + a);
    } else {
      repos.push_back(a);
    }
  }
  if (repos.empty()) usage_error("no repository given");
  if (index_dir.empty()) {
    const char* home = std::getenv("HOME");
    index_dir = std::string(home ? home : ".") + "/.zoekt";
  }
  for (const std::string& repo : repos) {
    try {
      std::error_code ec;
      fs::create_directories(index_dir, ec);
      if (ec) throw Fatal("cannot create the index directory " + index_dir + ": " + ec.message());
      index_repository(repo, index_dir);
    } catch (const Fatal& e) {
      std::cerr << PROG << ": " << e.what() << std::endl;
      return 1;
    } catch (const std::bad_alloc&) {
      std::cerr << PROG << ": " << repo << ": out of memory while indexing" << std::endl;
      return 1;
    } catch (const std::exception& e) {
      // Whatever else fails says where: a library's own text alone ("stoll")
      // names nothing the user can act on.
      std::cerr << PROG << ": " << repo << ": indexing failed: " << e.what() << std::endl;
      return 1;
    }
  }
  return 0;
}
