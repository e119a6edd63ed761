// SCIP language detection, tool version gates, the Swift and Java indexer
// specifics, and one SCIP enrichment attempt.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::indexer {

// Maps a file suffix to its language and command. Two suffixes may share an indexer, as .java and
// .kt do. Each suffix in EXT_PRIORITY needs a row here, or detect_language ends in its final
// throw.
const std::vector<SuffixIndexer> LANGUAGE_INDEXERS = {
    {".ts", {"typescript", {"scip-typescript", "index"}}},
    {".tsx", {"typescript", {"scip-typescript", "index"}}},
    {".py", {"python", {"scip-python", "index"}}},
    {".java", {"java", {"scip-java", "index"}}},
    {".kt", {"java", {"scip-java", "index"}}},
    {".swift", {"swift", {"scip-swift"}}},
};

// The order settles ties in detect_language: with three .ts and three .py files, .ts wins because
// it stands earlier.
const std::vector<std::string> EXT_PRIORITY = {".ts", ".tsx", ".py", ".java", ".kt", ".swift"};

// Repeats the commands of LANGUAGE_INDEXERS by language, for runs that start from a language name.
// A changed command has to be changed in both tables.
const std::vector<LanguageIndexer> INDEXER_BY_LANGUAGE = {
    {"typescript", {"scip-typescript", "index"}},
    {"python", {"scip-python", "index"}},
    {"java", {"scip-java", "index"}},
    {"swift", {"scip-swift"}},
};

std::optional<std::vector<std::string>> indexer_for_language(std::string_view language) {
  for (const auto& entry : INDEXER_BY_LANGUAGE)
    if (entry.language == language) return entry.indexer_cmd;
  return std::nullopt;
}

std::vector<std::string> scip_languages() {
  std::vector<std::string> names;
  for (const auto& entry : INDEXER_BY_LANGUAGE) names.push_back(entry.language);
  std::sort(names.begin(), names.end());
  return names;
}

namespace detail {

// Bash before 4.4 reports the expansion of an empty array as an unbound variable under `set -u`;
// these are the array's name and the message.
const std::array<std::string_view, 2> BASH_SHIM_TOKENS = {"LAUNCHER_ARGS[@]", "unbound variable"};

const std::string_view BASH_SHIM_REMEDY =
    "scip-java's generated javac wrapper requires bash >= 4.4, but this machine's default bash is "
    "older (macOS ships 3.2). Install a newer bash (`brew install bash`), re-run setup.sh to create "
    "the shim, then reindex.";

namespace {

// The suffix of a file name: from its last "." to the end, unless that "." is
// the name's first character.
std::string_view name_suffix(std::string_view name) {
  // "a.test.ts" gives ".ts"; "Makefile" and ".swift" give an empty suffix and so match no table
  // row.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

std::string version_output(const char* program) {
  ProcessResult r;
  ProcessOptions options;
  options.input = std::string();  // never the caller's terminal, as for the steps
  try {
    r = process_runner().run({program, "--version"}, options);
  } catch (const ProgramNotFoundError&) {
    throw IndexingError(std::string(program) + " not found on PATH" + not_found_remedy(program),
                        std::current_exception());
  }
  // Both streams are joined, so the version is found whichever one the program prints it to.
  return output_text(r.out) + "\n" + output_text(r.err);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of ASCII digits at `pos` (saturating); false when there is none.
bool read_number(std::string_view text, std::size_t& pos, std::uint64_t& value) {
  std::size_t start = pos;
  value = 0;
  constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();
  while (pos < text.size() && is_digit(text[pos])) {
    std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a further 5 still
    // fits and gives exactly the maximum; a further 6 exceeds the limit and saturates. Once
    // saturated, the value stays there for the remaining digits.
    value = value > (SATURATED - digit) / 10 ? SATURATED : value * 10 + digit;
    ++pos;
  }
  return pos > start;
}

void gate(const std::optional<VersionTriple>& found, const VersionTriple& minimum,
          const char* program, const char* consequence) {
  // Output without a readable version passes the gate: only a version known to be below the
  // minimum stops the run.
  if (!found || *found >= minimum) return;
  // Compared as a string_view because == on two char pointers would compare addresses, not text.
  const std::string renew = std::string_view(program) == "scip-swift"
                                ? " Install a newer scip-swift from its own releases (setup.sh does not install it)"
                                : " Re-run setup.sh";
  throw IndexingError(std::string(program) + " v" + version_text(*found) + " is too old (need >= v" +
                      version_text(minimum) + "): " + consequence + renew + ", and remove any older " + program +
                      " earlier on PATH.");
}

}  // namespace

std::string not_found_remedy(std::string_view program) {
  // Set-up installs the converter, the TypeScript and Python indexers and the
  // Zoekt programs; these two come only from their own projects.
  if (program == "scip-java" || program == "scip-swift")
    return " \xE2\x80\x94 setup.sh does not install it: install " + std::string(program) +
           " from its own releases and put it on PATH";
  return " \xE2\x80\x94 run setup.sh";
}

std::string scip_version_output() { return version_output("scip"); }
std::string scip_swift_version_output() { return version_output("scip-swift"); }

bool prefers_xcodebuild(const fs::path& repo_path) {
  bool project = false, workspace = false;
  std::error_code ec;
  // Looks at names in the top directory only, without descending. A directory that cannot be read
  // ends the loop without a throw, and what was found so far decides.
  for (fs::directory_iterator it(repo_path, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    project = project || ends_with(name, ".xcodeproj");
    workspace = workspace || ends_with(name, ".xcworkspace");
  }
  return project || workspace;
}

std::vector<std::string> swift_indexer_cmd(const std::vector<std::string>& base_cmd,
                                           const fs::path& repo_path,
                                           const std::optional<std::string>& scheme,
                                           const fs::path& cache_dir) {
  std::vector<std::string> cmd = base_cmd;
  if (prefers_xcodebuild(repo_path)) {
    cmd.insert(cmd.end(), {"--build-tool", "xcodebuild"});
    // The scheme is passed only along with xcodebuild. With scheme "App" the command reads:
    // scip-swift --build-tool xcodebuild --scheme App --cache-dir <dir>. In a repository without
    // an Xcode project or workspace the scheme is silently left out.
    if (scheme && !scheme->empty()) cmd.insert(cmd.end(), {"--scheme", *scheme});
  }
  cmd.insert(cmd.end(), {"--cache-dir", cache_dir.string()});
  return cmd;
}

EnvOverlay java_indexer_env(const config::Root& root) {
  EnvOverlay env;
  const char* inherited = std::getenv("GRADLE_OPTS");
  // Inherited options are kept and the switch is added after them. When GRADLE_OPTS is unset, the
  // leading blank is taken off by strip below.
  std::string opts = std::string(inherited ? inherited : "") + " -Dorg.gradle.parallel=false";
  env["GRADLE_OPTS"] = std::string(strip(decode_utf8_replace(opts)));
  fs::path shims = config::shim_dir(root);
  struct stat st {};
  // stat follows links, so a shim whose target is gone does not count and PATH stays as inherited.
  if (::stat((shims / "bash").c_str(), &st) == 0) {
    const char* path = std::getenv("PATH");
    // With an unset or empty PATH the shim directory stands alone: a trailing ":" would add the
    // current directory to the search.
    env["PATH"] = (path && *path) ? shims.string() + ":" + path : shims.string();
  }
  return env;
}

bool bash_shim_failure(std::string_view output) {
  // Both texts are required, since "unbound variable" alone can come from any shell script that
  // fails under `set -u`.
  return output.find(BASH_SHIM_TOKENS[0]) != std::string_view::npos &&
         output.find(BASH_SHIM_TOKENS[1]) != std::string_view::npos;
}

ScipAttempt attempt_from_text(std::string_view text, registry::ScipState state,
                              const std::optional<std::string>& fallback_reason) {
  std::string readable = decode_utf8_replace(text);
  std::optional<std::string> reason;
  for (std::string_view line : splitlines(readable)) {
    if (has_visible(line)) {
      reason = std::string(line);
      break;
    }
  }
  if (!reason)
    reason = (fallback_reason && !fallback_reason->empty()) ? *fallback_reason : std::string(registry::to_text(state));
  // The reason comes from the decoded text, while stderr_text keeps the original bytes. For "\n
  // error: x" the reason is "  error: x", with its indentation.
  return ScipAttempt{state, reason, std::string(text), std::nullopt};
}

ScipAttempt attempt_from_exception(const Error& exc, registry::ScipState state) {
  return attempt_from_text(exc.what(), state, std::string(exc.type_name()));
}

// Works in four stages: version gates, the indexer writing index.scip, the converter turning that
// into index.db, and a check of the database. An expected failure returns at its stage, so the
// later ones never see a missing or partial input.
ScipAttempt attempt_scip(const fs::path& repo_path, std::string_view language,
                         const std::optional<std::string>& scheme, std::string_view slug,
                         const fs::path& scratch, const config::Root& root,
                         std::chrono::milliseconds step_time_limit) {
  std::optional<std::vector<std::string>> base = indexer_for_language(language);
  if (!base) throw InvalidArgumentError("not a SCIP language: " + std::string(language));

  try {
    // Gates come first, so an old or missing tool is reported before a possibly long indexer run.
    // Too old and not found both arrive as IndexingError and both give UNAVAILABLE.
    check_scip_version();
    if (language == "swift") check_scip_swift_version();
  } catch (const IndexingError& e) {
    return attempt_from_exception(e, registry::ScipState::UNAVAILABLE);
  }

  std::vector<std::string> indexer = *base;
  if (language == "swift") indexer = swift_indexer_cmd(indexer, repo_path, scheme, config::swift_cache_dir(slug, root));
  fs::path index_path = scratch / "index.scip";
  fs::path db_path = scratch / "index.db";

  // The indexers' temporaries (scip-python's pyright-* directories) go into
  // the scratch directory, and with it even when the run is killed.
  const EnvOverlay tmpdir = scratch_tmpdir_env(scratch);
  EnvOverlay indexer_env = language == "java" ? java_indexer_env(root) : EnvOverlay{};
  // insert leaves existing keys alone, so the Java settings would win over a temporary-directory
  // entry of the same name.
  indexer_env.insert(tmpdir.begin(), tmpdir.end());
  try {
    std::vector<std::string> cmd = indexer;
    cmd.insert(cmd.end(), {"--output", index_path.string()});
    run(cmd, repo_path, indexer[0] + " index", indexer_env, {}, step_time_limit);
    run({"scip", "expt-convert", "--output", db_path.string(), index_path.string()}, repo_path,
        "scip expt-convert", tmpdir, {}, step_time_limit);
  } catch (const MissingBinaryError& e) {
    // A program that is not there gives UNAVAILABLE; one that ran and failed or timed out gives
    // FAILED below.
    return attempt_from_exception(e, registry::ScipState::UNAVAILABLE);
  } catch (const IndexingError& e) {
    std::string failure = e.what();
    // The remedy is put in front because attempt_from_text takes the first visible line as the
    // reason; the tool's own output still follows in stderr_text.
    if (language == "java" && bash_shim_failure(failure))
      return attempt_from_text(std::string(BASH_SHIM_REMEDY) + "\n\n" + failure, registry::ScipState::FAILED);
    return attempt_from_text(failure, registry::ScipState::FAILED);
  }

  bool has_documents = false;
  {
    // Opening with create turns a converter that exited with zero but wrote no file into an empty
    // database, which fails the table check below instead of raising an open error. The scope
    // closes the connection before the path is handed to the caller.
    sqlite::Connection db(db_path, sqlite::OpenMode::ReadWriteCreate);
    has_documents = db.has_table("documents");
  }
  if (!has_documents)
    return attempt_from_text(
        "scip expt-convert produced no SCIP documents table \xE2\x80\x94 the indexer output was empty "
        "or invalid",
        registry::ScipState::FAILED);
  return ScipAttempt{registry::ScipState::AVAILABLE, std::nullopt, std::nullopt, db_path};
}

std::size_t keep_tracked_documents(sqlite::Connection& db, const std::vector<std::string>& tracked_files) {
  sqlite::Transaction tx(db);
  // A table holds the paths because SQLite limits the number of bound parameters in one statement,
  // and its primary key gives the NOT IN below an index. An empty list keeps nothing, so every
  // document would be dropped.
  db.exec("CREATE TEMP TABLE vorlan_kept_paths (path TEXT PRIMARY KEY)");
  {
    sqlite::Statement insert = db.prepare("INSERT OR IGNORE INTO vorlan_kept_paths (path) VALUES (?)");
    for (const std::string& path : tracked_files) {
      insert.bind_all(path).run();
      // A stepped statement must be reset before it can take the next path.
      insert.reset();
    }
  }
  db.exec(
      "CREATE TEMP TABLE vorlan_dropped_documents AS SELECT id FROM documents "
      "WHERE relative_path NOT IN (SELECT path FROM vorlan_kept_paths)");
  std::size_t dropped = 0;
  {
    // The scope ends this statement before the DROP TABLE below: SQLite refuses to drop a table
    // while a read is still open.
    sqlite::Statement count = db.prepare("SELECT count(*) FROM vorlan_dropped_documents");
    count.step();
    dropped = static_cast<std::size_t>(count.column_int(0));
  }
  // Order matters here: the touched symbols are collected while their mentions still exist, and
  // rows that refer to a document go before the document. A symbol mentioned in both a dropped and
  // a kept chunk stays; one seen only in dropped chunks goes. Symbols that no dropped document
  // touched are left alone, even when nothing mentions them.
  if (dropped > 0) {
    // The symbols only the dropped documents mention or define go with them.
    db.exec(
        "CREATE TEMP TABLE vorlan_dropped_chunks AS SELECT id FROM chunks "
        "WHERE document_id IN (SELECT id FROM vorlan_dropped_documents);"
        "CREATE TEMP TABLE vorlan_touched_symbols AS "
        "SELECT symbol_id AS id FROM mentions WHERE chunk_id IN (SELECT id FROM vorlan_dropped_chunks) "
        "UNION SELECT symbol_id FROM defn_enclosing_ranges "
        "WHERE document_id IN (SELECT id FROM vorlan_dropped_documents);"
        "DELETE FROM mentions WHERE chunk_id IN (SELECT id FROM vorlan_dropped_chunks);"
        "DELETE FROM chunks WHERE id IN (SELECT id FROM vorlan_dropped_chunks);"
        "DELETE FROM defn_enclosing_ranges WHERE document_id IN (SELECT id FROM vorlan_dropped_documents);"
        "DELETE FROM documents WHERE id IN (SELECT id FROM vorlan_dropped_documents);"
        "DELETE FROM global_symbols WHERE id IN (SELECT id FROM vorlan_touched_symbols) "
        "AND id NOT IN (SELECT symbol_id FROM mentions) "
        "AND id NOT IN (SELECT symbol_id FROM defn_enclosing_ranges);"
        "DROP TABLE vorlan_dropped_chunks; DROP TABLE vorlan_touched_symbols;");
  }
  // Temporary tables last as long as the connection, so they are dropped to let a second call on
  // `db` create them again.
  db.exec("DROP TABLE vorlan_dropped_documents; DROP TABLE vorlan_kept_paths;");
  tx.commit();
  return dropped;
}

}  // namespace detail

LanguageIndexer detect_language(const fs::path& repo_path, const std::vector<git::IndexEntry>& index) {
  std::vector<std::size_t> counts(EXT_PRIORITY.size(), 0);
  for (const git::IndexEntry& entry : index) {
    // The indexer reads the work tree, where a file outside the sparse
    // checkout is not.
    if (entry.skip_worktree) continue;
    const std::string& path = entry.path;
    bool ignored = false;
    // Tests each component of the path, the file name included, so an ignored directory at any
    // depth leaves the file out.
    for (std::string_view component : split(path, "/"))
      if (config::is_ignored_dir(component)) {
        ignored = true;
        break;
      }
    if (ignored) continue;
    std::string_view name = path;
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    std::string_view suffix = detail::name_suffix(name);
    // Counts go by suffix, not by language, and case matters. Four .ts and four .tsx files lose to
    // five .py files, though both TypeScript suffixes name the same indexer.
    for (std::size_t i = 0; i < EXT_PRIORITY.size(); ++i)
      if (suffix == EXT_PRIORITY[i]) ++counts[i];
  }
  std::optional<std::size_t> winner;
  // The strict comparison keeps the earlier suffix on a tie, which is what gives EXT_PRIORITY its
  // effect.
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i] > 0 && (!winner || counts[i] > counts[*winner])) winner = i;
  if (!winner)
    throw UnsupportedLanguageError(
        "no supported source files (.ts/.tsx/.py/.java/.kt/.swift) tracked under " + repo_path.string());
  const std::string& suffix = EXT_PRIORITY[*winner];
  for (const auto& row : LANGUAGE_INDEXERS)
    if (row.suffix == suffix) return row.indexer;
  throw Error("detection tables disagree on " + suffix);  // unreachable: the tables are fixed
}

std::optional<VersionTriple> parse_scip_version(std::string_view output) {
  // Tries each position as the start of "N.N.N" with an optional "v", and the first full match
  // wins. In "go1.22 v0.6.1" the starts within "1.22" fail for want of a third number, and the one
  // at "v" gives {0, 6, 1}.
  for (std::size_t start = 0; start < output.size(); ++start) {
    std::size_t pos = start;
    if (output[pos] == 'v') ++pos;
    VersionTriple v{};
    bool ok = detail::read_number(output, pos, v[0]);
    for (int i = 1; ok && i < 3; ++i) {
      ok = pos < output.size() && output[pos] == '.';
      // May step past the end when the dot is missing, but `ok` is then false, so nothing is read
      // there and the next start sets `pos` afresh.
      ++pos;
      ok = ok && detail::read_number(output, pos, v[i]);
    }
    if (ok) return v;
  }
  return std::nullopt;
}

std::string version_text(const VersionTriple& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

// Returns quietly when the version is new enough or unreadable; a missing or too old program
// throws IndexingError, which attempt_scip turns into UNAVAILABLE.
void check_scip_version() {
  detail::gate(parse_scip_version(detail::scip_version_output()), MIN_SCIP_VERSION, "scip",
               "it cannot read scip.proto's typed_range oneof, so occurrence positions are dropped "
               "and navigation returns empty results.");
}

// Runs in addition to the check of `scip`, and in attempt_scip for Swift only, since the converter
// is needed for each language.
void check_scip_swift_version() {
  detail::gate(parse_scip_version(detail::scip_swift_version_output()), MIN_SCIP_SWIFT_VERSION,
               "scip-swift",
               "versions before 0.3.0 dispatch xcodebuild incorrectly for .xcodeproj repos and "
               "produce broken indexes.");
}

}  // namespace vorlan::indexer
