/*
 * Builds a complete embedding-model folder from one seed: tokenizer files, JSON configuration and
 * random weights. The tokenizer is made first because its vocabulary size sets both vocab_size in
 * config.json and the row count of the word embeddings. One generator is passed by reference
 * through corpus generation and weight filling, so an added or reordered draw changes what is
 * generated after it. Tensors are collected in memory as floats and converted to the requested
 * dtype only when the safetensors bytes are put together at the end.
 */
#include "support/tiny_model.hpp"

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vorlan::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// splitmix64: small, fixed and the same on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  // The state advances by a fixed step and the mixing works on a copy, so a result depends only on
  // the seed and on how many draws came before it.
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-a, a).
  float uniform(float a) { return static_cast<float>((next() >> 40) * (1.0 / 16777216.0) * 2.0 - 1.0) * a; }
  // `n` must not be zero. The modulo favours low values slightly, which is negligible for ranges
  // this small.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t s_;
};

// Creates the parent folders first, so a nested file such as 1_Pooling/config.json needs no
// separate step. An existing file is replaced.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Keeps the upper 16 bits, rounding to nearest with ties to even. The lowest kept bit decides a
// tie: 0x3F808000 gets 0x7FFF added and stays 0x3F80, while 0x3F818000 gets 0x8000 added and
// becomes 0x3F82.
std::uint16_t to_bf16(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  b += 0x7fffu + ((b >> 16) & 1u);
  return static_cast<std::uint16_t>(b >> 16);
}

// Moves the exponent from bias 127 to bias 15 and cuts the mantissa from 23 to 10 bits; 1.0f has
// exponent field 127, which becomes 15 and gives 0x3C00. Magnitudes below 2^-14 become a signed
// zero rather than a subnormal. There is no branch for overflow, so inputs must fit the
// half-precision range.
std::uint16_t to_f16(float f) {  // values here are small and normal
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  const std::uint32_t sign = (b >> 16) & 0x8000u;
  const int exp = static_cast<int>((b >> 23) & 0xff) - 127 + 15;
  if (exp <= 0) return static_cast<std::uint16_t>(sign);
  std::uint32_t h = (static_cast<std::uint32_t>(exp) << 10) | ((b & 0x7fffffu) >> 13);
  const std::uint32_t rem = b & 0x1fffu;
  // Rounds to nearest, ties to even. A carry out of the mantissa runs into the exponent, which is
  // the correct result: 0x3BFF rounds up to 0x3C00.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// Lays out the length of the JSON header in 8 bytes, the header, then the raw tensor data. Both
// loops walk `tensors` in the same order, which is what makes the offsets in the header match the
// data.
std::string safetensors(const std::vector<Tensor>& tensors, const std::string& dtype) {
  const std::size_t width = dtype == "F32" ? 4 : 2;
  ordered_json header = ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::size_t offset = 0;
  for (const Tensor& t : tensors) {
    const std::size_t bytes = t.values.size() * width;
    // Offsets are half-open and count from the start of the data, not of the file. An F32 tensor
    // of shape {2, 3} placed first gets [0, 24], and the next one starts at 24.
    header[t.name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  // Trailing spaces, which JSON permits, bring the data to an 8-byte boundary: a header of 61
  // characters grows to 64.
  std::string h = header.dump();
  while ((h.size() + 8) % 8 != 0) h.push_back(' ');
  std::string out(8, '\0');
  // Taken after the padding, because the stored length has to include it. It is written low byte
  // first.
  std::uint64_t n = h.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out += h;
  out.reserve(out.size() + offset);
  for (const Tensor& t : tensors) {
    for (float v : t.values) {
      if (dtype == "F32") {
        char b[4];
        std::memcpy(b, &v, 4);
        out.append(b, 4);
      } else {
        const std::uint16_t u = dtype == "F16" ? to_f16(v) : to_bf16(v);
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
      }
    }
  }
  return out;
}

// Shared by the corpus and by vocab.txt. The corpus picks entries by index, so adding or moving a
// word changes the trained tokenizer. One literal is split in two because a hex escape would
// otherwise swallow the "e" that follows it.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "the", "code", "function", "return", "vector", "model", "search", "index", "query",
      "passage", "hello", "world", "value", "error", "file", "path", "class", "method",
      "string", "number", "list", "map", "tree", "node", "parse", "token", "embed", "text",
      "caf\xc3\xa9", "na\xc3\xafve", "\xe4\xb8\xad\xe6\x96\x87", "stra\xc3\x9f" "e", "data"};
  return w;
}

// A corpus for the SentencePiece trainer, from the same generator.
std::string corpus(Rng& rng) {
  std::string out;
  const auto& w = words();
  for (int line = 0; line < 1500; ++line) {
    // 3 to 12 items per line; about one in five is a made-up run of 1 to 6 letters, the rest come
    // from words().
    const std::size_t n = 3 + rng.below(10);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(' ');
      if (rng.below(5) == 0) {
        const std::size_t len = 1 + rng.below(6);
        for (std::size_t c = 0; c < len; ++c) out.push_back(static_cast<char>('a' + rng.below(26)));
      } else {
        out += w[rng.below(w.size())];
      }
      // Punctuation and numbers are attached without a space, so the trainer also sees them joined
      // to words.
      if (rng.below(8) == 0) out.push_back(",.;:()!?"[rng.below(8)]);
      if (rng.below(12) == 0) out += std::to_string(rng.below(1000));
    }
    out.push_back('\n');
  }
  return out;
}

// Returns the number of pieces actually trained. That is read back from the saved model because
// hard_vocab_limit=false makes 300 a soft limit, which the trainer may miss without failing.
std::size_t train_sentencepiece(const fs::path& dir, Rng& rng) {
  const fs::path input = dir / ".spm-corpus.txt";
  write(input, corpus(rng));
  const fs::path prefix = dir / ".spm";
  const std::string args = "--input=" + input.string() + " --model_prefix=" + prefix.string() +
                           " --model_type=unigram --vocab_size=300 --character_coverage=1.0"
                           " --num_threads=1 --hard_vocab_limit=false --minloglevel=2";
  const auto status = sentencepiece::SentencePieceTrainer::Train(args);
  if (!status.ok()) throw std::runtime_error("SentencePiece training failed: " + status.ToString());
  // The trainer adds .model and .vocab to the prefix. The model gets its published name and the
  // two working files are removed, so model_files() does not list them.
  fs::rename(prefix.string() + ".model", dir / "sentencepiece.bpe.model");
  fs::remove(prefix.string() + ".vocab");
  fs::remove(input);
  sentencepiece::SentencePieceProcessor sp;
  const auto loaded = sp.Load((dir / "sentencepiece.bpe.model").string());
  if (!loaded.ok()) throw std::runtime_error("cannot read the trained model: " + loaded.ToString());
  return static_cast<std::size_t>(sp.GetPieceSize());
}

// A token's id is its line number from zero, so [PAD] must stay first to agree with pad_token_id 0
// in the BERT config. Single characters and their "##" forms let lower-case ASCII words be split
// into known pieces even when the whole word is absent.
std::size_t write_vocab(const fs::path& dir) {
  std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) v.push_back(std::string(1, c));
  for (char c : std::string("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")) v.push_back(std::string(1, c));
  for (char c = 'a'; c <= 'z'; ++c) v.push_back("##" + std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) v.push_back("##" + std::string(1, c));
  v.push_back("\xe4\xb8\xad");
  v.push_back("\xe6\x96\x87");
  // Leaves out words with non-ASCII bytes: the first test catches those that start with one, the
  // second those with an accented letter further in.
  for (const std::string& w : words()) {
    if (static_cast<unsigned char>(w[0]) < 0x80 && w.find('\xc3') == std::string::npos) v.push_back(w);
  }
  v.push_back("cafe");
  v.push_back("##ing");
  std::string out;
  for (const auto& s : v) out += s + "\n";
  write(dir / "vocab.txt", out);
  return v.size();
}

}  // namespace

void write_tiny_model(const fs::path& dir, const TinyModelShape& shape) {
  fs::create_directories(dir);
  Rng rng(shape.seed);
  const bool xlmr = shape.arch == TinyModelShape::Arch::XlmRoberta;
  std::size_t vocab = 0;
  if (xlmr) {
    // With 300 trained pieces the embedding table has 302 rows.
    vocab = train_sentencepiece(dir, rng) + 2;  // fairseq ids shift by one, plus <mask>
  } else {
    vocab = write_vocab(dir);
    write(dir / "tokenizer_config.json",
          ordered_json{{"do_lower_case", true}, {"tokenizer_class", "BertTokenizer"}}.dump(2));
  }
  const std::int64_t H = static_cast<std::int64_t>(shape.hidden);
  const std::int64_t I = static_cast<std::int64_t>(shape.intermediate);
  // The sizes here must agree with the tensor shapes passed to add() below; type_vocab_size, for
  // example, is the row count of the token type embeddings.
  ordered_json config = {
      {"architectures", {xlmr ? "XLMRobertaModel" : "BertModel"}},
      {"attention_probs_dropout_prob", 0.1},
      {"bos_token_id", 0},
      {"eos_token_id", 2},
      {"hidden_act", "gelu"},
      {"hidden_dropout_prob", 0.1},
      {"hidden_size", shape.hidden},
      {"initializer_range", 0.02},
      {"intermediate_size", shape.intermediate},
      {"layer_norm_eps", xlmr ? 1e-05 : 1e-12},
      {"max_position_embeddings", shape.max_positions},
      {"model_type", xlmr ? "xlm-roberta" : "bert"},
      {"num_attention_heads", shape.heads},
      {"num_hidden_layers", shape.layers},
      {"pad_token_id", xlmr ? 1 : 0},
      {"position_embedding_type", "absolute"},
      {"torch_dtype", shape.dtype == "F32" ? "float32" : shape.dtype == "F16" ? "float16" : "bfloat16"},
      {"type_vocab_size", xlmr ? 1 : 2},
      {"vocab_size", vocab}};
  write(dir / "config.json", config.dump(2));
  // The order is the processing order: encoder, pooling, normalisation. An empty path means the
  // model folder itself.
  write(dir / "modules.json",
        ordered_json::array({{{"idx", 0}, {"name", "0"}, {"path", ""}, {"type", "sentence_transformers.models.Transformer"}},
                             {{"idx", 1}, {"name", "1"}, {"path", "1_Pooling"}, {"type", "sentence_transformers.models.Pooling"}},
                             {{"idx", 2}, {"name", "2"}, {"path", "2_Normalize"}, {"type", "sentence_transformers.models.Normalize"}}})
            .dump(2));
  const bool cls = shape.pooling == TinyModelShape::Pooling::Cls;
  write(dir / "1_Pooling" / "config.json",
        ordered_json{{"word_embedding_dimension", shape.hidden},
                     {"pooling_mode_cls_token", cls},
                     {"pooling_mode_mean_tokens", !cls},
                     {"pooling_mode_max_tokens", false},
                     {"pooling_mode_mean_sqrt_len_tokens", false}}
            .dump(2));
  // XLM-RoBERTa gives up its two reserved positions, so 1026 leaves 1024 tokens; BERT keeps them
  // all. The subtraction is unsigned, so an XLM-RoBERTa shape needs at least 2 positions.
  write(dir / "sentence_bert_config.json",
        ordered_json{{"max_seq_length", shape.max_positions - (xlmr ? 2 : 0)}, {"do_lower_case", false}}.dump(2));

  std::vector<Tensor> t;
  // Fills a tensor with values from base - scale up to base + scale. Draws follow the order of the
  // calls, so a tensor inserted in the middle changes the weights of those after it.
  auto add = [&](const std::string& name, std::vector<std::int64_t> dims, float scale, float base = 0) {
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(d);
    Tensor x{name, dims, std::vector<float>(n)};
    for (float& v : x.values) v = base + rng.uniform(scale);
    t.push_back(std::move(x));
  };
  // Scaling by one over the root of the input width keeps a sum over that many inputs at about the
  // same size for any width; 32 gives about 0.177.
  const float w = 1.0f / std::sqrt(static_cast<float>(shape.hidden));
  add("embeddings.word_embeddings.weight", {static_cast<std::int64_t>(vocab), H}, 1.0f);
  add("embeddings.position_embeddings.weight", {static_cast<std::int64_t>(shape.max_positions), H}, 0.3f);
  add("embeddings.token_type_embeddings.weight", {xlmr ? 1 : 2, H}, 0.1f);
  // Layer norm weights lie around 1, between 0.9 and 1.1, so the normalised values are barely
  // rescaled.
  add("embeddings.LayerNorm.weight", {H}, 0.1f, 1.0f);
  add("embeddings.LayerNorm.bias", {H}, 0.1f);
  for (std::size_t l = 0; l < shape.layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    for (const char* m : {"query", "key", "value"}) {
      add(p + "attention.self." + m + ".weight", {H, H}, 2 * w);
      add(p + "attention.self." + m + ".bias", {H}, 0.1f);
    }
    add(p + "attention.output.dense.weight", {H, H}, w);
    add(p + "attention.output.dense.bias", {H}, 0.1f);
    add(p + "attention.output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "attention.output.LayerNorm.bias", {H}, 0.1f);
    add(p + "intermediate.dense.weight", {I, H}, w);
    add(p + "intermediate.dense.bias", {I}, 0.1f);
    add(p + "output.dense.weight", {H, I}, 1.0f / std::sqrt(static_cast<float>(shape.intermediate)));
    add(p + "output.dense.bias", {H}, 0.1f);
    add(p + "output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "output.LayerNorm.bias", {H}, 0.1f);
  }
  add("pooler.dense.weight", {H, H}, w);
  add("pooler.dense.bias", {H}, 0.1f);
  write(dir / "model.safetensors", safetensors(t, shape.dtype));
}

std::vector<std::string> model_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
  }
  // Directory iteration has no specified order; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorlan::testing
