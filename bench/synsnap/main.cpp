// Capture plus syntax build over one repository, timed by phase.
//
//   bench_synsnap REPO WORKDIR [--previous DB] [--validate] [--workers N]
//
// Captures REPO into WORKDIR/scratch, builds WORKDIR/syntax.db (reusing the
// rows of DB when given) and prints the phase times and the build report.
// --workers sets the extraction threads (default: one per core; 1: serial).
// Wrap it in /usr/bin/time -v for peak memory. WORKDIR/scratch is removed
// first so that every run writes its copies afresh.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorlan/synsnap/synsnap.hpp"

using namespace vorlan;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPO WORKDIR [--previous DB] [--validate] [--workers N]\n", argv[0]);
    return 2;
  }
  std::filesystem::path repo = argv[1], work = argv[2];
  std::optional<std::filesystem::path> previous_path;
  bool validate = false;
  unsigned workers = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--previous") == 0 && i + 1 < argc) previous_path = argv[++i];
    else if (std::strcmp(argv[i], "--validate") == 0) validate = true;
    else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) workers = static_cast<unsigned>(std::atoi(argv[++i]));
  }
  install_interrupt_handler();
  try {
    std::filesystem::remove_all(work / "scratch");
    auto t0 = Clock::now();
    synsnap::SourceManifest manifest = synsnap::capture_sources(repo, work / "scratch");
    double capture_s = seconds_since(t0);

    sqlite::Connection previous;
    if (previous_path) previous = sqlite::Connection(*previous_path, sqlite::OpenMode::ReadOnly);
    syntax::ParserPool pool;
    auto t1 = Clock::now();
    synsnap::SyntaxBuildReport report = synsnap::build_synsnap(
        work / "syntax.db", manifest, {.pool = pool, .previous = previous_path ? &previous : nullptr, .workers = workers});
    double build_s = seconds_since(t1);

    double validate_s = 0;
    if (validate) {
      auto t2 = Clock::now();
      synsnap::validate_sources(repo, manifest);
      validate_s = seconds_since(t2);
    }
    std::size_t captured = 0;
    for (const auto& f : manifest.files) captured += f.source_path ? 1 : 0;
    std::printf("entries %zu captured %zu\n", manifest.files.size(), captured);
    std::printf("capture %.2f s  build %.2f s  total %.2f s", capture_s, build_s, capture_s + build_s);
    if (validate) std::printf("  validate %.2f s", validate_s);
    std::printf("\n");
    const auto& c = report.counts;
    std::printf("parsed %lld partial %lld failed %lld skipped %lld unsupported %lld reused %lld\n",
                static_cast<long long>(c.parsed), static_cast<long long>(c.partial), static_cast<long long>(c.failed),
                static_cast<long long>(c.skipped), static_cast<long long>(c.unsupported),
                static_cast<long long>(report.reused_files));
    sqlite::Connection db(work / "syntax.db", sqlite::OpenMode::ReadOnly);
    auto st = db.prepare("SELECT COUNT(*) FROM syntax_symbols");
    st.step();
    std::printf("symbols %lld\n", static_cast<long long>(st.column_int(0)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  } catch (const Interrupted&) {
    std::fprintf(stderr, "interrupted\n");
    return 130;
  }
  return 0;
}
