// The two tokenizers of the supported model families, each producing the ids
// the model was trained with, special tokens included and nothing truncated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorlan::embeddings::encoder {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // The ids of `text` between the start and end tokens. Thread-safe.
  virtual std::vector<std::int32_t> encode(std::string_view text) const = 0;
  virtual std::int32_t end_id() const = 0;
};

// XLM-RoBERTa: a SentencePiece model (sentencepiece.bpe.model) with the
// fairseq id mapping: <s>=0, <pad>=1, </s>=2, <unk>=3, every other piece at
// its SentencePiece id plus one.
std::unique_ptr<Tokenizer> load_sentencepiece_tokenizer(const std::filesystem::path& model_file);

struct WordPieceOptions {
  bool lower_case = true;
  // Defaults to lower_case when unset, as the reference tokenizer does.
  std::optional<bool> strip_accents;
  bool split_chinese = true;
};

// BERT: vocab.txt (one token a line, id = line number) with the basic
// tokenizer (clean-up, CJK split, lower case, accent stripping, punctuation
// split) and greedy longest-match WordPiece with "##" continuations.
std::unique_ptr<Tokenizer> load_wordpiece_tokenizer(const std::filesystem::path& vocab_file,
                                                    const WordPieceOptions& options);

}  // namespace vorlan::embeddings::encoder
