// The index run's side of the semantic stage: the prepare and finish halves
// around the syntax build, the per-file hook that shares the build's parse
// with the chunker, the report lines, and the pieces of the index command's
// install offer. A missing semantic extra or a failed stage never fails the
// run: every function here reports on the sink and returns a value saying
// whether a vector table was built. Ctrl+C (vorlan::Interrupted) is never
// caught.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorlan/indexer/index_run.hpp"
#include "vorlan/semantic/stage.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::indexer {

// The prepared work, or none when the stage is skipped (extra not installed:
// SEMANTIC_SKIPPED_LINE) or failed (its warning line). A previous vector table
// that cannot be read gets one warning line and is rebuilt in full by the
// finish. `manifest` may be null.
std::optional<semantic::SemanticWork> prepare_semantic_stage(const std::filesystem::path& repo_path,
                                                             const std::string& slug, const config::Root& root,
                                                             const std::vector<std::string>& include_prefixes,
                                                             const synsnap::SourceManifest* manifest,
                                                             const LineSink& sink);

// Finishes the stage and prints its report; true when the table was built.
// Writes a debug line for each input whose prepared chunks were cut from other
// bytes (the finish cuts such a file again).
bool finish_semantic_stage(semantic::SemanticWork& work, const semantic::PreparedChunks& prepared_chunks,
                           syntax::ParserPool& pool, const LineSink& sink);

// The report's lines, in order.
std::vector<std::string> semantic_report_lines(const semantic::SemanticIndexReport& report);

// The per-file hook of the syntax build: chunks each file it is handed with
// the build's tree into `chunks`. After the first error it chunks nothing
// more and keeps that error. A file whose bytes are not valid UTF-8 is
// chunked without the tree (its offsets would not fit the decoded text).
class ChunkCollector {
 public:
  explicit ChunkCollector(syntax::ParserPool& pool) : pool_(pool) {}
  void operator()(const synsnap::CapturedFile& captured, std::string_view data, const syntax::Tree& tree);
  semantic::PreparedChunks& chunks() { return chunks_; }
  // The first error's text, none while there was none.
  const std::optional<std::string>& error() const { return error_; }

 private:
  syntax::ParserPool& pool_;
  semantic::PreparedChunks chunks_;
  std::optional<std::string> error_;
};

// The stage alone (after an install): under the slug's build lock, prepare
// from the work tree and finish with a pool of its own. False when skipped,
// failed or the lock is busy (its warning line then).
bool run_semantic_stage(const std::filesystem::path& repo_path, const std::string& slug, const config::Root& root,
                        const std::vector<std::string>& include_prefixes, const LineSink& sink);

// True when the semantic extra is not installed where it is loaded from.
bool semantic_extra_missing();
// True when standard input and standard output are both terminals.
bool at_interactive_tty();

// The installer's argument list: "vorlan-extras install --prefix <the
// running program's installation> vorlan-mcp[semantic]".
std::vector<std::string> install_command();
// The same as shown to the user (the requirement in double quotes).
std::string install_command_text();
// Runs the installer found on PATH, without a shell, stdin from /dev/null,
// output discarded, in its own process group, for at most 600 s. True when it
// exited with status 0; false when it is not found, cannot start, times out
// (its group is killed) or fails. Interrupted on Ctrl+C (its group is killed).
bool install_semantic_extra();

}  // namespace vorlan::indexer
