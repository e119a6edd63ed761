#include "zoekt/trigram.hpp"

#include <algorithm>
#include <iterator>

namespace vorlan::zoekt {

TrigramCollector::TrigramCollector() : seen_((1u << 24) / 64, 0) {}

const std::vector<Trigram>& TrigramCollector::collect(std::string_view text) {
  found_.clear();
  if (text.size() >= 3) {
    const char* p = text.data();
    const char* end = p + text.size() - 2;
    for (; p < end; ++p) {
      Trigram t = trigram_at(p);
      std::uint64_t bit = std::uint64_t{1} << (t & 63);
      std::uint64_t& word = seen_[t >> 6];
      if (word & bit) continue;
      word |= bit;
      found_.push_back(t);
    }
    for (Trigram t : found_) seen_[t >> 6] = 0;
  }
  return found_;
}

std::vector<Trigram> distinct_trigrams(std::string_view text) {
  std::vector<Trigram> out;
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) out.push_back(trigram_at(text.data() + i));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void append_varint(std::string& out, std::uint32_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::vector<DocId> decode_postings(std::string_view bytes) {
  std::vector<DocId> out;
  out.reserve(bytes.size());
  DocId prev = 0;
  std::uint32_t v = 0;
  int shift = 0;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    v |= std::uint32_t{b & 0x7Fu} << shift;
    if (b & 0x80) {
      shift += 7;
      if (shift > 28) break;  // damaged list: keep what decoded cleanly
      continue;
    }
    prev = out.empty() ? v : prev + v;
    out.push_back(prev);
    v = 0;
    shift = 0;
  }
  return out;
}

std::vector<DocId> intersect(const std::vector<DocId>& a, const std::vector<DocId>& b) {
  std::vector<DocId> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<DocId> unite(const std::vector<DocId>& a, const std::vector<DocId>& b) {
  std::vector<DocId> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<DocId> complement(const std::vector<DocId>& a, DocId n) {
  std::vector<DocId> out;
  auto it = a.begin();
  for (DocId d = 0; d < n; ++d) {
    while (it != a.end() && *it < d) ++it;
    if (it == a.end() || *it != d) out.push_back(d);
  }
  return out;
}

}  // namespace vorlan::zoekt
