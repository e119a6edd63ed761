// Internals shared between the files of the synsnap module and its tests.
// Other modules do not include this header.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::synsnap::detail {

// A table of exactly this name in the main database (views and attached
// databases do not count).
bool has_table(sqlite::Connection& conn, std::string_view name);
// A table named documents: the database carries converter data.
bool has_scip_conversion_tables(sqlite::Connection& conn);

struct CapabilityFacts {
  std::set<std::string> outline_paths;
  std::set<std::string> definition_paths;  // subset of outline_paths
  bool references = false;
  bool calls = false;
  bool types = false;
};
CapabilityFacts scip_capability_facts(sqlite::Connection& conn);
CoverageCounts coverage_counts_from_syntax_files(sqlite::Connection& conn);
// {"parsed": 1, "partial": 0, "failed": 0, "skipped": 0, "unsupported": 0}
std::string coverage_counts_json(const CoverageCounts& counts);

// The real absolute form of `path`: symbolic links followed where met, "."
// and ".." applied to the resolved part; a trailing part that does not exist
// stays as written.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace vorlan::synsnap::detail
