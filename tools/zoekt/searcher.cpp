#include "zoekt/searcher.hpp"

#include <malloc.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "zoekt/language.hpp"

namespace vorlan::zoekt {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = QueryNode::Kind;
using Span = std::pair<std::size_t, std::size_t>;

// The search's budget ran out: what was found so far is the answer. Work
// grows with the query's size as well as with the corpus (a query of many
// thousands of terms compiles, narrows and evaluates each of them), so the
// budget is checked inside every loop over the query, not only between files.
struct DeadlineReached {};

// Line spans of the query's terms that one file may hold at a time. A query
// of many terms that each occur often (every digit, say) would otherwise hold
// each term's spans, and the lines they make, for every file it reads: lines
// past this bound are not listed, and the file still matches.
constexpr std::size_t MAX_FILE_SPANS = 100'000;

// A line of a match or of its context is answered whole up to this size, as
// a code viewer shows it; a longer one (minified code, data on one line) is
// cut to this much: a line of a match from a little before its first match
// on, with the fragments inside, a context line from its start. Without it
// one 2 MB line matched in 50 files made an answer of 133 MB.
constexpr std::size_t MAX_LINE_BYTES = 64 << 10;
// How far before its first match a cut line begins.
constexpr std::size_t CUT_LEAD_BYTES = 1 << 10;
// An answer holds lines until their text, as the service sends it (base64,
// with the fields of each line and file), would pass this size; the lines and
// files after are left out, as past the display limits. The first line of the
// first file is always given.
constexpr std::size_t MAX_ANSWER_BYTES = 16 << 20;

// `at` moved back to the first byte of the UTF-8 character it is in (when
// the text there is UTF-8), but not before `floor`.
std::size_t char_start(std::string_view text, std::size_t at, std::size_t floor) {
  for (int i = 0; i < 3 && at > floor && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++i)
    --at;
  return at;
}

std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What one search may spend: its wall time, and as many CPU-seconds summed
// over all of its threads. The shards are searched by up to one thread per
// processor, so the wall time alone would let a search burn several times
// its budget in CPU, and every other search wait for it.
struct Budget {
  Clock::time_point deadline;
  std::atomic<std::int64_t> cpu_left_ns;
};

// One thread's account against a Budget. The wall clock is read at every
// check, the thread's CPU clock at most once a millisecond (a system call),
// so a search overdraws its CPU budget by at most about a millisecond a
// thread.
class Meter {
 public:
  explicit Meter(Budget& budget) : budget_(budget), cpu_ns_(thread_cpu_ns()), sampled_(Clock::now()) {}

  // True once the budget is spent.
  bool spent() {
    const Clock::time_point now = Clock::now();
    if (now > budget_.deadline) return true;
    if (now - sampled_ >= SAMPLE_EVERY) {
      sampled_ = now;
      const std::int64_t cpu = thread_cpu_ns();
      budget_.cpu_left_ns.fetch_sub(cpu - cpu_ns_, std::memory_order_relaxed);
      cpu_ns_ = cpu;
    }
    return budget_.cpu_left_ns.load(std::memory_order_relaxed) < 0;
  }
  // Throws DeadlineReached once the budget is spent.
  void check() {
    if (spent()) throw DeadlineReached{};
  }

 private:
  static constexpr std::chrono::milliseconds SAMPLE_EVERY{1};
  Budget& budget_;
  std::int64_t cpu_ns_;
  Clock::time_point sampled_;
};

// A content term of the query, compiled once per search.
struct ContentAtom {
  const QueryNode* node = nullptr;
  std::unique_ptr<RE2> re;  // none for plain text found by `needle`
  std::unique_ptr<re2::FilteredRE2> filter;  // regular expressions only
  std::vector<std::string> filter_atoms;     // lower-case strings the filter asks for
  bool positive = true;                      // not under a negation: its matches are shown
  // Plain text found by substring search rather than by the expression: the
  // pattern itself when case counts, else its lower case (ASCII only).
  std::optional<std::string> needle;
};

RE2::Options re_options(bool case_sensitive) {
  RE2::Options o;
  o.set_case_sensitive(case_sensitive);
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

std::string re_text(const QueryNode& n) { return n.literal ? RE2::QuoteMeta(n.pattern) : n.pattern; }

std::unique_ptr<RE2> compile(const QueryNode& n, bool multiline) {
  auto re = std::make_unique<RE2>((multiline ? "(?m)" : "") + re_text(n), re_options(n.case_sensitive));
  if (!re->ok()) throw QueryError("invalid regular expression " + n.pattern + ": " + re->error());
  return re;
}

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

bool contains(std::string_view hay, std::string_view needle) {
  return needle.empty() || ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// A term as it is compiled: two terms alike in these are one.
using AtomKey = std::tuple<std::string, bool, bool>;  // pattern, literal, case_sensitive

AtomKey key_of(const QueryNode& n) { return {n.pattern, n.literal, n.case_sensitive}; }

struct Compiled {
  const QueryNode* root = nullptr;
  Meter* meter = nullptr;
  // Each distinct content term once: a query repeating a term (as an or-group
  // repeated for every other word does) searches it once a file, and lists
  // each of its spans once.
  std::vector<ContentAtom> content;
  std::unordered_map<const QueryNode*, std::size_t> content_index;
  std::map<AtomKey, std::size_t> content_by_key;
  std::unordered_map<const QueryNode*, const RE2*> name_res;  // file: and repo:
  std::map<AtomKey, std::unique_ptr<RE2>> name_by_key;

  void walk(const QueryNode& n, bool negated) {
    switch (n.kind) {
      case Kind::And:
      case Kind::Or:
        for (const QueryNode& c : n.children) walk(c, negated);
        return;
      case Kind::Not:
        walk(n.children.front(), !negated);
        return;
      case Kind::Content: {
        meter->check();
        auto [known, fresh] = content_by_key.try_emplace(key_of(n), content.size());
        content_index[&n] = known->second;
        if (!fresh) {
          content[known->second].positive = content[known->second].positive || !negated;
          return;
        }
        ContentAtom a;
        a.node = &n;
        a.positive = !negated;
        if (n.literal && !n.pattern.empty() && (n.case_sensitive || !has_non_ascii(n.pattern))) {
          std::string needle = n.pattern;
          if (!n.case_sensitive)
            for (char& c : needle) c = static_cast<char>(fold_ascii(static_cast<unsigned char>(c)));
          a.needle = std::move(needle);
        } else {
          // Plain text is found by its needle alone: a query of very many
          // words compiles no expression for them.
          a.re = compile(n, true);
        }
        if (!n.literal) {
          a.filter = std::make_unique<re2::FilteredRE2>(3);
          int id = 0;
          a.filter->Add(re_text(n), re_options(n.case_sensitive), &id);
          a.filter->Compile(&a.filter_atoms);
        }
        content.push_back(std::move(a));
        return;
      }
      case Kind::File:
      case Kind::Repo: {
        meter->check();
        std::unique_ptr<RE2>& re = name_by_key[key_of(n)];
        if (!re) re = compile(n, false);
        name_res[&n] = re.get();
        return;
      }
      case Kind::Lang:
      case Kind::Const:
        return;
    }
  }
};

// Candidate files of a subtree: every file, or the listed ids. `exact` when
// the set is the subtree's answer, not only a superset of it.
struct Candidates {
  bool all = true;
  bool exact = true;
  std::vector<DocId> ids;
};

bool is_word(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

class ShardSearch {
 public:
  ShardSearch(const Shard& shard, const Compiled& q, const SearchOptions& o, Meter& meter,
              std::atomic<std::int64_t>& total, SearchStats& stats)
      : shard_(shard), q_(q), o_(o), meter_(meter), total_(total), stats_(stats) {}

  // The matching files of the shard; those found by then when a limit or the
  // budget ends the search (stats' limit_hit is then set).
  std::vector<FileMatch> run() {
    std::vector<FileMatch> out;
    try {
      scan(out);
    } catch (const DeadlineReached&) {
      stats_.limit_hit = true;
      stats_.files_skipped += unexamined_;
    }
    return out;
  }

 private:
  void scan(std::vector<FileMatch>& out) {
    Candidates cand = candidates(*q_.root);
    std::size_t n = shard_.files().size();
    std::size_t count = cand.all ? n : cand.ids.size();
    std::int64_t shard_matches = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (total_.load() >= o_.total_max_match_count || shard_matches >= o_.shard_max_match_count) {
        stats_.limit_hit = true;
        stats_.files_skipped += static_cast<std::int64_t>(count - i);
        break;
      }
      unexamined_ = count - i;  // this one and those after it, should the budget end the search here
      meter_.check();
      DocId id = cand.all ? static_cast<DocId>(i) : cand.ids[i];
      ++stats_.files_considered;
      start_doc(id);
      if (!eval(*q_.root)) continue;
      FileMatch fm = collect(id);
      if (partial_) ++stats_.files_skipped;  // its matches are counted in part
      std::int64_t m = fm.lines.empty() ? 1 : static_cast<std::int64_t>(fm.lines.size());
      shard_matches += m;
      total_ += m;
      stats_.match_count += m;
      ++stats_.file_count;
      out.push_back(std::move(fm));
    }
  }


  // ---------------------------------------------------------- candidates
  Candidates candidates(const QueryNode& n) {
    Candidates c;
    switch (n.kind) {
      case Kind::Const:
        c.all = n.value;
        return c;
      case Kind::Repo:
        c.all = repo_matches(n);
        return c;
      case Kind::File:
      case Kind::Lang: {
        c.all = false;
        const auto& files = shard_.files();
        for (DocId d = 0; d < files.size(); ++d) {
          if (d % 1024 == 0) meter_.check();
          if (name_matches(n, files[d])) c.ids.push_back(d);
        }
        return c;
      }
      case Kind::Content:
        meter_.check();
        return content_candidates(q_.content[q_.content_index.at(&n)]);
      case Kind::Not: {
        Candidates inner = candidates(n.children.front());
        if (!inner.exact) return Candidates{true, false, {}};
        if (inner.all) return Candidates{false, true, {}};
        c.all = false;
        c.ids = complement(inner.ids, static_cast<DocId>(shard_.files().size()));
        return c;
      }
      case Kind::And: {
        for (const QueryNode& child : n.children) {
          Candidates k = candidates(child);
          c.exact = c.exact && k.exact;
          if (k.all) continue;
          c.ids = c.all ? std::move(k.ids) : intersect(c.ids, k.ids);
          c.all = false;
          if (c.ids.empty() && k.exact) return Candidates{false, true, {}};
        }
        return c;
      }
      case Kind::Or: {
        c.all = false;
        for (const QueryNode& child : n.children) {
          Candidates k = candidates(child);
          c.exact = c.exact && k.exact;
          if (k.all) return Candidates{true, c.exact && k.exact, {}};
          c.ids = unite(c.ids, k.ids);
        }
        return c;
      }
    }
    return c;
  }

  // Files holding every trigram of `s` (folded); none when `s` yields no
  // usable trigram.
  std::optional<std::vector<DocId>> with_substring(std::string_view s, bool ascii_only) {
    std::vector<Trigram> tris = distinct_trigrams(s);
    std::vector<std::vector<DocId>> lists;
    for (Trigram t : tris) {
      if (ascii_only && !trigram_is_ascii(t)) continue;
      lists.push_back(posting(t));
      if (lists.back().empty()) return std::vector<DocId>{};
    }
    if (lists.empty()) return std::nullopt;
    std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    std::vector<DocId> out = std::move(lists.front());
    for (std::size_t i = 1; i < lists.size() && !out.empty(); ++i) out = intersect(out, lists[i]);
    return out;
  }

  const std::vector<DocId>& posting(Trigram t) {
    auto it = postings_.find(t);
    if (it == postings_.end()) it = postings_.emplace(t, shard_.postings(t)).first;
    return it->second;
  }

  Candidates content_candidates(const ContentAtom& a) {
    Candidates c{true, false, {}};
    const QueryNode& n = *a.node;
    if (n.literal) {
      // Case-insensitive text folds more than ASCII; only ASCII trigrams are sure.
      auto ids = with_substring(n.pattern, !n.case_sensitive);
      if (ids) {
        c.all = false;
        c.ids = std::move(*ids);
      }
      return c;
    }
    // Regular expression: the strings its prefilter requires, in an AND/OR
    // structure that FilteredRE2 evaluates for each file's present strings.
    std::vector<int> always;  // strings we cannot look up: taken as present
    std::vector<std::optional<std::vector<DocId>>> sets(a.filter_atoms.size());
    for (std::size_t i = 0; i < a.filter_atoms.size(); ++i) {
      if (has_non_ascii(a.filter_atoms[i])) {
        always.push_back(static_cast<int>(i));
        continue;
      }
      sets[i] = with_substring(a.filter_atoms[i], false);
      if (!sets[i]) always.push_back(static_cast<int>(i));
    }
    std::vector<int> passed;
    a.filter->AllPotentials(always, &passed);
    if (!passed.empty()) return c;  // no narrowing possible
    std::vector<DocId> any;
    for (const auto& s : sets)
      if (s) any = unite(any, *s);
    c.all = false;
    for (DocId d : any) {
      std::vector<int> present = always;
      for (std::size_t i = 0; i < sets.size(); ++i)
        if (sets[i] && std::binary_search(sets[i]->begin(), sets[i]->end(), d)) present.push_back(static_cast<int>(i));
      a.filter->AllPotentials(present, &passed);
      if (!passed.empty()) c.ids.push_back(d);
    }
    return c;
  }

  // ---------------------------------------------------------- evaluation
  void start_doc(DocId id) {
    doc_ = id;
    content_.reset();
    lowered_.reset();
    newlines_.clear();
    matches_.assign(q_.content.size(), std::nullopt);
    occurs_.assign(q_.content.size(), std::nullopt);
    spans_left_ = MAX_FILE_SPANS;
    partial_ = false;
  }

  const std::string& content() {
    if (!content_) {
      content_ = shard_.content(doc_);
      ++stats_.files_loaded;
    }
    return *content_;
  }

  // The text with ASCII letters in lower case (offsets unchanged).
  std::string_view lowered() {
    if (!lowered_) {
      const std::string& t = content();
      lowered_.emplace(t.size(), '\0');
      const auto* in = reinterpret_cast<const unsigned char*>(t.data());
      auto* out = reinterpret_cast<unsigned char*>(lowered_->data());
      const std::size_t n = t.size();
      for (std::size_t i = 0; i < n; ++i) {  // branch-free, so that it vectorises
        unsigned char c = in[i];
        out[i] = static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26u) * 32);
      }
    }
    return *lowered_;
  }

  // Whether the term occurs in the file: its first match is enough.
  bool occurs(std::size_t atom) {
    auto& known = occurs_[atom];
    if (!known) known = (matches_[atom] && !matches_[atom]->empty()) || !find(atom, 1).empty();
    return *known;
  }

  // The term's matches in the file, up to the shard's match limit and the
  // file's span bound.
  const std::vector<Span>& matches(std::size_t atom) {
    auto& slot = matches_[atom];
    if (slot) return *slot;
    if (occurs_[atom] == false) {
      slot.emplace();
      return *slot;
    }
    std::size_t cap = std::min(static_cast<std::size_t>(std::max(o_.shard_max_match_count, 1)), spans_left_);
    if (cap == 0) {  // the file's spans are spent: its lines are listed in part
      stats_.limit_hit = true;
      partial_ = true;
    }
    // One past the cap tells whether the cap left matches out.
    slot = find(atom, cap == 0 ? 0 : cap + 1);
    if (slot->size() > cap) {
      slot->pop_back();
      stats_.limit_hit = true;
      partial_ = true;
    }
    spans_left_ -= slot->size();
    return *slot;
  }

  // At most `cap` matches of the term in the file, in order.
  std::vector<Span> find(std::size_t atom, std::size_t cap) {
    std::vector<Span> found;
    if (cap == 0) return found;
    const std::string& text = content();
    const ContentAtom& a = q_.content[atom];
    if (a.needle) {
      std::string_view hay = a.node->case_sensitive ? std::string_view(text) : lowered();
      const std::string& n = *a.needle;
      for (std::size_t pos = 0; found.size() < cap;) {
        const void* hit = ::memmem(hay.data() + pos, hay.size() - pos, n.data(), n.size());
        if (!hit) break;
        std::size_t s = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
        found.emplace_back(s, s + n.size());
        pos = s + n.size();
      }
      return found;
    }
    if (a.filter && !a.filter_atoms.empty()) {
      // The expression needs certain strings; without them it cannot match.
      std::vector<int> present, passed;
      for (std::size_t i = 0; i < a.filter_atoms.size(); ++i)
        if (has_non_ascii(a.filter_atoms[i]) || contains(lowered(), a.filter_atoms[i]))
          present.push_back(static_cast<int>(i));
      a.filter->AllPotentials(present, &passed);
      if (passed.empty()) return found;
    }
    const RE2& re = *a.re;
    re2::StringPiece whole(text), m;
    std::size_t pos = 0;
    while (pos <= text.size() && found.size() < cap) {
      if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
      std::size_t s = static_cast<std::size_t>(m.data() - text.data());
      std::size_t e = s + m.size();
      found.emplace_back(s, e);
      pos = e > s ? e : s + 1;
    }
    return found;
  }

  // Whether a content term also occurs in a file's base name.
  static bool name_matches(const ContentAtom& a, std::string_view base) {
    if (!a.needle) return RE2::PartialMatch(base, *a.re);
    if (a.node->case_sensitive) return contains(base, *a.needle);
    std::string folded(base);
    for (char& c : folded) c = static_cast<char>(fold_ascii(static_cast<unsigned char>(c)));
    return contains(folded, *a.needle);
  }

  bool repo_matches(const QueryNode& n) const {
    return RE2::PartialMatch(shard_.meta().repository, *q_.name_res.at(&n));
  }

  bool name_matches(const QueryNode& n, const ShardFile& f) const {
    if (n.kind == Kind::Lang) return language_matches(n.pattern, f.language);
    return RE2::PartialMatch(f.path, *q_.name_res.at(&n));
  }

  static bool needs_content(const QueryNode& n) {
    if (n.kind == Kind::Content) return true;
    for (const QueryNode& c : n.children)
      if (needs_content(c)) return true;
    return false;
  }

  bool eval(const QueryNode& n) {
    switch (n.kind) {
      case Kind::Const:
        return n.value;
      case Kind::Repo:
        return repo_matches(n);
      case Kind::File:
      case Kind::Lang:
        return name_matches(n, shard_.files()[doc_]);
      case Kind::Content:
        meter_.check();
        return occurs(q_.content_index.at(&n));
      case Kind::Not:
        return !eval(n.children.front());
      case Kind::And:
        // The file list answers before any text is read.
        for (int pass = 0; pass < 2; ++pass)
          for (const QueryNode& c : n.children)
            if (needs_content(c) == (pass == 1) && !eval(c)) return false;
        return true;
      case Kind::Or:
        for (const QueryNode& c : n.children)
          if (eval(c)) return true;
        return false;
    }
    return false;
  }

  // ---------------------------------------------------------- results
  std::size_t line_index(std::size_t offset) {
    if (newlines_.empty()) {
      const std::string& t = content();
      for (const char* p = t.data(); (p = static_cast<const char*>(std::memchr(p, '\n', t.data() + t.size() - p)));
           ++p)
        newlines_.push_back(static_cast<std::size_t>(p - t.data()));
      newlines_.push_back(t.size());  // sentinel: the end of the last line
    }
    return static_cast<std::size_t>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) - newlines_.begin());
  }

  std::size_t line_start(std::size_t idx) const { return idx == 0 ? 0 : newlines_[idx - 1] + 1; }

  // Lines [first, last), each cut to its first MAX_LINE_BYTES (`cut` is then
  // set).
  std::string context(std::size_t first, std::size_t last, bool& cut) {
    std::string out;
    const std::string& t = content();
    for (std::size_t i = first; i < last; ++i) {
      if (!out.empty() || i > first) out += '\n';
      std::size_t s = line_start(i), e = std::min(newlines_[i], t.size());
      if (e - s > MAX_LINE_BYTES) {
        e = char_start(t, s + MAX_LINE_BYTES, s);
        cut = true;
      }
      out.append(t, s, e - s);
    }
    return out;
  }

  // The text of a match's line: the whole line, or a window of
  // MAX_LINE_BYTES from a little before its first fragment, which then holds
  // the fragments that begin inside it (the last cut at its end) and gives
  // its place in the file (line_start, line_end; offsets in the line count
  // from the window).
  void fill_line(LineMatch& lm) {
    const std::string& t = content();
    const auto line_start = static_cast<std::size_t>(lm.line_start);
    std::size_t from = line_start, to = static_cast<std::size_t>(lm.line_end);
    if (to - from > MAX_LINE_BYTES) {
      const std::size_t first = static_cast<std::size_t>(lm.fragments.front().offset);
      from = std::min(first > line_start + CUT_LEAD_BYTES ? first - CUT_LEAD_BYTES : line_start, to - MAX_LINE_BYTES);
      from = char_start(t, from, line_start);
      to = char_start(t, from + MAX_LINE_BYTES, from);
      std::vector<LineFragment> kept;
      for (LineFragment fr : lm.fragments) {
        const auto at = static_cast<std::size_t>(fr.offset);
        if (at < from || at >= to) continue;
        fr.line_offset = static_cast<std::int64_t>(at - from);
        fr.match_length = std::min<std::int64_t>(fr.match_length, static_cast<std::int64_t>(to - at));
        kept.push_back(fr);
      }
      lm.fragments = std::move(kept);
      lm.line_start = static_cast<std::int64_t>(from);
      lm.line_end = static_cast<std::int64_t>(to);
      lm.cut = true;
    }
    lm.line = t.substr(from, to - from);
  }

  FileMatch collect(DocId id) {
    const ShardFile& f = shard_.files()[id];
    FileMatch fm{shard_.meta().repository, f.path, f.language, shard_.meta().commit, shard_.meta().branch, 0, {}};
    std::map<std::size_t, LineMatch> lines;
    std::map<std::size_t, std::vector<std::size_t>> atoms_on_line;
    double name_bonus = 0;
    std::string_view base = f.path;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    for (std::size_t a = 0; a < q_.content.size(); ++a) {
      if (!q_.content[a].positive) continue;
      // Past the budget the file is still a match, with the lines found so far.
      if (meter_.spent()) {
        partial_ = true;
        break;
      }
      if (!name_bonus && name_matches(q_.content[a], base)) name_bonus = 1;
      const std::string& text = content();
      for (auto [s, e] : matches(a)) {
        std::size_t idx = line_index(s);
        std::size_t ls = line_start(idx);
        LineMatch& lm = lines[idx];
        if (lm.line_number == 0) {
          lm.line_number = static_cast<std::int64_t>(idx) + 1;
          lm.line_start = static_cast<std::int64_t>(ls);
          lm.line_end = static_cast<std::int64_t>(newlines_[idx]);
        }
        std::size_t end_on_line = std::min(e, static_cast<std::size_t>(lm.line_end));
        lm.fragments.push_back({static_cast<std::int64_t>(s - ls), static_cast<std::int64_t>(s),
                                static_cast<std::int64_t>(end_on_line - s)});
        double word = 0;
        if (s == 0 || !is_word(text[s - 1])) word += 0.5;
        if (e >= text.size() || !is_word(text[e])) word += 0.5;
        auto& seen = atoms_on_line[idx];
        if (std::find(seen.begin(), seen.end(), a) == seen.end()) {
          seen.push_back(a);
          lm.score += 1 + word;
        } else {
          lm.score = std::max(lm.score, static_cast<double>(seen.size()) + word);
        }
      }
    }
    int ctx = std::clamp(o_.num_context_lines, 0, 20);
    for (auto& [idx, lm] : lines) {
      std::sort(lm.fragments.begin(), lm.fragments.end(),
                [](const LineFragment& x, const LineFragment& y) { return x.offset < y.offset; });
      fill_line(lm);
      if (ctx > 0) {
        std::size_t last_line = newlines_.size() - 1;
        lm.before = context(idx >= static_cast<std::size_t>(ctx) ? idx - ctx : 0, idx, lm.cut);
        lm.after = context(idx + 1, std::min(last_line + 1, idx + 1 + ctx), lm.cut);
      }
      fm.score = std::max(fm.score, lm.score);
      fm.lines.push_back(std::move(lm));
    }
    std::stable_sort(fm.lines.begin(), fm.lines.end(),
                     [](const LineMatch& x, const LineMatch& y) { return x.score > y.score; });
    fm.score += name_bonus + std::min<double>(static_cast<double>(fm.lines.size()), 10) / 100;
    return fm;
  }

  const Shard& shard_;
  const Compiled& q_;
  const SearchOptions& o_;
  Meter& meter_;
  std::atomic<std::int64_t>& total_;
  SearchStats& stats_;
  std::unordered_map<Trigram, std::vector<DocId>> postings_;
  DocId doc_ = 0;
  std::optional<std::string> content_, lowered_;
  std::vector<std::size_t> newlines_;
  std::vector<std::optional<std::vector<Span>>> matches_;
  std::vector<std::optional<bool>> occurs_;
  std::size_t spans_left_ = MAX_FILE_SPANS;
  bool partial_ = false;         // the current file's matches were listed in part
  std::size_t unexamined_ = 0;   // candidates not yet examined, the current one included
};

// About the bytes `lm` takes in the service's answer: its texts in base64
// and its fields.
std::size_t answer_bytes(const LineMatch& lm) {
  return (lm.line.size() + lm.before.size() + lm.after.size()) / 3 * 4 + 200 + 64 * lm.fragments.size();
}

// Leaves out the lines, and then the files, past MAX_ANSWER_BYTES.
void keep_within_answer_size(SearchResult& r) {
  std::size_t used = 0;
  for (std::size_t f = 0; f < r.files.size(); ++f) {
    FileMatch& fm = r.files[f];
    used += 300 + fm.file_name.size() + fm.repository.size();
    std::size_t kept = 0;
    while (kept < fm.lines.size() && (used + answer_bytes(fm.lines[kept]) <= MAX_ANSWER_BYTES || (f == 0 && kept == 0)))
      used += answer_bytes(fm.lines[kept++]);
    if (kept == fm.lines.size() && used <= MAX_ANSWER_BYTES) continue;
    fm.lines.resize(kept);
    r.files.resize(kept > 0 || f == 0 ? f + 1 : f);
    r.stats.answer_cut = true;
    return;
  }
}

// search() but for its memory scope.
SearchResult search_shards(const std::vector<std::shared_ptr<const Shard>>& shards, const QueryNode& query,
                           const SearchOptions& options) {
  auto started = Clock::now();
  Budget budget{started + std::chrono::duration_cast<Clock::duration>(options.max_wall_time),
                std::chrono::duration_cast<std::chrono::nanoseconds>(options.max_wall_time).count()};
  Meter meter(budget);
  Compiled q;
  q.root = &query;
  q.meter = &meter;
  try {
    q.walk(query, false);
  } catch (const DeadlineReached&) {
    // Compiling alone used the budget: nothing was searched.
    SearchResult r;
    r.stats.limit_hit = true;
    r.stats.shards_skipped = static_cast<std::int64_t>(shards.size());
    r.stats.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    return r;
  }

  std::atomic<std::int64_t> total{0};
  std::vector<std::vector<FileMatch>> per_shard(shards.size());
  std::vector<SearchStats> stats(shards.size());
  std::vector<std::exception_ptr> errors(shards.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&](Meter& m) {
    for (std::size_t i; (i = next++) < shards.size();) {
      try {
        per_shard[i] = ShardSearch(*shards[i], q, options, m, total, stats[i]).run();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::size_t threads = std::min<std::size_t>(shards.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t)
    pool.emplace_back([&] {
      Meter own(budget);
      worker(own);
    });
  worker(meter);
  for (auto& t : pool) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);

  SearchResult r;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    SearchStats& s = stats[i];
    r.stats.match_count += s.match_count;
    r.stats.file_count += s.file_count;
    r.stats.files_considered += s.files_considered;
    r.stats.files_loaded += s.files_loaded;
    r.stats.limit_hit = r.stats.limit_hit || s.limit_hit;
    r.stats.files_skipped += s.files_skipped;
    // Skipped: the search ended before the shard examined any file. A shard
    // without candidates was searched all the same.
    ++(s.limit_hit && s.files_considered == 0 ? r.stats.shards_skipped : r.stats.shards_scanned);
    for (FileMatch& fm : per_shard[i]) r.files.push_back(std::move(fm));
  }
  std::stable_sort(r.files.begin(), r.files.end(), [](const FileMatch& a, const FileMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.repository != b.repository) return a.repository < b.repository;
    return a.file_name < b.file_name;
  });
  if (options.max_doc_display > 0 && r.files.size() > static_cast<std::size_t>(options.max_doc_display))
    r.files.resize(static_cast<std::size_t>(options.max_doc_display));
  if (options.max_match_display > 0) {
    std::size_t budget = static_cast<std::size_t>(options.max_match_display);
    for (FileMatch& fm : r.files) {
      if (fm.lines.size() > budget) fm.lines.resize(budget);
      budget -= fm.lines.size();
    }
  }
  keep_within_answer_size(r);
  for (const FileMatch& fm : r.files)
    for (const LineMatch& lm : fm.lines) r.stats.line_cut = r.stats.line_cut || lm.cut;
  r.stats.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  return r;
}

// The anonymous memory resident in the process (its heaps and stacks), in
// bytes; -1 when it cannot be read.
std::int64_t anonymous_resident_bytes() {
  // "size resident shared ...", in pages; shared counts the resident pages
  // of files (the shards, mapped) and of shared memory.
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return -1;
  long long size = 0, resident = 0, shared = 0;
  const int n = std::fscanf(f, "%lld %lld %lld", &size, &resident, &shared);
  std::fclose(f);
  if (n != 3) return -1;
  return (resident - shared) * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

// When searches give their memory back. Freed memory stays with the
// allocator, in the arenas of the threads that held it, for reuse: a service
// that keeps it grows to the largest search it has seen. Giving it back
// (malloc_trim) hands every free page to the system, which costs the next
// search a page fault for each page it touches again; done after every
// search it made a search several times as dear in CPU. So it is done only
// at an idle moment (the last running search ends) and only when the
// process holds more than GROWTH beyond what it held after the last time:
// searches whose memory fits in that are served from the pages kept, and the
// process is back near its floor whenever it idles after a larger one.
// GROWTH is above what ordinary searches touch (about 8 MB in all over 25
// repositories of code) and below what a costly one holds (a query of many
// frequent terms over megabytes of matching lines holds 16 MB and more).
class Reclaimer {
 public:
  // Made by the first search, before it begins: the process holds its floor.
  Reclaimer() : floor_(anonymous_resident_bytes()) {}
  void began() { running_.fetch_add(1, std::memory_order_relaxed); }
  void ended() {
    if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock) return;  // another search is giving memory back just now
    const std::int64_t held = anonymous_resident_bytes();
    if (held < 0) return;
    if (held < floor_) floor_ = held;
    if (held - floor_ <= GROWTH) return;
    ::malloc_trim(0);
    trims_.fetch_add(1, std::memory_order_relaxed);
    floor_ = anonymous_resident_bytes();
  }
  std::int64_t trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t GROWTH = 12 << 20;
  std::atomic<int> running_{0};
  std::atomic<std::int64_t> trims_{0};
  std::mutex mu_;
  std::int64_t floor_;  // held after the last trim, or less since
};

Reclaimer& reclaimer() {
  static Reclaimer r;
  return r;
}

}  // namespace

SearchMemoryScope::SearchMemoryScope() { reclaimer().began(); }
SearchMemoryScope::~SearchMemoryScope() { reclaimer().ended(); }

std::int64_t memory_given_back_count() { return reclaimer().trims(); }

SearchResult search(const std::vector<std::shared_ptr<const Shard>>& shards, const QueryNode& query,
                    const SearchOptions& options) {
  SearchMemoryScope scope;
  return search_shards(shards, query, options);
}

}  // namespace vorlan::zoekt
