// A tiny random embedding model written in exactly the format its publishers
// ship: config.json, modules.json, 1_Pooling/config.json,
// sentence_bert_config.json, model.safetensors and the tokenizer files
// (sentencepiece.bpe.model trained here with SentencePiece's own trainer, or
// vocab.txt with tokenizer_config.json). The folder loads through the real
// loading code when a model name (VORLAN_EMBEDDING_MODEL or ModelOptions)
// names it. Weights come from a fixed generator, so a shape always gives the
// same weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorlan::testing {

struct TinyModelShape {
  enum class Arch { XlmRoberta, Bert };
  enum class Pooling { Cls, Mean };
  Arch arch = Arch::XlmRoberta;
  Pooling pooling = Pooling::Cls;
  std::string dtype = "F32";  // "F32", "F16" or "BF16"
  std::size_t hidden = 32;
  std::size_t layers = 2;
  std::size_t heads = 2;  // head size 16, the vectorised attention path
  std::size_t intermediate = 64;
  // Room for 1024 tokens and XLM-RoBERTa's two reserved positions.
  std::size_t max_positions = 1026;
  std::uint64_t seed = 1;
};

// Writes the model folder `dir` (created when missing). Throws on failure.
void write_tiny_model(const std::filesystem::path& dir, const TinyModelShape& shape = {});

// The files of a model folder, relative and "/"-separated, sorted.
std::vector<std::string> model_files(const std::filesystem::path& dir);

}  // namespace vorlan::testing
