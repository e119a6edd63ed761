// The encoder: a sentence-transformers model of the XLM-RoBERTa or BERT family
// read from its folder (config.json, modules.json, the pooling and sentence
// model configs, model.safetensors and the tokenizer) and run on the CPU.
//
// A batch is packed without padding: the tokens of all its texts are cut into
// row blocks, and each product (see linear.hpp) runs single-threaded over one
// block; attention runs per sequence and head. A text gives the same vector
// alone and inside a batch. Threads: see encoder_threads().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/embeddings/encoder/hub.hpp"
#include "vorlan/embeddings/encoder/safetensors.hpp"
#include "vorlan/embeddings/encoder/tokenizer.hpp"

namespace vorlan::embeddings::encoder {

enum class Architecture { XlmRoberta, Bert };
enum class Pooling { Cls, Mean };

struct ModelShape {
  Architecture arch = Architecture::XlmRoberta;
  std::size_t hidden = 0;
  std::size_t layers = 0;
  std::size_t heads = 0;
  std::size_t intermediate = 0;
  std::size_t vocab = 0;
  std::size_t max_positions = 0;
  std::size_t type_vocab = 0;
  float eps = 1e-12f;
  std::int32_t pad_id = 0;
  bool gelu_tanh = false;  // "gelu_new" / "gelu_pytorch_tanh" instead of the exact erf form
};

class Encoder {
 public:
  // Reads the model from `folder` (fetching missing files); texts are
  // truncated to `max_seq_length` tokens, or fewer when the model has fewer
  // positions. Throws vorlan::Error naming the model and the fault; an
  // architecture other than XLM-RoBERTa or BERT is refused by name.
  static std::unique_ptr<Encoder> load(ModelFolder& folder, std::size_t max_seq_length);
  ~Encoder();

  // Token ids of `text` as the model's tokenizer gives them, untruncated.
  std::vector<std::int32_t> tokenize(std::string_view text) const;
  // Unit-length pooled vectors, one per text, truncating long texts.
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts);
  // The same from token ids (each with its special tokens, at most
  // max_tokens() long).
  std::vector<std::vector<float>> encode_ids(const std::vector<std::vector<std::int32_t>>& ids);

  std::size_t dimension() const { return shape_.hidden; }
  std::size_t max_tokens() const { return max_tokens_; }
  const ModelShape& shape() const { return shape_; }
  Pooling pooling() const { return pooling_; }

 private:
  struct Impl;
  Encoder() = default;
  ModelShape shape_;
  Pooling pooling_ = Pooling::Cls;
  bool lower_input_ = false;
  std::size_t max_tokens_ = 0;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<Impl> impl_;
};

// The most threads an encoder uses: OpenBLAS's configured count
// (OPENBLAS_NUM_THREADS, else every core). The first call makes OpenBLAS
// single-threaded for the rest of the process, as the encoder parallelises
// around it. Fails never.
std::size_t encoder_threads();

// Python's str.lower() over UTF-8 (invalid bytes replaced).
std::string unicode_lower(std::string_view text);

}  // namespace vorlan::embeddings::encoder
