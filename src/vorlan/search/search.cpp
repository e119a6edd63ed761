#include "vorlan/search/search.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "vorlan/common/base64.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"

namespace vorlan::search {
namespace {

// A search answer is a bounded list of lines; anything this large is not one.
constexpr std::size_t MAX_ANSWER_BYTES = 64u << 20;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string bytes;
  bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t len = size * n;
  if (body->bytes.size() + len > MAX_ANSWER_BYTES) {
    body->overflow = true;
    return 0;  // aborts the transfer
  }
  body->bytes.append(data, len);
  return len;
}

std::string endpoint(std::string_view base_url) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/api/search";
}

[[noreturn]] void unavailable(std::string_view base_url, std::string_view why) {
  throw ZoektUnavailableError("zoekt service at " + std::string(base_url) + " is unavailable: " + std::string(why));
}

// The line without its line end.
std::string line_text(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return decode_utf8_replace(raw);
}

// `name` as a regular expression that matches it literally. Blanks and
// control characters are written as hex escapes, so the term stays one word of
// the query; a double quote is escaped for the query's own reading.
std::string literal_pattern(std::string_view name) {
  static constexpr std::string_view SPECIAL = "\\.+*?()|[]{}^$\"";
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\x{";
      out += HEX[u >> 4];
      out += HEX[u & 15];
      out += '}';
      continue;
    }
    if (SPECIAL.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Whether `query` holds the word "or" where the query language reads it as
// the operator: between blanks or parentheses (a quoted one counts too, which
// only adds harmless parentheses).
bool holds_or(std::string_view query) {
  auto boundary = [](char c) { return c == '(' || c == ')' || std::isspace(static_cast<unsigned char>(c)); };
  for (std::size_t at = query.find("or"); at != std::string_view::npos; at = query.find("or", at + 1)) {
    const bool before = at == 0 || boundary(query[at - 1]);
    const bool after = at + 2 == query.size() || boundary(query[at + 2]);
    if (before && after) return true;
  }
  return false;
}

// Whether the parentheses of `query` outside quoted strings and escapes
// balance, none closing before it opened.
bool parentheses_balance(std::string_view query) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && --depth < 0) {
      return false;
    }
  }
  return depth == 0 && !quoted;
}

}  // namespace

std::string repository_query(std::string_view repository, std::string_view query) {
  std::string out = "r:^" + literal_pattern(repository) + "$ ";
  if (holds_or(query) && parentheses_balance(query)) return out + "(" + std::string(query) + ")";
  return out + std::string(query);
}

ZoektAnswer parse_zoekt_answer(std::string_view body, std::string_view base_url) {
  Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) unavailable(base_url, "the answer is not JSON");
  auto result = doc.find("Result");
  if (result == doc.end() || !result->is_object()) unavailable(base_url, "the answer has no Result object");
  ZoektAnswer answer;
  try {
    if (auto count = result->find("MatchCount"); count != result->end() && !count->is_null())
      answer.total_matches = count->get<std::int64_t>();
    for (const char* skipped : {"FilesSkipped", "ShardsSkipped"})
      if (auto n = result->find(skipped); n != result->end() && !n->is_null() && n->get<std::int64_t>() > 0)
        answer.total_is_lower_bound = true;
    auto files = result->find("Files");
    if (files == result->end() || files->is_null()) return answer;
    for (const Json& file : *files) {
      std::string repo = file.value("Repository", std::string());
      std::string path = file.value("FileName", std::string());
      auto lines = file.find("LineMatches");
      if (lines == file.end() || lines->is_null()) continue;
      for (const Json& lm : *lines) {
        if (lm.value("FileName", false)) continue;  // a match on the file's name, no line
        std::int64_t number = lm.value("LineNumber", std::int64_t{0});
        if (number < 1) continue;
        std::optional<std::string> raw = base64_decode(lm.value("Line", std::string()));
        if (!raw) unavailable(base_url, "a line of the answer is not base64");
        answer.hits.push_back({repo, path, number, line_text(*raw)});
      }
    }
  } catch (const Json::exception& e) {
    unavailable(base_url, std::string("the answer is not a Zoekt search result (") + e.what() + ")");
  }
  return answer;
}

ZoektAnswer search_zoekt(std::string_view base_url, std::string_view query_text, const ZoektSearchOptions& options) {
  require_utf8(query_text);
  if (options.max_files < 1 || options.max_lines < 1 || options.timeout.count() < 1)
    throw InvalidArgumentError("search_zoekt: limits must be at least 1");
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) unavailable(base_url, "cannot create an HTTP client");

  // The service answers with what it found by then when its wall time runs
  // out, so ask for that well before our own limit.
  std::int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options.timeout).count() * 4 / 5;
  Json request = {{"Q", std::string(query_text)},
                  {"Opts",
                   {{"MaxDocDisplayCount", options.max_files},
                    {"MaxMatchDisplayCount", options.max_lines},
                    {"NumContextLines", 0},
                    // Enough matches to rank the displayed files well; beyond
                    // them the count is a lower bound, which the answer says.
                    {"ShardMaxMatchCount", 1000},
                    {"TotalMaxMatchCount", 10000},
                    {"MaxWallTime", wall_ns}}}};
  std::string payload = dump_json(request, JSON_COMPACT_UTF8);
  std::string url = endpoint(base_url);
  Body body;
  char error[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the service is the one given, never a proxy from the environment
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(c);
  if (body.overflow) unavailable(base_url, "the answer exceeds " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
  if (rc != CURLE_OK) unavailable(base_url, error[0] ? error : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    Json doc = Json::parse(body.bytes, nullptr, false);
    if (doc.is_object()) {
      auto msg = doc.find("Error");
      if (msg != doc.end() && msg->is_string()) throw ZoektQueryError(msg->get<std::string>());
    }
    unavailable(base_url, "HTTP status " + std::to_string(status));
  }
  return parse_zoekt_answer(body.bytes, base_url);
}

}  // namespace vorlan::search
