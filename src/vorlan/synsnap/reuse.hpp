// The two things an index run shares between its stages around the syntax
// snapshot, each with one owner here, so that the run itself is a plain
// sequence of stages:
//
//   PreviousSnapshot  open the live snapshot -> integrity check (a thread of
//                     its own) -> reusable hashes for the capture -> row
//                     reuse in the syntax build, or a full build without it
//   ScratchCopies     the capture writes copies -> each declared reader (the
//                     syntax build, the semantic stage) says when it is done
//                     -> the copies are removed (a thread of its own)
//
// Neither is thread-safe: the run's thread drives both. Their own threads
// never outlive them.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::synsnap {

// A read-only connection to the slug's live snapshot, or none when nothing
// usable is published: no pointer, an unreadable or empty one, one that is not
// a plain file name of the directory, or one naming a missing file. A pointer
// that is not UTF-8 raises UnicodeDecodeError, one that is not a file (a
// directory, a FIFO) vorlan::Error; a failing open raises SqliteError.
std::optional<sqlite::Connection> open_previous_snapshot(std::string_view slug, const config::Root& root);

// Who reads the scratch copies once the capture has written them.
enum class CopyReader { SyntaxBuild, SemanticStage };

class PreviousSnapshot;

// The scratch copies of one run's capture, from the capture to their removal.
class ScratchCopies {
 public:
  // Copies go under `scratch_dir`. The syntax build is always a reader;
  // `semantic_stage` declares the semantic stage one too.
  ScratchCopies(std::filesystem::path scratch_dir, bool semantic_stage);
  // Stops a removal still under way; what it did not reach stays.
  ~ScratchCopies();
  ScratchCopies(const ScratchCopies&) = delete;
  ScratchCopies& operator=(const ScratchCopies&) = delete;

  // True when the syntax build is the only reader left: the capture may then
  // leave out the copies of files whose rows are reused, and the build may
  // unlink each copy once it has read it.
  bool syntax_build_reads_last() const { return !readers_.count(CopyReader::SemanticStage); }

  // The capture of the sources, its copies under the scratch directory (see
  // capture_sources; `listed` as CaptureOptions::listed). With `previous`
  // and the syntax build reading last, a file whose rows the snapshot offers
  // is hashed but not copied and one whose stamp at `stamps_path` is
  // unchanged is not read. Whatever reading the unchecked snapshot raises
  // counts only once its check has passed; after a failed check the capture
  // is taken without it. Throws as capture_sources.
  const SourceManifest& capture(const std::filesystem::path& repo_path, const std::vector<git::IndexEntry>* listed,
                                PreviousSnapshot& previous, syntax::ParserPool& pool,
                                const std::filesystem::path& stamps_path);
  const SourceManifest& manifest() const { return manifest_; }

  // Before a full build after one that counted on the previous snapshot:
  // captures again, into a directory of its own, when a copy the build needs
  // is missing (the capture left it out, or the attempt unlinked it).
  void complete_for_full_build(const std::filesystem::path& repo_path, const std::vector<git::IndexEntry>* listed,
                               bool attempt_unlinked);

  // `reader` is done with the copies; once every declared reader is, the
  // remaining copies are unlinked on a thread of its own while the run goes
  // on. A reader that was not declared, or is done already, changes nothing.
  void done(CopyReader reader);
  // Waits for the removal (which must have started) and throws its error.
  void finish();

 private:
  void remove_all();

  std::filesystem::path scratch_dir_;
  std::set<CopyReader> readers_;
  SourceManifest manifest_;
  std::vector<std::filesystem::path> removing_;
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
  std::thread removal_;
};

// The live snapshot of a slug, opened for reuse before the capture. Its
// integrity check runs on a connection and a thread of its own while the run
// goes on (it reads the whole file); the run uses the snapshot meanwhile and
// rebuilds without it if the check fails.
class PreviousSnapshot {
 public:
  // Opens the slug's live snapshot (open_previous_snapshot) and starts its
  // check. A snapshot that cannot be opened is none, and warning() says why.
  PreviousSnapshot(std::string slug, const config::Root& root);
  // Waits for the check.
  ~PreviousSnapshot();
  PreviousSnapshot(const PreviousSnapshot&) = delete;
  PreviousSnapshot& operator=(const PreviousSnapshot&) = delete;

  // The snapshot to reuse, unchecked until checked() says so; null when there
  // is none or it failed to open.
  sqlite::Connection* get() { return conn_ ? &*conn_ : nullptr; }

  // Waits for the check; false when it failed, and from then on there is no
  // snapshot to reuse and warning() says why. Interrupted when Ctrl+C ended
  // the check.
  bool checked();

  // The line to send where the syntax build begins, once it is known.
  const std::optional<std::string>& warning() const { return warning_; }

  // The syntax database of `copies`' capture at `syntax_db` (build_synsnap
  // with `pool`, `parse_for` and `on_parsed`), reusing this snapshot's rows
  // for unchanged files. With a hook the build waits for the check first (the
  // hook sees every parse once). A build that fails while the check fails,
  // or that the check fails after, is done again in full, after a new capture
  // when copies are missing, and warning() goes to `on_warning` before it; a
  // failure of a sound snapshot's build is the build's own and passes on.
  // Tells `copies` when the syntax build is done. Throws as build_synsnap.
  SyntaxBuildReport build(ScratchCopies& copies, const std::filesystem::path& repo_path,
                          const std::vector<git::IndexEntry>* listed, const std::filesystem::path& syntax_db,
                          syntax::ParserPool& pool, const std::set<std::string, std::less<>>& parse_for,
                          const ParsedHook& on_parsed, const std::function<void(const std::string&)>& on_warning);

 private:
  std::string unreadable(const std::string& why) const;

  std::string slug_;
  std::optional<sqlite::Connection> conn_;
  std::optional<std::string> warning_;
  std::optional<std::string> verdict_;
  bool interrupted_ = false;
  bool captured_with_it_ = false;  // the capture counted on this snapshot
  std::thread check_;
  friend class ScratchCopies;
};

}  // namespace vorlan::synsnap
