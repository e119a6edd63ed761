// Where a model's files come from: a local directory, or the model hub's cache
// in the layout the hub's own clients use, filled from the hub on demand.
//
//   <cache>/models--<org>--<name>/snapshots/<commit>/<file>
//   <cache>/models--<org>--<name>/refs/<revision>      (the commit a branch names)
//   <cache>/models--<org>--<name>/.no_exist/<commit>/<file>   (known absent)
//
// <cache> is HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub.
// Files are fetched from <HF_ENDPOINT>/<name>/resolve/<revision>/<file> into a
// temporary file that is renamed into place; HF_HUB_OFFLINE forbids fetching;
// HF_TOKEN is sent as a bearer token and appears in no message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorlan::embeddings::encoder {

// A step of a large download: `done` of `total` bytes of `label` ("<model>
// <file>"), reported whenever the whole percentage changes, then once more
// with `finished` when the transfer ends (whatever its outcome).
struct DownloadProgress {
  std::string label;
  std::int64_t done = 0;
  std::int64_t total = 0;
  int percent = 0;
  bool finished = false;
};

struct HubSettings {
  std::filesystem::path cache_dir;
  std::string endpoint;  // without a trailing "/"
  bool offline = false;
  std::optional<std::string> token;
  // Told about large downloads; none: they run silently. Called on the
  // downloading thread; it must not throw.
  std::function<void(const DownloadProgress&)> on_progress;
};

// The settings the environment gives, with no progress sink.
HubSettings hub_settings_from_env();

class ModelFolder {
 public:
  // `revision` none: the hub's "main". A name that is an existing directory is
  // used as it is. Throws InvalidArgumentError for a name or revision that
  // cannot name a hub repository safely.
  ModelFolder(std::string name, std::optional<std::string> revision, HubSettings settings);

  // The local path of `file` (relative, "/"-separated), fetched first when it
  // is missing. When the model has no such file: none, or with `required` an
  // error. Every error names the model, the revision, the file and the cause.
  std::optional<std::filesystem::path> file(const std::string& file, bool required);

  // "'<name>' at revision <revision>", for messages.
  std::string describe() const;

 private:
  std::optional<std::filesystem::path> fetch(const std::string& file, bool required);
  [[noreturn]] void fail(const std::string& file, const std::string& cause) const;

  std::string name_;
  std::optional<std::string> revision_;
  HubSettings settings_;
  std::optional<std::filesystem::path> local_;  // the name is a directory
  std::filesystem::path repo_dir_;
  std::optional<std::string> commit_;
};

}  // namespace vorlan::embeddings::encoder
