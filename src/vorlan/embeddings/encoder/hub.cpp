/*
 * Finds the files of a model in a local folder or in a hub cache, and downloads with libcurl what
 * the cache lacks. The constructor picks between the two sources and, for a hub model, tries to
 * learn the commit without using the network. file() then looks in the snapshot of that commit,
 * next at the markers for files known to be absent, and last calls fetch(). The commit in commit_
 * ties the files together: once known, it is used for lookups and downloads alike, so a model is
 * not mixed from two revisions.
 */
#include "vorlan/embeddings/encoder/hub.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/text.hpp"

namespace fs = std::filesystem;

namespace vorlan::embeddings::encoder {

namespace {

constexpr std::string_view PUBLIC_ENDPOINT = "https://huggingface.co";
// Files below 16 MiB download without progress reports.
constexpr curl_off_t PROGRESS_THRESHOLD = 16 * 1024 * 1024;
// Where the hub cannot be reached, the model can still come from a folder.
constexpr std::string_view LOCAL_MODEL_HINT =
    "; without the model hub, set VORLAN_EMBEDDING_MODEL to a local folder that holds the model";

// An empty variable counts as unset here, unlike in the helper of the same name in embeddings.cpp.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Case and surrounding blanks are ignored, so " True " is on; "0", "false" and unknown words are
// off.
bool truthy(const std::optional<std::string>& v) {
  if (!v) return false;
  const std::string s = ascii_lower(strip(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// Accepts exactly 40 lowercase hex digits. A value that passes can serve as a single directory
// name under snapshots/, and a branch name such as "main" does not pass.
bool is_commit(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool repo_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// A hub repository id: "name" or "org/name" of [A-Za-z0-9._-], no "..", no "--".
bool valid_repo_id(const std::string& name) {
  const auto parts = split(name, "/");
  if (parts.empty() || parts.size() > 2) return false;
  for (std::string_view p : parts) {
    // "--" is refused because it stands for "/" in cache folder names: "a/b" is stored under
    // models--a--b, and a repository called "a--b" would land in the same folder.
    if (p.empty() || p == "." || p == ".." || p.find("..") != std::string_view::npos ||
        p.find("--") != std::string_view::npos) {
      return false;
    }
    for (char c : p) {
      if (!repo_char(c)) return false;
    }
  }
  return true;
}

// A relative "/"-separated path with no empty, "." or ".." component.
bool safe_relative(std::string_view path) {
  // Joining an absolute path with the filesystem "/" operator would discard the cache directory on
  // its left.
  if (path.empty() || path.front() == '/') return false;
  for (std::string_view p : split(path, "/")) {
    if (p.empty() || p == "." || p == "..") return false;
  }
  // A NUL byte would cut the path short once it is passed to the system as a C string.
  return path.find('\0') == std::string_view::npos;
}

// Works byte by byte on unsigned values, so bytes above 127 index the hex table correctly. With
// keep_slash off, a revision "refs/pr/1" becomes "refs%2Fpr%2F1" and stays one URL segment; names
// and file paths keep their slashes.
std::string url_escape(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (repo_char(static_cast<char>(c)) || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// State shared between fetch() and the libcurl callbacks during one transfer. The file handle and
// the progress function are borrowed, so both must outlive the transfer. last_percent starts at -1
// so that 0 % counts as a change and is reported.
struct Transfer {
  std::FILE* out = nullptr;
  long status = 0;
  std::string repo_commit;
  std::string error_code;
  std::string label;
  const std::function<void(const DownloadProgress&)>* on_progress = nullptr;
  bool progress_shown = false;
  bool interrupted = false;
  int last_percent = -1;
};

// Called for each header line, including those of redirect responses. The data is not
// NUL-terminated, and returning anything but its full length would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (starts_with(line, "HTTP/")) {
    // A status line begins a new response, so an error code from an earlier hop is dropped.
    // repo_commit is kept, since the commit may be named by the redirecting response and not by
    // the final one.
    t->error_code.clear();
    return size * n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string key = ascii_lower(line.substr(0, colon));
  const std::string value(strip(line.substr(colon + 1)));
  if (key == "x-repo-commit") t->repo_commit = value;
  if (key == "x-error-code") t->error_code = value;
  return size * n;
}

// A non-zero return makes libcurl abort; the interrupted flag lets fetch() tell this apart from a
// network failure.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (interrupt_requested()) {
    t->interrupted = true;
    return 1;
  }
  // libcurl passes a total of 0 while the size is unknown, so the threshold also prevents a
  // division by zero. At 8 of 32 MiB the percentage is 25, and repeated calls at 25 report nothing
  // more.
  if (*t->on_progress && total >= PROGRESS_THRESHOLD) {
    const int percent = static_cast<int>(now * 100 / total);
    if (percent != t->last_percent) {
      t->last_percent = percent;
      (*t->on_progress)(DownloadProgress{t->label, now, total, percent, false});
      t->progress_shown = true;
    }
  }
  return 0;
}

std::once_flag curl_once;

}  // namespace

// HF_HUB_CACHE is used as it stands, whereas HF_HOME gets "hub" appended. Without a HOME the cache
// falls under the root directory.
HubSettings hub_settings_from_env() {
  HubSettings s;
  if (auto v = env("HF_HUB_CACHE")) {
    s.cache_dir = *v;
  } else if (auto h = env("HF_HOME")) {
    s.cache_dir = fs::path(*h) / "hub";
  } else {
    const char* home = std::getenv("HOME");
    s.cache_dir = fs::path(home && *home ? home : "/") / ".cache" / "huggingface" / "hub";
  }
  std::string endpoint(env("HF_ENDPOINT").value_or(std::string(PUBLIC_ENDPOINT)));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  s.endpoint = endpoint;
  s.offline = truthy(env("HF_HUB_OFFLINE"));
  s.token = env("HF_TOKEN");
  return s;
}

ModelFolder::ModelFolder(std::string name, std::optional<std::string> revision, HubSettings settings)
    : name_(std::move(name)), revision_(std::move(revision)), settings_(std::move(settings)) {
  std::error_code ec;
  // An existing directory wins over a repository of the same name. The revision then plays no
  // part, and repo_dir_ and commit_ stay unset.
  if (!name_.empty() && fs::is_directory(name_, ec)) {
    local_ = fs::path(name_);
    return;
  }
  if (!valid_repo_id(name_)) {
    throw InvalidArgumentError("embedding model " + quote_repr(name_) +
                               " is neither a directory nor a model hub repository id");
  }
  const std::string rev = revision_.value_or("main");
  if (!safe_relative(rev)) {
    throw InvalidArgumentError("embedding model revision " + quote_repr(rev) + " is not a valid revision");
  }
  std::string folder = "models--" + name_;
  // Ends because the replacement contains no slash; "BAAI/bge-m3" becomes "models--BAAI--bge-m3".
  for (std::size_t p; (p = folder.find('/')) != std::string::npos;) folder.replace(p, 1, "--");
  repo_dir_ = settings_.cache_dir / folder;
  // A full commit needs no lookup. A branch or tag takes the commit recorded by an earlier
  // download; if the record is absent or malformed, commit_ stays empty and the first response
  // from the hub supplies it.
  if (is_commit(rev)) {
    commit_ = rev;
  } else if (auto ref = read_file_if_exists(repo_dir_ / "refs" / rev)) {
    const std::string c(strip(*ref));
    if (is_commit(c)) commit_ = c;
  }
}

std::string ModelFolder::describe() const {
  return quote_repr(name_) + " at revision " + revision_.value_or("main");
}

void ModelFolder::fail(const std::string& file, const std::string& cause) const {
  throw Error("cannot load embedding model " + describe() + ": " + file + ": " + cause);
}

// Returns nothing only for an optional file known to be absent; a required one throws instead.
std::optional<fs::path> ModelFolder::file(const std::string& file, bool required) {
  if (!safe_relative(file)) fail(file, "not a safe relative path inside the model");
  if (local_) {
    const fs::path p = *local_ / file;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
    if (required) fail(file, "no such file in " + local_->string());
    return std::nullopt;
  }
  if (commit_) {
    const fs::path p = repo_dir_ / "snapshots" / *commit_ / file;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
    // An earlier 404 left this marker, which saves asking the hub again for an optional file the
    // commit lacks.
    if (fs::exists(repo_dir_ / ".no_exist" / *commit_ / file, ec)) {
      if (required) fail(file, "the model has no such file");
      return std::nullopt;
    }
  }
  // This fails for optional files too: with neither a copy nor a marker, it is unknown whether the
  // model has the file.
  if (settings_.offline) {
    fail(file, "not in the local cache " + repo_dir_.string() + " and downloading is disabled (HF_HUB_OFFLINE)" +
                   std::string(LOCAL_MODEL_HINT));
  }
  return fetch(file, required);
}

std::optional<fs::path> ModelFolder::fetch(const std::string& file, bool required) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The commit is preferred over the branch name, so a branch that moves between two downloads
  // does not change what is fetched.
  const std::string rev = commit_.value_or(revision_.value_or("main"));
  const std::string url = settings_.endpoint + "/" + url_escape(name_, true) + "/resolve/" +
                          url_escape(rev, false) + "/" + url_escape(file, true);
  std::error_code ec;
  fs::create_directories(repo_dir_, ec);
  if (ec) fail(file, "cannot create " + repo_dir_.string() + ": " + ec.message());
  // Placed inside repo_dir_ so the final rename normally stays on one filesystem, with a random
  // name so that parallel downloads don't write to the same file.
  const fs::path tmp = repo_dir_ / (".download-" + uuid4_hex() + ".incomplete");
  // Closes and deletes the partial file on every early exit, exceptions included. Clearing path
  // after the rename turns the deletion off.
  struct Cleanup {
    fs::path path;
    std::FILE* f = nullptr;
    ~Cleanup() {
      if (f) std::fclose(f);
      std::error_code e;
      if (!path.empty()) fs::remove(path, e);
    }
  } cleanup{tmp};
  Transfer t;
  t.out = cleanup.f = std::fopen(tmp.c_str(), "wbe");
  if (!t.out) fail(file, errno_text("cannot create", tmp, errno));
  t.label = name_ + " " + file;
  t.on_progress = &settings_.on_progress;

  CURL* curl = curl_easy_init();
  if (!curl) fail(file, "cannot start an HTTP transfer");
  // libcurl does not copy the header list, so the guard keeps it alive until the transfer is over.
  struct CurlGuard {
    CURL* c;
    curl_slist* h = nullptr;
    ~CurlGuard() {
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    }
  } guard{curl};
  if (settings_.token) {
    guard.h = curl_slist_append(guard.h, ("Authorization: Bearer " + *settings_.token).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, guard.h);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own protocol list, so a redirect cannot lead to a file: address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals, which matters in a program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "vorlan");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up after 120 seconds below one byte per second. There is no limit on total time, so a
  // large file may take as long as it needs.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call needs. A
  // short write returns fewer bytes than were offered, and libcurl then stops with an error.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
    return std::fwrite(d, s, n, static_cast<Transfer*>(u)->out) * s;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl would not call on_progress, and an interrupt would go unnoticed during
  // the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  if (t.progress_shown) settings_.on_progress(DownloadProgress{t.label, 0, 0, t.last_percent, true});
  // Comes before the rc test, because an aborted transfer also returns an error code and would be
  // reported as a failed download.
  if (t.interrupted) throw Interrupted{};
  if (rc != CURLE_OK)
    fail(file, "download from " + url + " failed: " + (*errbuf ? errbuf : curl_easy_strerror(rc)) +
                   std::string(LOCAL_MODEL_HINT));
  // HTTP errors get this far because libcurl counts a delivered 404 or 500 as a successful
  // transfer; the error body is in the temporary file, which Cleanup deletes.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (!t.repo_commit.empty() && is_commit(t.repo_commit)) {
    if (!commit_) commit_ = t.repo_commit;
  }
  // Only a 404 about the file itself counts as absence; an unknown repository or revision is an
  // error even for an optional file.
  if (status == 404 && t.error_code != "RepoNotFound" && t.error_code != "RevisionNotFound") {
    if (commit_) {
      const fs::path marker = repo_dir_ / ".no_exist" / *commit_ / file;
      fs::create_directories(marker.parent_path(), ec);
      if (!ec) write_file(marker, "");
    }
    if (required) fail(file, "the model has no such file (" + url + ")");
    return std::nullopt;
  }
  if (status != 200) {
    std::string why = "HTTP " + std::to_string(status) + " from " + url;
    if (!t.error_code.empty()) why += " (" + t.error_code + ")";
    if (status == 401 || status == 403) why += "; a gated or private model needs HF_TOKEN";
    fail(file, why);
  }
  // The commit names the snapshot directory, so without one there is nowhere to store the file.
  if (!commit_) fail(file, "the hub named no commit for the revision (no X-Repo-Commit header)");
  if (std::fflush(t.out) != 0 || std::fclose(t.out) != 0) {
    cleanup.f = nullptr;
    fail(file, errno_text("cannot write", tmp, errno));
  }
  cleanup.f = nullptr;
  const fs::path dest = repo_dir_ / "snapshots" / *commit_ / file;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) fail(file, "cannot create " + dest.parent_path().string() + ": " + ec.message());
  // The file appears under its final name only after the download is complete, so file() can take
  // mere existence as a cache hit.
  fs::rename(tmp, dest, ec);
  if (ec) fail(file, "cannot move the download into " + dest.string() + ": " + ec.message());
  cleanup.path.clear();
  const std::string rev_name = revision_.value_or("main");
  // Records which commit the branch or tag stood for, which the constructor reads next time. A
  // revision that is itself a commit needs no such record.
  if (!is_commit(rev_name)) {
    const fs::path ref = repo_dir_ / "refs" / rev_name;
    vorlan::create_directories(ref.parent_path());
    write_file_atomically(ref, *commit_);
  }
  return dest;
}

}  // namespace vorlan::embeddings::encoder
