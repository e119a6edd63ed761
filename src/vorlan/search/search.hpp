// The client of the Zoekt search service.
//
// search_zoekt() posts a query to a running Zoekt web service (the real Zoekt
// or this project's zoekt-webserver, started with -rpc) through its JSON API,
// POST <base>/api/search, and returns the matching lines in the service's
// ranking order. Every request is bounded in time, so a hung service never
// holds a caller for longer than the time limit.
//
// The functions keep no state between calls and may run on several threads
// at once; each call makes and ends its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"

namespace vorlan::search {

// The service cannot answer: nothing listens at the base URL, the connection
// fails or is reset, the time limit expires, or what comes back is not a
// search answer (not HTTP 200 with a readable body, not Zoekt's JSON).
VORLAN_DEFINE_ERROR(ZoektUnavailableError, Error);

// The service answered but refused the query, for example a query it cannot
// parse or an invalid regular expression; the text is the service's own.
VORLAN_DEFINE_ERROR(ZoektQueryError, Error);

// One matching line.
struct ZoektHit {
  std::string repo;         // Zoekt repository name (for vorlan, the slug)
  std::string path;         // file path inside the repository
  std::int64_t line_number = 0;  // 1-based
  std::string line_text;    // the line without its end, valid UTF-8 (U+FFFD for undecodable bytes)
  bool operator==(const ZoektHit&) const = default;
};

struct ZoektAnswer {
  // Line hits, files in the service's ranking order and each file's lines in
  // the order the service gave them. Matches on a file's name alone carry no
  // line and are not listed.
  std::vector<ZoektHit> hits;
  // The service's total match count (Zoekt's MatchCount), which may exceed
  // the number of hits when the answer was bounded.
  std::int64_t total_matches = 0;
  // The service stopped counting at a match limit or its time limit: it left
  // candidate files or whole shards unexamined (Zoekt's FilesSkipped and
  // ShardsSkipped), so there may be more matches than total_matches.
  bool total_is_lower_bound = false;
};

struct ZoektSearchOptions {
  // Files the service returns at most (Zoekt's MaxDocDisplayCount).
  int max_files = 50;
  // Line matches the service returns at most over all files (MaxMatchDisplayCount).
  int max_lines = 200;
  // Limit of the whole request, connection included.
  std::chrono::milliseconds timeout{10'000};
};

// The Zoekt query text that searches `query` in the one repository whose
// Zoekt name (for vorlan, the slug) is `repository`, and in no other: the
// repository term "r:^<name>$", the name's regular-expression characters
// escaped (so alpha names neither alpha2 nor my-alpha, and my.app not myxapp),
// a blank and the query. Zoekt's implicit AND binds tighter than "or", so a
// query holding an "or" whose parentheses balance is put in parentheses: the
// term must not scope its first alternative alone. A query whose parentheses
// do not balance goes as it is, and the service refuses it either way. Pure.
std::string repository_query(std::string_view repository, std::string_view query);

// Searches the Zoekt service at `base_url` (e.g. "http://127.0.0.1:6070", a
// trailing "/" allowed) with the Zoekt query text `query_text` (for example
// "r:^myrepo$ parse_config"). Only http and https URLs are used; proxies named
// in the environment are not.
// Throws ZoektUnavailableError when the service cannot answer (see above) and
// ZoektQueryError when it refuses the query; InvalidArgumentError for a
// query text that is not valid UTF-8 or options below 1.
ZoektAnswer search_zoekt(std::string_view base_url, std::string_view query_text,
                         const ZoektSearchOptions& options = {});

// Reads a Zoekt JSON search answer (the body of a 200 response). Throws
// ZoektUnavailableError when `body` is not one; `base_url` only names the
// service in that error's text.
ZoektAnswer parse_zoekt_answer(std::string_view body, std::string_view base_url);

}  // namespace vorlan::search
