// Trigrams and the posting lists of the shard's trigram index.
//
// A trigram is three consecutive bytes with ASCII letters folded to lower
// case, packed into 24 bits; a file is listed under every trigram it holds.
// Because the folding covers ASCII only, a query that folds other letters
// must not narrow its candidates by trigrams holding non-ASCII bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::zoekt {

using Trigram = std::uint32_t;
using DocId = std::uint32_t;

inline unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

inline Trigram trigram_at(const char* p) {
  return Trigram{fold_ascii(static_cast<unsigned char>(p[0]))} << 16 |
         Trigram{fold_ascii(static_cast<unsigned char>(p[1]))} << 8 | fold_ascii(static_cast<unsigned char>(p[2]));
}

inline bool trigram_is_ascii(Trigram t) { return (t & 0x808080u) == 0; }

// Collects the distinct trigrams of texts, reusing one 2 MiB bitmap. One
// collector per thread.
class TrigramCollector {
 public:
  TrigramCollector();
  // The distinct trigrams of `text`, in no particular order.
  const std::vector<Trigram>& collect(std::string_view text);

 private:
  std::vector<std::uint64_t> seen_;
  std::vector<Trigram> found_;
};

// The distinct trigrams of `text`, ascending.
std::vector<Trigram> distinct_trigrams(std::string_view text);

// A posting list: ascending document ids, stored as varint deltas.
void append_varint(std::string& out, std::uint32_t v);
std::vector<DocId> decode_postings(std::string_view bytes);

// Sorted-list algebra on document ids.
std::vector<DocId> intersect(const std::vector<DocId>& a, const std::vector<DocId>& b);
std::vector<DocId> unite(const std::vector<DocId>& a, const std::vector<DocId>& b);
// Ids of 0..n-1 that are not in `a`.
std::vector<DocId> complement(const std::vector<DocId>& a, DocId n);

}  // namespace vorlan::zoekt
