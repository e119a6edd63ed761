// The semantic stage's glue on the index run's side, and the install offer's
// building blocks.
#include "vorlan/indexer/semantic_stage.hpp"
#include "vorlan/indexer/internal.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/embeddings/embeddings.hpp"
#include "vorlan/jobs/jobs.hpp"

namespace vorlan::indexer {

namespace fs = std::filesystem;

namespace {

// The escapes are the UTF-8 bytes of a dash. The space after them also ends the last hex escape,
// which would swallow a hex digit placed directly behind it.
constexpr std::string_view SKIPPED = "semantic indexing skipped \xe2\x80\x94 ";
constexpr std::string_view FAILED = "warning: semantic indexing failed (index still published): ";
constexpr std::string_view REQUIREMENT = "vorlan-mcp[semantic]";
constexpr std::string_view INSTALLER = "vorlan-extras";
constexpr std::chrono::seconds INSTALL_LIMIT{600};

// An empty sink drops the line, so callers need no check of their own.
void emit(const LineSink& sink, const std::string& line) {
  if (sink) sink(line);
}

// The installation the running program lives in: <prefix>/bin/vorlan.
fs::path own_prefix() {
  std::error_code ec;
  // The kernel's link names the running executable whatever argv[0] or PATH say: /opt/v/bin/vorlan
  // gives /opt/v after the two parent steps. An unreadable link gives an empty path instead of an
  // exception.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path();
}

}  // namespace

std::optional<semantic::SemanticWork> prepare_semantic_stage(const fs::path& repo_path, const std::string& slug,
                                                             const config::Root& root,
                                                             const std::vector<std::string>& include_prefixes,
                                                             const synsnap::SourceManifest* manifest,
                                                             const LineSink& sink) {
  // Without the encoder nothing of the stage can finish: skip before any
  // file is read or chunked.
  if (semantic_extra_missing()) {
    emit(sink, std::string(detail::SEMANTIC_SKIPPED_LINE));
    return std::nullopt;
  }
  try {
    semantic::SemanticWork work = semantic::prepare_semantic(
        repo_path, slug, {.root = root, .include_prefixes = include_prefixes, .manifest = manifest});
    // An unreadable old table is no failure: the warning goes out and the work is still returned.
    if (work.unreadable_table)
      emit(sink, "warning: the vector table of " + slug + " cannot be read (" + *work.unreadable_table +
                     ") \xe2\x80\x94 rebuilding it in full");
    return work;
  } catch (const embeddings::SemanticExtraMissingError& e) {
    // Handlers are tried in order, so this one must stay ahead of the general one for a missing
    // extra to read as skipped, not failed. The check at the top sees only whether the file
    // exists, so the extra can still turn out missing here.
    emit(sink, std::string(SKIPPED) + e.what());
  } catch (const std::exception& e) {
    emit(sink, std::string(FAILED) + e.what());
  }
  return std::nullopt;
}

std::vector<std::string> semantic_report_lines(const semantic::SemanticIndexReport& report) {
  std::vector<std::string> lines;
  lines.push_back("semantic: " + std::to_string(report.rows) + " chunks from " + std::to_string(report.files) +
                  " files");
  for (const semantic::SkippedFile& s : report.skipped)
    lines.push_back("semantic: skipped " + s.file_path + " (" + s.reason + ")");
  if (report.token_stats)
    lines.push_back("semantic: chunk tokens p50=" + std::to_string(report.token_stats->p50) +
                    " p90=" + std::to_string(report.token_stats->p90) +
                    " max=" + std::to_string(report.token_stats->max));
  // An empty warning text counts as none; otherwise a bare "warning: " would be printed.
  if (report.prefix_warning && !report.prefix_warning->empty()) lines.push_back("warning: " + *report.prefix_warning);
  // Three cases: no value means truncation was not measured and says so, 0 adds no line, and 3
  // gives "warning: 3 chunks exceeded ...".
  if (!report.truncated)
    lines.push_back("semantic: could not measure truncation");
  else if (*report.truncated > 0)
    lines.push_back("warning: " + std::to_string(*report.truncated) +
                    " chunks exceeded the model's token limit and were truncated");
  return lines;
}

bool finish_semantic_stage(semantic::SemanticWork& work, const semantic::PreparedChunks& prepared_chunks,
                           syntax::ParserPool& pool, const LineSink& sink) {
  // This loop only reports. The prepared chunks are const and go to the finish whole, stale ones
  // included.
  for (const semantic::SemanticInput& in : work.inputs) {
    auto it = prepared_chunks.find(in.file_path);
    if (it == prepared_chunks.end()) continue;
    for (const chunker::Chunk& c : it->second) {
      if (c.file_hash != in.file_hash) {
        emit(sink, "debug: semantic: discarding prepared chunks for " + in.file_path +
                       " \xe2\x80\x94 file hash changed between syntax capture and semantic finish; "
                       "re-chunking from source");
        // One differing hash condemns the whole file, so a file with 12 stale chunks gets one
        // debug line, not 12.
        break;
      }
    }
  }
  try {
    const semantic::SemanticIndexReport report = semantic::finish_semantic(work, prepared_chunks, pool);
    // The lines are built once the finish has returned, so a finish that throws leaves no partial
    // report before its warning.
    for (const std::string& line : semantic_report_lines(report)) emit(sink, line);
    return true;
  } catch (const embeddings::SemanticExtraMissingError& e) {
    emit(sink, std::string(SKIPPED) + e.what());
  } catch (const std::exception& e) {
    emit(sink, std::string(FAILED) + e.what());
  }
  return false;
}

void ChunkCollector::operator()(const synsnap::CapturedFile& captured, std::string_view data,
                                const syntax::Tree& tree) {
  // The first error is final: later files return here at once, while chunks collected earlier stay
  // in place.
  if (error_) return;
  try {
    // Decoding can change lengths: a stray 0xFF byte becomes U+FFFD, three bytes long, which
    // shifts every later offset by two.
    const bool valid = is_valid_utf8(data);
    const std::string text = valid ? std::string(data) : decode_utf8_replace(data);
    chunker::ChunkOptions options{.pool = &pool_};
    // The tree's byte offsets are those of `data`: they fit the text only
    // when decoding changed nothing.
    if (valid) options.tree = tree;
    // The right side is evaluated before the map is touched, so a throwing chunk_file leaves no
    // empty entry for the path. The captured hash goes along because finish_semantic_stage
    // compares chunk hashes with those of its inputs.
    chunks_[captured.file_path] = chunker::chunk_file(captured.file_path, text, captured.file_hash.value_or(""),
                                                      captured.language.value_or(""), options);
  } catch (const std::exception& e) {
    // Kept as text rather than rethrown, so a chunking error does not break off the syntax build
    // that calls this hook.
    error_ = e.what();
  }
}

bool run_semantic_stage(const fs::path& repo_path, const std::string& slug, const config::Root& root,
                        const std::vector<std::string>& include_prefixes, const LineSink& sink) {
  // A watcher's run, the dashboard's or a removal may start meanwhile: the
  // table is written only under the slug's build lock.
  std::optional<jobs::BuildLock> lock;
  try {
    // The optional lives outside the try block so that the lock is held through both prepare and
    // finish; a lock local to the block would be gone before either began.
    lock.emplace(slug, root);
  } catch (const jobs::BuildLockHeld&) {
    emit(sink, std::string("warning: semantic indexing skipped \xe2\x80\x94 another index is already running for ") +
                   quote_repr(slug));
    return false;
  }
  std::optional<semantic::SemanticWork> work =
      prepare_semantic_stage(repo_path, slug, root, include_prefixes, nullptr, sink);
  if (!work) return false;
  syntax::ParserPool pool;
  // With an empty map the stale-chunk loop finds nothing to report, and no chunks from an earlier
  // parse are reused.
  return finish_semantic_stage(*work, {}, pool, sink);
}

bool semantic_extra_missing() {
  std::error_code ec;
  // The error_code overload does not throw: a path that is absent or cannot be examined counts as
  // missing. A symlink to a regular file counts as installed.
  return !fs::is_regular_file(embeddings::semantic_extra_path(), ec);
}

bool at_interactive_tty() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

std::vector<std::string> install_command() {
  // Each element reaches the installer as one argument without a shell, so the brackets in the
  // requirement need no quoting here.
  return {std::string(INSTALLER), "install", "--prefix", own_prefix().string(), std::string(REQUIREMENT)};
}

// Meant for pasting into a shell, where unquoted square brackets could be taken as a file name
// pattern; hence the double quotes that install_command leaves out.
std::string install_command_text() {
  return std::string(INSTALLER) + " install --prefix " + own_prefix().string() + " \"" + std::string(REQUIREMENT) +
         "\"";
}

bool install_semantic_extra() {
  ProcessOptions o;
  o.input = "";  // as from /dev/null: the installer never waits on the terminal
  o.timeout = INSTALL_LIMIT;
  try {
    // A non-zero exit or a timeout comes back through ok(), whereas a failed start is thrown, so
    // false is reached by two routes.
    return process_runner().run(install_command(), o).ok();
  } catch (const ProcessStartError&) {
    return false;
  }
}

}  // namespace vorlan::indexer
