/*
 * Turns text into the token ids an encoder model takes, through two file-local implementations of
 * Tokenizer that callers reach only by the load functions at the end. One hands the whole text to
 * the SentencePiece library and renumbers the resulting pieces. The other cleans the text, cuts it
 * into words and punctuation, then looks up parts of each word in a vocabulary held in memory.
 * Both put a start id before the pieces and an end id after them, so empty text still yields those
 * two. Members are set during construction and only read by encode.
 */
#include "vorlan/embeddings/encoder/tokenizer.hpp"

#include <sentencepiece_processor.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <optional>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"

namespace vorlan::embeddings::encoder {

namespace {

class SentencePieceTokenizer final : public Tokenizer {
 public:
  explicit SentencePieceTokenizer(const std::filesystem::path& file) {
    const auto status = sp_.Load(file.string());
    if (!status.ok()) throw Error("cannot load SentencePiece model " + file.string() + ": " + status.ToString());
    unk_ = sp_.unk_id();
  }

  std::vector<std::int32_t> encode(std::string_view text) const override {
    std::vector<int> pieces;
    const auto status = sp_.Encode(text, &pieces);
    if (!status.ok()) throw Error("SentencePiece encoding failed: " + status.ToString());
    std::vector<std::int32_t> ids;
    ids.reserve(pieces.size() + 2);
    ids.push_back(0);
    // The unknown piece is tested before the shift: with an unknown id of 0 the plain rule would
    // give 1, the padding id. Any other piece moves up by one, so 5 becomes 6.
    for (int p : pieces) ids.push_back(p == unk_ ? 3 : p + 1);
    ids.push_back(2);
    return ids;
  }
  std::int32_t end_id() const override { return 2; }

 private:
  sentencepiece::SentencePieceProcessor sp_;
  int unk_ = 0;
};

// Covers ideographs only. Kana and Hangul fall outside these ranges, so their words are not cut
// into single characters.
bool is_cjk(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
         (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

bool is_ws(char32_t cp) {
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r') return true;
  return u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

bool is_control(char32_t cp) {
  // These three are control characters in Unicode too. Without the early exit basic_tokens would
  // drop them, and "a\tb" would become the single word "ab".
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

bool is_punct(char32_t cp) {
  // The ASCII ranges also take in characters Unicode classes as symbols, such as "$", "+" and "^",
  // which the category switch below would miss.
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
      (cp >= 123 && cp <= 126)) {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::u32string to_u32(std::string_view utf8) {
  const std::string valid = decode_utf8_replace(utf8);
  std::u32string out;
  std::size_t pos = 0;
  while (pos < valid.size()) out.push_back(next_code_point(valid, pos));
  return out;
}

std::string to_utf8(const std::u32string& cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

class WordPieceTokenizer final : public Tokenizer {
 public:
  // An explicit strip_accents wins over lower_case, so lower-casing with accents kept is possible.
  WordPieceTokenizer(const std::filesystem::path& file, const WordPieceOptions& o)
      : lower_(o.lower_case), strip_accents_(o.strip_accents.value_or(o.lower_case)),
        chinese_(o.split_chinese) {
    const std::string content = read_file(file);
    std::int32_t id = 0;
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t nl = content.find('\n', start);
      if (nl == std::string::npos) nl = content.size();
      // The id advances for every line, blank or repeated, so later tokens keep their line number.
      // For a repeated token emplace keeps the first id.
      vocab_.emplace(content.substr(start, nl - start), id++);
      start = nl + 1;
    }
    auto special = [&](const char* name) {
      auto it = vocab_.find(name);
      if (it == vocab_.end()) throw Error(file.string() + ": the vocabulary has no " + name + " token");
      return it->second;
    };
    cls_ = special("[CLS]");
    sep_ = special("[SEP]");
    unk_ = special("[UNK]");
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it is never deleted here.
    nfd_ = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw Error(std::string("cannot load Unicode NFD data: ") + u_errorName(status));
  }

  std::vector<std::int32_t> encode(std::string_view text) const override {
    std::vector<std::int32_t> ids{cls_};
    for (const std::u32string& word : basic_tokens(text)) wordpiece(word, ids);
    ids.push_back(sep_);
    return ids;
  }
  std::int32_t end_id() const override { return sep_; }

 private:
  // Lower-cases in the root locale, so the result does not depend on the process's locale. Accents
  // go by decomposing to NFD and dropping non-spacing marks: "é" becomes "e" plus U+0301, and only
  // "e" is kept. The text is not recomposed afterwards.
  std::u32string lower_and_strip(const std::u32string& token) const {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(to_utf8(token));
    if (lower_) u.toLower(icu::Locale::getRoot());
    if (strip_accents_) {
      UErrorCode status = U_ZERO_ERROR;
      icu::UnicodeString d = nfd_->normalize(u, status);
      if (U_FAILURE(status)) throw Error(std::string("NFD normalisation failed: ") + u_errorName(status));
      icu::UnicodeString kept;
      for (int32_t i = 0; i < d.length();) {
        const UChar32 c = d.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        // Advances by one or two UTF-16 units, so a character outside the BMP is read whole.
        i += U16_LENGTH(c);
      }
      u = kept;
    }
    std::string utf8;
    u.toUTF8String(utf8);
    return to_u32(utf8);
  }

  std::vector<std::u32string> basic_tokens(std::string_view text) const {
    std::u32string cleaned;
    for (char32_t cp : to_u32(text)) {
      // Dropped without a blank in its place, so the text on either side joins into one word.
      if (cp == 0 || cp == 0xFFFD || is_control(cp)) continue;
      if (is_ws(cp)) {
        cleaned.push_back(' ');
      } else if (chinese_ && is_cjk(cp)) {
        // The blanks make each ideograph a word of its own: "ab中c" gives "ab", "中" and "c".
        cleaned.push_back(' ');
        cleaned.push_back(cp);
        cleaned.push_back(' ');
      } else {
        cleaned.push_back(cp);
      }
    }
    std::vector<std::u32string> out;
    std::size_t i = 0;
    while (i < cleaned.size()) {
      while (i < cleaned.size() && is_ws(cleaned[i])) ++i;
      std::size_t j = i;
      while (j < cleaned.size() && !is_ws(cleaned[j])) ++j;
      // Reached only when nothing but blanks was left.
      if (j == i) break;
      std::u32string token = cleaned.substr(i, j - i);
      if (lower_ || strip_accents_) token = lower_and_strip(token);
      std::u32string current;
      for (char32_t cp : token) {
        if (is_punct(cp)) {
          if (!current.empty()) out.push_back(std::move(current));
          // A moved-from string has unspecified contents, so it is cleared before reuse.
          current.clear();
          out.push_back(std::u32string(1, cp));
        } else if (!is_ws(cp)) {
          current.push_back(cp);
        } else if (!current.empty()) {  // lowering can produce blanks only in theory
          out.push_back(std::move(current));
          current.clear();
        }
      }
      if (!current.empty()) out.push_back(std::move(current));
      i = j;
    }
    return out;
  }

  // Matches the longest vocabulary entry at start, then continues from its end. With "un", "##aff"
  // and "##able" as the only matching entries, "unaffable" is taken as 0 to 2, 2 to 5 and 5 to 9.
  void wordpiece(const std::u32string& word, std::vector<std::int32_t>& ids) const {
    // Counts code points, not bytes, after any lowering and accent stripping. The limit also
    // bounds the search below, which may try every end for every start.
    if (word.size() > 100) {
      ids.push_back(unk_);
      return;
    }
    const std::size_t mark = ids.size();
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<std::int32_t> found;
      while (start < end) {
        std::string piece = start > 0 ? "##" : "";
        piece += to_utf8(word.substr(start, end - start));
        auto it = vocab_.find(piece);
        if (it != vocab_.end()) {
          found = it->second;
          break;
        }
        // Shortens by a whole code point, so a piece never ends inside a UTF-8 sequence.
        --end;
      }
      if (!found) {
        // A word is matched entirely or not at all: pieces already added for it are removed and
        // one unknown id stands for the word, while ids of earlier words stay.
        ids.resize(mark);
        ids.push_back(unk_);
        return;
      }
      ids.push_back(*found);
      start = end;
    }
  }

  std::unordered_map<std::string, std::int32_t> vocab_;
  std::int32_t cls_ = 0, sep_ = 0, unk_ = 0;
  bool lower_, strip_accents_, chinese_;
  const icu::Normalizer2* nfd_ = nullptr;
};

}  // namespace

std::unique_ptr<Tokenizer> load_sentencepiece_tokenizer(const std::filesystem::path& model_file) {
  return std::make_unique<SentencePieceTokenizer>(model_file);
}

// The vocabulary is read in full here, so a missing special token throws at loading rather than at
// the first encode.
std::unique_ptr<Tokenizer> load_wordpiece_tokenizer(const std::filesystem::path& vocab_file,
                                                    const WordPieceOptions& options) {
  return std::make_unique<WordPieceTokenizer>(vocab_file, options);
}

}  // namespace vorlan::embeddings::encoder
