/*
 * Loading reads the JSON configs first, because the sizes they give decide which tokenizer is
 * built and which tensor shapes the weights file must have; the matrix products and the worker
 * pool come last. Encoding tokenizes and truncates the texts, lays their tokens end to end as rows
 * of one buffer, and takes these rows through embeddings, layers, pooling and scaling. The working
 * buffers live in Impl and are overwritten by each call, so one Encoder must not run two encodings
 * at once. Results are copied out before the call returns and stay valid afterwards.
 */
#include "vorlan/embeddings/encoder/model.hpp"

#include <cblas.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/embeddings/encoder/kernels.hpp"
#include "vorlan/embeddings/encoder/linear.hpp"
#include "vorlan/embeddings/encoder/pool.hpp"

namespace vorlan::embeddings::encoder {

using nlohmann::json;

// The root locale keeps the result independent of the machine's language settings: under Turkish
// rules "I" would become a dotless i. The output can differ in length from the input, as U+0130
// lowercases to two code points.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(decode_utf8_replace(text));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct Layer {
  Linear qkv, o, i, out;  // query, key and value as one product
  FloatTensor ln1_g, ln1_b, ln2_g, ln2_b;
};

// The file is declared first so that it is destroyed last: the tensors and layers below it may
// hold pointers into its mapping.
struct Encoder::Impl {
  std::unique_ptr<SafetensorsFile> file;
  FloatTensor word, pos, type, emb_g, emb_b;
  std::vector<Layer> layers;
  std::unique_ptr<WorkerPool> pool;
  // Scratch reused from call to call.
  std::vector<float> x, qkv, ctx, mid;
  // One buffer per pool thread. The attention step indexes it by part number, which the pool hands
  // out once per run, so two threads never share a buffer.
  std::vector<std::vector<float>> attn_scratch;
};

// Defined here because destroying the unique_ptr to Impl needs the complete type, which the header
// only declares.
Encoder::~Encoder() = default;

namespace {

// The JSON file `file` of the model; none when it is absent and not required.
std::optional<json> read_optional_json(ModelFolder& folder, const std::string& file,
                                       bool required = false) {
  const auto path = folder.file(file, required);
  if (!path) return std::nullopt;
  try {
    return json::parse(read_file(*path));
  } catch (const json::exception& e) {
    throw Error("cannot load embedding model " + folder.describe() + ": " + file +
                ": not valid JSON: " + e.what());
  }
}

// The dereference relies on folder.file raising an error, not returning nothing, when a required
// file is absent.
json read_json(ModelFolder& folder, const std::string& file) {
  return *read_optional_json(folder, file, true);
}

std::string join(const std::string& dir, const std::string& file) {
  return dir.empty() ? file : dir + "/" + file;
}

// An explicit null counts as absent, so "hidden_act": null gives the fallback "gelu". A present
// value of an unsuitable type throws a json::exception instead of falling back.
template <class T>
T field(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Gives back the memory of weights a Linear has copied: an owned widening is
// freed, and the pages of a mapped tensor leave the process's resident set
// (the mapping is private and read-only, so nothing is lost).
void release(FloatTensor& t) {
  if (!t.owned.empty()) {
    // Swapping with an empty temporary frees the buffer at once; clear() would keep its capacity.
    std::vector<float>().swap(t.owned);
    t.data = nullptr;
    return;
  }
  // The range is rounded inwards to whole pages, because the pages at its edges may also hold
  // neighbouring tensors that are still in use. With 4096-byte pages, a tensor from 5000 to 20000
  // gives lo = 8192 and hi = 16384, so two pages are dropped. A tensor that covers no whole page
  // leaves hi at or below lo, and nothing is advised.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(t.data);
  const std::uintptr_t end = begin + t.size() * sizeof(float);
  const std::uintptr_t lo = (begin + page - 1) / page * page, hi = end / page * page;
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  t.data = nullptr;
}

}  // namespace

// Each stage relies on the ones before it: the module list gives the directories, the config gives
// the architecture and sizes, and these choose the tokenizer and the expected tensor shapes. A
// throw at any stage frees the half-built encoder through enc.
std::unique_ptr<Encoder> Encoder::load(ModelFolder& folder, std::size_t max_seq_length) {
  auto fail = [&](const std::string& file, const std::string& why) {
    return Error("cannot load embedding model " + folder.describe() + ": " + file + ": " + why);
  };
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Encoder> enc(new Encoder());
  enc->impl_ = std::make_unique<Impl>();

  // The module list: a transformer, optional pooling, optional normalisation.
  std::string transformer_dir;
  // An optional and not an empty string, because an empty path is a valid value: it puts the
  // pooling config in the model's root folder.
  std::optional<std::string> pooling_dir;
  // Without a module list the transformer's files are looked for in the root folder and the
  // pooling stays the mean.
  if (auto modules = read_optional_json(folder, "modules.json")) {
    if (!modules->is_array()) throw fail("modules.json", "not a list of modules");
    bool have_transformer = false;
    for (const json& m : *modules) {
      const std::string type = field<std::string>(m, "type", "");
      const std::string path = field<std::string>(m, "path", "");
      // Only the end of the type is compared, so the package path in front of it may vary.
      if (ends_with(type, "models.Transformer")) {
        transformer_dir = path;
        have_transformer = true;
      } else if (ends_with(type, "models.Pooling")) {
        pooling_dir = path;
      } else if (!ends_with(type, "models.Normalize")) {
        // A Normalize module needs no flag of its own, since encode_ids scales its vectors to unit
        // length whether or not the list names one.
        throw fail("modules.json", "unsupported module type " + quote_repr(type));
      }
    }
    if (!have_transformer) throw fail("modules.json", "no Transformer module");
  }

  const std::string config_name = join(transformer_dir, "config.json");
  const json config = read_json(folder, config_name);
  ModelShape& s = enc->shape_;
  std::string model_type;
  // The handler below adds the file name to JSON errors. Errors made by fail inside the block are
  // not json::exceptions and pass through unchanged.
  try {
    model_type = field<std::string>(config, "model_type", "");
    if (model_type == "xlm-roberta") {
      s.arch = Architecture::XlmRoberta;
    } else if (model_type == "bert") {
      s.arch = Architecture::Bert;
    } else {
      throw fail(config_name, "unsupported architecture " + quote_repr(model_type) +
                                  " (xlm-roberta and bert are supported)");
    }
    // The sizes read with at() have no sensible default, so a missing one is an error; the
    // settings read with field() may be left out.
    s.hidden = config.at("hidden_size").get<std::size_t>();
    s.layers = config.at("num_hidden_layers").get<std::size_t>();
    s.heads = config.at("num_attention_heads").get<std::size_t>();
    s.intermediate = config.at("intermediate_size").get<std::size_t>();
    s.vocab = config.at("vocab_size").get<std::size_t>();
    s.max_positions = config.at("max_position_embeddings").get<std::size_t>();
    s.type_vocab = field<std::size_t>(config, "type_vocab_size", 2);
    s.eps = field<float>(config, "layer_norm_eps", 1e-12f);
    s.pad_id = field<std::int32_t>(config, "pad_token_id", 0);
    const std::string act = field<std::string>(config, "hidden_act", "gelu");
    if (act == "gelu_new" || act == "gelu_pytorch_tanh") {
      s.gelu_tanh = true;
    } else if (act != "gelu") {
      throw fail(config_name, "unsupported activation " + quote_repr(act));
    }
    const std::string position = field<std::string>(config, "position_embedding_type", "absolute");
    if (position != "absolute") {
      throw fail(config_name, "unsupported position embedding type " + quote_repr(position));
    }
  } catch (const json::exception& e) {
    throw fail(config_name, e.what());
  }
  // Each head takes hidden / heads columns, so the division must leave no remainder: 768 with 12
  // heads gives 64. Zero heads is tested before the modulo, which would otherwise divide by zero.
  // Token type 0 is read for every token, so the type table needs a row, and a negative pad_id
  // would wrap when cast to an unsigned position.
  if (s.hidden == 0 || s.heads == 0 || s.hidden % s.heads != 0 || s.type_vocab == 0 ||
      s.pad_id < 0) {
    throw fail(config_name, "inconsistent sizes");
  }

  // This lowercasing happens in tokenize, before the tokenizer sees the text, and is separate from
  // the WordPiece option read further down.
  if (auto sb = read_optional_json(folder, join(transformer_dir, "sentence_bert_config.json"))) {
    enc->lower_input_ = field<bool>(*sb, "do_lower_case", false);
  }

  // Pooling: the pooling module's config; without a module list, the mean.
  enc->pooling_ = Pooling::Mean;
  if (pooling_dir) {
    const std::string name = join(*pooling_dir, "config.json");
    const json pc = read_json(folder, name);
    const bool cls = field<bool>(pc, "pooling_mode_cls_token", false);
    const bool mean = field<bool>(pc, "pooling_mode_mean_tokens", false);
    // Other pooling modes are refused by name, since ignoring one would give plausible vectors
    // that differ from the model's own.
    for (const char* other : {"pooling_mode_max_tokens", "pooling_mode_mean_sqrt_len_tokens",
                              "pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"}) {
      if (field<bool>(pc, other, false)) throw fail(name, std::string("unsupported pooling mode ") + other);
    }
    // The two flags are equal both when neither is set and when both are, so one comparison
    // rejects both cases.
    if (cls == mean) throw fail(name, "exactly one of CLS and mean pooling must be chosen");
    enc->pooling_ = cls ? Pooling::Cls : Pooling::Mean;
  }

  // Tokenizer.
  if (s.arch == Architecture::XlmRoberta) {
    const auto spm = folder.file(join(transformer_dir, "sentencepiece.bpe.model"), true);
    enc->tokenizer_ = load_sentencepiece_tokenizer(*spm);
  } else {
    const auto vocab = folder.file(join(transformer_dir, "vocab.txt"), true);
    WordPieceOptions wp;
    if (auto tc = read_optional_json(folder, join(transformer_dir, "tokenizer_config.json"))) {
      wp.lower_case = field<bool>(*tc, "do_lower_case", true);
      auto it = tc->find("strip_accents");
      // Set only from a real boolean: null or a missing key leaves the default of WordPieceOptions
      // in force.
      if (it != tc->end() && it->is_boolean()) wp.strip_accents = it->get<bool>();
      wp.split_chinese = field<bool>(*tc, "tokenize_chinese_chars", true);
    }
    enc->tokenizer_ = load_wordpiece_tokenizer(*vocab, wp);
  }

  // Weights.
  const std::string weights_name = join(transformer_dir, "model.safetensors");
  const auto weights = folder.file(weights_name, true);
  Impl& m = *enc->impl_;
  try {
    m.file = std::make_unique<SafetensorsFile>(*weights);
  } catch (const Error& e) {
    throw fail(weights_name, e.what());
  }
  // Files differ in what they put before the tensor names. The first prefix under which the word
  // embeddings exist is used for all tensors; if none fits it stays empty, and the first get
  // reports the missing name.
  std::string prefix;
  for (const char* p : {"", "roberta.", "bert.", "model."}) {
    if (m.file->contains(std::string(p) + "embeddings.word_embeddings.weight")) {
      prefix = p;
      break;
    }
  }
  // The shape test protects everything that follows: the forward pass indexes raw pointers with
  // sizes from the config, so a smaller tensor would be read past its end.
  auto get = [&](const std::string& name, std::vector<std::int64_t> shape) {
    const std::string full = prefix + name;
    if (!m.file->contains(full)) throw fail(weights_name, "no tensor " + full);
    FloatTensor t = m.file->get(full);
    if (t.shape != shape) throw fail(weights_name, "tensor " + full + " has an unexpected shape");
    return t;
  };
  const auto H = static_cast<std::int64_t>(s.hidden);
  const auto I = static_cast<std::int64_t>(s.intermediate);
  m.word = get("embeddings.word_embeddings.weight", {static_cast<std::int64_t>(s.vocab), H});
  m.pos = get("embeddings.position_embeddings.weight", {static_cast<std::int64_t>(s.max_positions), H});
  m.type = get("embeddings.token_type_embeddings.weight", {static_cast<std::int64_t>(s.type_vocab), H});
  m.emb_g = get("embeddings.LayerNorm.weight", {H});
  m.emb_b = get("embeddings.LayerNorm.bias", {H});
  for (std::size_t l = 0; l < s.layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    FloatTensor q_w = get(p + "attention.self.query.weight", {H, H});
    FloatTensor q_b = get(p + "attention.self.query.bias", {H});
    FloatTensor k_w = get(p + "attention.self.key.weight", {H, H});
    FloatTensor k_b = get(p + "attention.self.key.bias", {H});
    FloatTensor v_w = get(p + "attention.self.value.weight", {H, H});
    FloatTensor v_b = get(p + "attention.self.value.bias", {H});
    FloatTensor o_w = get(p + "attention.output.dense.weight", {H, H});
    FloatTensor o_b = get(p + "attention.output.dense.bias", {H});
    FloatTensor i_w = get(p + "intermediate.dense.weight", {I, H});
    FloatTensor i_b = get(p + "intermediate.dense.bias", {I});
    FloatTensor out_w = get(p + "output.dense.weight", {H, I});
    FloatTensor out_b = get(p + "output.dense.bias", {H});
    // Stacking query, key and value gives one product with 3 x hidden outputs, in the order that
    // encode_ids relies on when it finds the key at offset H and the value at 2H.
    Layer L{.qkv = Linear({{q_w.data, q_b.data, s.hidden}, {k_w.data, k_b.data, s.hidden},
                           {v_w.data, v_b.data, s.hidden}},
                          s.hidden),
            .o = Linear({{o_w.data, o_b.data, s.hidden}}, s.hidden),
            .i = Linear({{i_w.data, i_b.data, s.intermediate}}, s.hidden),
            .out = Linear({{out_w.data, out_b.data, s.hidden}}, s.intermediate),
            .ln1_g = get(p + "attention.output.LayerNorm.weight", {H}),
            .ln1_b = get(p + "attention.output.LayerNorm.bias", {H}),
            .ln2_g = get(p + "output.LayerNorm.weight", {H}),
            .ln2_b = get(p + "output.LayerNorm.bias", {H})};
    // Weights the products copied are given back; the others stay borrowed,
    // and the file's mapping keeps them.
    if (L.qkv.owns_weights()) {
      for (FloatTensor* t : {&q_w, &k_w, &v_w}) release(*t);
    }
    if (L.o.owns_weights()) release(o_w);
    if (L.i.owns_weights()) release(i_w);
    if (L.out.owns_weights()) release(out_w);
    m.layers.push_back(std::move(L));
  }

  // XLM-RoBERTa numbers positions from pad_id + 1.
  const std::size_t first_pos =
      s.arch == Architecture::XlmRoberta ? static_cast<std::size_t>(s.pad_id) + 1 : 0;
  // With pad_id 1 the first position is 2, so a table of 514 rows leaves 512 usable tokens. The
  // test also keeps the subtraction below from wrapping.
  if (s.max_positions <= first_pos + 2) throw fail(config_name, "too few position embeddings");
  enc->max_tokens_ = std::min(max_seq_length, s.max_positions - first_pos);
  // Truncation overwrites the last kept token with the end token, so a limit of 1 would leave
  // nothing but that token.
  if (enc->max_tokens_ < 2) throw fail(config_name, "maximum sequence length below 2");
  // The first call to encoder_threads also makes OpenBLAS single-threaded, which has to happen
  // before encode_ids runs products inside pool parts.
  m.pool = std::make_unique<WorkerPool>(encoder_threads());
  m.attn_scratch.resize(m.pool->threads());
  return enc;
}

std::vector<std::int32_t> Encoder::tokenize(std::string_view text) const {
  if (lower_input_) return tokenizer_->encode(unicode_lower(text));
  return tokenizer_->encode(text);
}

std::vector<std::vector<float>> Encoder::encode(const std::vector<std::string>& texts) {
  std::vector<std::vector<std::int32_t>> ids;
  ids.reserve(texts.size());
  for (const std::string& t : texts) {
    std::vector<std::int32_t> seq = tokenize(t);
    // With a limit of 512, a sequence of 600 ids keeps its first 511 and gets the end id in the
    // last slot, so the model still sees a closed sequence.
    if (seq.size() > max_tokens_) {
      seq.resize(max_tokens_);
      seq.back() = tokenizer_->end_id();
    }
    ids.push_back(std::move(seq));
  }
  return encode_ids(ids);
}

namespace {

// A part of a batch holds at least this many tokens: below it the matrix
// products lose more to packing and to waking a worker (which on a loaded
// machine may wait for a time slice) than a second core gains, so a short
// query runs on the calling thread alone.
constexpr std::size_t MIN_TOKENS_PER_PART = 64;

}  // namespace

// The static's initialiser runs once even when several threads call first together. Later calls
// return the stored count, not the 1 that OpenBLAS would then report.
std::size_t encoder_threads() {
  // OpenBLAS's count as configured (OPENBLAS_NUM_THREADS, else every core),
  // read once before OpenBLAS is made single-threaded: from then on every
  // sgemm runs on the thread that calls it, inside the encoder's own parts.
  static const std::size_t threads = [] {
    const int n = openblas_get_num_threads();
    openblas_set_num_threads(1);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{1};
  }();
  return threads;
}

std::vector<std::vector<float>> Encoder::encode_ids(const std::vector<std::vector<std::int32_t>>& ids) {
  Impl& m = *impl_;
  const ModelShape& s = shape_;
  const std::size_t H = s.hidden, I = s.intermediate, d = s.hidden / s.heads;
  // Sequence sq owns the rows from start[sq] up to start[sq + 1]. Lengths 3, 5 and 2 give 0, 3, 8,
  // 10, and the last entry is the total N.
  std::vector<std::size_t> start(ids.size() + 1, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An empty sequence would divide by zero in mean pooling and take another text's row in CLS
    // pooling; one that is too long would read past the position table.
    if (ids[i].empty() || ids[i].size() > max_tokens_) {
      throw InvalidArgumentError("a token sequence must hold 1 to " + std::to_string(max_tokens_) + " ids");
    }
    start[i + 1] = start[i] + ids[i].size();
  }
  const std::size_t N = start.back();
  // Empty sequences were refused above, so N is zero only when there are no texts.
  if (N == 0) return {};
  // The buffers keep their capacity from earlier calls, so a smaller batch allocates nothing here.
  m.x.resize(N * H);
  m.qkv.resize(N * 3 * H);
  m.ctx.resize(N * H);
  m.mid.resize(N * I);

  // Embeddings: word + position + token type 0, then LayerNorm.
  const std::size_t first_pos = s.arch == Architecture::XlmRoberta ? static_cast<std::size_t>(s.pad_id) + 1 : 0;
  for (std::size_t sq = 0; sq < ids.size(); ++sq) {
    for (std::size_t t = 0; t < ids[sq].size(); ++t) {
      const std::int32_t id = ids[sq][t];
      // The sign is tested before the cast, which would turn a negative id into a huge index.
      if (id < 0 || static_cast<std::size_t>(id) >= s.vocab) {
        throw Error("token id " + std::to_string(id) + " is outside the model's vocabulary of " +
                    std::to_string(s.vocab));
      }
      float* row = m.x.data() + (start[sq] + t) * H;
      const float* w = m.word.data + static_cast<std::size_t>(id) * H;
      // Positions start again at first_pos for each sequence, so a text's embedding does not
      // depend on its place in the batch.
      const float* p = m.pos.data + (first_pos + t) * H;
      const float* ty = m.type.data;
      for (std::size_t c = 0; c < H; ++c) row[c] = w[c] + p[c] + ty[c];
    }
  }
  // Threads by input size; the tokens are cut into equal row blocks, one per
  // thread, and every step on rows runs on its block without a barrier
  // between steps: only attention needs whole sequences.
  WorkerPool& pool = *m.pool;
  // 50 tokens give 0, raised to 1, so the caller works alone; 200 tokens give 3 if the pool has
  // that many threads. The upper bound is at least 1, as the pool counts the caller.
  const std::size_t threads = std::clamp<std::size_t>(N / MIN_TOKENS_PER_PART, 1, pool.threads());
  const std::size_t helpers = threads - 1;
  auto row_blocks = [&](const std::function<void(std::size_t, std::size_t)>& fn) {
    // Neighbouring blocks compute their common edge with the same formula, so no row is skipped or
    // written twice. With N = 200 and 3 threads the blocks are 0-66, 66-133 and 133-200, upper
    // ends excluded.
    pool.run(threads, helpers, [&](std::size_t part) { fn(N * part / threads, N * (part + 1) / threads); });
  };
  row_blocks([&](std::size_t lo, std::size_t hi) {
    layer_norm_rows(m.x.data() + lo * H, nullptr, hi - lo, H, m.emb_g.data, m.emb_b.data, s.eps);
  });

  std::size_t longest = 0;
  for (const auto& seq : ids) longest = std::max(longest, seq.size());
  // Sized for the longest sequence, because any thread may claim any task, and done before the
  // parallel step so that no worker allocates.
  for (auto& sc : m.attn_scratch) sc.resize(attend_scratch_size(longest, d));
  // The usual attention scaling, 1 / sqrt(d): a head of 64 columns gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Attention tasks, longest sequences first so that the short ones fill in
  // at the end; each thread claims tasks through one shared counter.
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only the schedule follows this order. Rows are found through start and results through the
  // original index, so the output order is unaffected.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ids[a].size() > ids[b].size(); });
  const std::size_t tasks = ids.size() * s.heads;

  for (const Layer& L : m.layers) {
    // Each token's row of qkv: its query, key and value side by side.
    row_blocks([&](std::size_t lo, std::size_t hi) {
      L.qkv.apply(m.x.data() + lo * H, hi - lo, m.qkv.data() + lo * 3 * H, 3 * H, Linear::Then::Store);
    });
    // A new counter for each layer. The previous run has returned by now, so every row of qkv is
    // complete before any attention task reads it.
    std::atomic<std::size_t> next_task{0};
    pool.run(threads, helpers, [&](std::size_t worker) {
      float* scratch = m.attn_scratch[worker].data();
      for (;;) {
        // Relaxed order is enough, as the counter only has to give out distinct numbers; the
        // pool's mutex makes the data visible between steps. A number past the end just ends that
        // thread's loop.
        const std::size_t task = next_task.fetch_add(1, std::memory_order_relaxed);
        if (task >= tasks) return;
        // Tasks count through the heads of one sequence before the next. With 12 heads, task 29 is
        // head 5 of the third longest sequence.
        const std::size_t sq = order[task / s.heads], h = task % s.heads;
        // Head h uses columns h * d to h * d + d of each H-wide section. With H = 768 and d = 64,
        // head 5 starts at 320 for the query, 1088 for the key and 1856 for the value. The output
        // goes to the same columns of ctx, so tasks running together write to separate places.
        const float* q = m.qkv.data() + start[sq] * 3 * H + h * d;
        attend(q, q + H, q + 2 * H, 3 * H, m.ctx.data() + start[sq] * H + h * d, H,
               ids[sq].size(), d, scale, scratch);
      }
    });
    row_blocks([&](std::size_t lo, std::size_t hi) {
      const std::size_t rows = hi - lo;
      float* x = m.x.data() + lo * H;
      float* mid = m.mid.data() + lo * I;
      // The residual adds happen in the products: x += ctx W_o^T + b_o.
      L.o.apply(m.ctx.data() + lo * H, rows, x, H, Linear::Then::Accumulate);
      // Normalisation follows the residual add, and the feed-forward product reads the normalised
      // rows. Swapping the two would change the model's results.
      layer_norm_rows(x, nullptr, rows, H, L.ln1_g.data, L.ln1_b.data, s.eps);
      L.i.apply(x, rows, mid, I, Linear::Then::Gelu, s.gelu_tanh);
      // This adds onto the x that the step above read, which is why the widened values go to mid
      // and leave x intact.
      L.out.apply(mid, rows, x, H, Linear::Then::Accumulate);
      layer_norm_rows(x, nullptr, rows, H, L.ln2_g.data, L.ln2_b.data, s.eps);
    });
  }

  std::vector<std::vector<float>> out(ids.size(), std::vector<float>(H, 0.0f));
  for (std::size_t sq = 0; sq < ids.size(); ++sq) {
    std::vector<float>& v = out[sq];
    if (pooling_ == Pooling::Cls) {
      std::memcpy(v.data(), m.x.data() + start[sq] * H, H * sizeof(float));
    } else {
      // Summing in double keeps the rounding error of long sequences small.
      std::vector<double> acc(H, 0.0);
      for (std::size_t t = start[sq]; t < start[sq + 1]; ++t) {
        for (std::size_t c = 0; c < H; ++c) acc[c] += m.x[t * H + c];
      }
      const double n = static_cast<double>(ids[sq].size());
      for (std::size_t c = 0; c < H; ++c) v[c] = static_cast<float>(acc[c] / n);
    }
    double norm = 0;
    for (float f : v) norm += static_cast<double>(f) * f;
    norm = std::sqrt(norm);
    // The floor leaves an all-zero vector at zero where a plain division would give NaN. Otherwise
    // (3, 4) has norm 5 and becomes (0.6, 0.8).
    const double inv = 1.0 / std::max(norm, 1e-12);
    for (float& f : v) f = static_cast<float>(f * inv);
  }
  return out;
}

}  // namespace vorlan::embeddings::encoder
