// The facts of a published snapshot: its vorlan_snapshot row, or for a legacy
// snapshot without that table, facts derived from its SCIP data and cached by
// file name (a published file is never rewritten under the same name).

#include <cmath>
#include <limits>

#include "vorlan/common/json.hpp"
#include "vorlan/common/lru_cache.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/synsnap/internal.hpp"

namespace vorlan::synsnap {
namespace {

constexpr std::size_t LEGACY_FACTS_CACHE_MAX_SIZE = 64;

// Each step runs under the cache's mutex; no database work ever does.
LruCache<std::string, SnapshotFacts>& legacy_facts_cache() {
  static LruCache<std::string, SnapshotFacts> cache(LEGACY_FACTS_CACHE_MAX_SIZE);
  return cache;
}

// A syntax_counts member as an integer: integers as they are, booleans as 1
// and 0, finite numbers truncated toward zero, texts holding a decimal integer
// (sign and surrounding blanks allowed).
std::int64_t count_value(const Json& v, std::string_view key) {
  auto bad = [&](const std::string& why) { return Error("invalid value for '" + std::string(key) + "': " + why); };
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw bad("integer out of range");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw bad("number is not finite");
    double t = std::trunc(d);
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) throw bad("integer out of range");
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string_view t = strip(s);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) throw bad("text is not a decimal integer");
    std::int64_t n = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') throw bad("text is not a decimal integer");
      int digit = t[i] - '0';
      if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) throw bad("integer out of range");
      n = n * 10 + digit;
    }
    return negative ? -n : n;
  }
  throw bad(std::string("value of type ") + v.type_name());
}

CoverageCounts parse_counts(const std::optional<std::string>& text) {
  if (!text) throw Error("syntax_counts is NULL");
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::exception& e) {
    throw Error(std::string("invalid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw Error(std::string("expected a JSON object, got ") + doc.type_name());
  std::int64_t values[5];
  for (std::size_t i = 0; i < STATE_KEYS.size(); ++i) {
    auto it = doc.find(std::string(STATE_KEYS[i]));
    if (it == doc.end()) throw Error("missing key '" + std::string(STATE_KEYS[i]) + "'");
    values[i] = count_value(*it, STATE_KEYS[i]);
  }
  return CoverageCounts{values[0], values[1], values[2], values[3], values[4]};
}

SnapshotFacts read_new_format_facts(sqlite::Connection& conn) {
  auto st = conn.prepare(
      "SELECT generation, commit_sha, source_hash, scip_state, scip_outlines, scip_definitions, "
      "scip_references, scip_calls, scip_types, syntax_counts FROM vorlan_snapshot WHERE singleton = 1");
  if (!st.step()) throw SnapshotCorruptionError("vorlan_snapshot table exists but has no singleton row");
  for (int col = 0; col < 4; ++col)
    if (st.is_null(col)) throw SnapshotCorruptionError("vorlan_snapshot row is missing required fields");
  CoverageCounts counts;
  try {
    counts = parse_counts(st.column_opt_text(9));
  } catch (const Error& e) {
    throw SnapshotCorruptionError(std::string("vorlan_snapshot.syntax_counts is malformed: ") + e.what(),
                                  std::current_exception());
  }
  auto flag = [&](int col) { return !st.is_null(col) && st.column_double(col) != 0.0; };
  return SnapshotFacts{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), counts,
                       flag(4),           flag(5),           flag(6),           flag(7),           flag(8)};
}

// The file name of the connection's main database; "" for in-memory and
// temporary databases, whose facts are therefore never cached.
std::string conn_db_path(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA database_list");
  if (!st.step()) return {};
  return st.column_text(2);
}

SnapshotFacts legacy_snapshot_facts(sqlite::Connection& conn) {
  std::string key = conn_db_path(conn);
  if (!key.empty())
    if (auto hit = legacy_facts_cache().get(key)) return *hit;
  detail::CapabilityFacts cap = detail::scip_capability_facts(conn);
  SnapshotFacts facts{std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      "legacy",
                      std::nullopt,
                      !cap.outline_paths.empty(),
                      !cap.definition_paths.empty(),
                      cap.references,
                      cap.calls,
                      cap.types};
  if (!key.empty()) legacy_facts_cache().put(key, facts);
  return facts;
}

}  // namespace

SnapshotFacts read_snapshot_facts(sqlite::Connection& conn) {
  if (detail::has_table(conn, "vorlan_snapshot")) return read_new_format_facts(conn);
  return legacy_snapshot_facts(conn);
}

}  // namespace vorlan::synsnap
