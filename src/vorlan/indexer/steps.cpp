// The runner of the index run's external pipeline steps.
#include <string>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::indexer::detail {

namespace {

// "1 hour", "90 seconds", "250 ms": the largest unit that divides the limit.
std::string duration_text(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  auto plural = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (ms > 0 && ms % 3600000 == 0) return plural(ms / 3600000, "hour");
  if (ms > 0 && ms % 60000 == 0) return plural(ms / 60000, "minute");
  if (ms > 0 && ms % 1000 == 0) return plural(ms / 1000, "second");
  return std::to_string(ms) + " ms";
}

}  // namespace

StepResult run(const std::vector<std::string>& cmd, const fs::path& cwd, std::string_view step,
               const EnvOverlay& env, const std::vector<std::string>& unset_env,
               std::optional<std::chrono::milliseconds> time_limit) {
  if (cmd.empty()) throw InvalidArgumentError("step " + std::string(step) + ": empty command");
  ProcessOptions options;
  options.cwd = cwd;
  options.env = env;
  options.unset_env = unset_env;
  options.timeout = time_limit;
  // A step leads a process group of its own, so one that read the caller's
  // terminal would be stopped (SIGTTIN) and the run would hang: it reads
  // /dev/null instead.
  options.input = std::string();
  ProcessResult r;
  try {
    r = process_runner().run(cmd, options);
  } catch (const ProgramNotFoundError&) {
    throw MissingBinaryError(std::string(step) + " failed: " + cmd[0] + " not found on PATH" +
                                 not_found_remedy(cmd[0]),
                             std::current_exception());
  }
  StepResult result{cmd, 0, output_text(r.out), output_text(r.err)};
  if (!r.ok()) {
    std::string joined;
    for (const auto& part : cmd) {
      if (!joined.empty()) joined += ' ';
      joined += part;
    }
    const std::string what = r.timed_out ? " timed out after " + duration_text(*time_limit) +
                                               " and was killed with its process group ("
                                         : " failed (";
    // The first line is what a caller keeps as the one-line reason: a failed
    // program's ends with its own explanation, which some indexers print only
    // on standard output.
    std::string explanation;
    if (!r.timed_out) {
      explanation = first_visible_line(result.stderr_text);
      if (explanation.empty()) explanation = first_visible_line(result.stdout_text);
    }
    throw IndexingError(std::string(step) + what + joined + "):" + (explanation.empty() ? "" : " " + explanation) +
                        "\n" + result.stdout_text + "\n" + result.stderr_text);
  }
  return result;
}

EnvOverlay scratch_tmpdir_env(const fs::path& scratch) {
  const fs::path tmp = scratch / "tmp";
  vorlan::create_directories(tmp);
  return {{"TMPDIR", tmp.string()}};
}

}  // namespace vorlan::indexer::detail
