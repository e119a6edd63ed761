/*
 * Turns texts and queries into vectors with a model that is loaded late. The constructor settles
 * name, revision, batch size and prefixes, taking an argument before an environment variable
 * before a default. Document texts and queries get their own prefix and then share encode(), which
 * loads the model, checks the batch size and feeds the model slice by slice. The loaded model is
 * kept in model_, so a later call reuses it.
 */
#include "vorlan/embeddings/embeddings.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "vorlan/common/text.hpp"

namespace vorlan::embeddings {

// The extern declaration in the header gives this constant external linkage; a namespace-level
// const would otherwise be private to this source file.
const std::string INSTALL_HINT =
    "semantic search requires the 'semantic' extra \xe2\x80\x94 install vorlan-mcp[semantic] "
    "(vorlan-extras install semantic, or vorlan-extras run --from semantic COMMAND), or "
    "`./setup.sh --semantic` in a "
    "source checkout";

namespace {

// A variable that is set but empty comes back as an empty string, not as absent. An empty prefix
// variable therefore overrides the table's prefix.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A decimal integer as int() reads one: blanks around, an optional sign,
// digits with single underscores between them.
long parse_int(const std::string& raw) {
  const std::string_view text = strip(raw);
  // Quotes raw rather than the stripped text, so the message shows the value exactly as it was
  // set. It always throws, so parsing never continues past a call to it.
  auto fail = [&]() -> long {
    throw InvalidArgumentError("invalid literal for int() with base 10: " + quote_repr(raw));
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) fail();
  long value = 0;
  bool prev_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // An underscore needs a digit before it and something after it: "1_000" gives 1000, while
    // "_1", "1__0" and "1_" fall through to fail().
    if (c == '_' && prev_digit && i + 1 < text.size()) {
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') fail();
    // Tested before multiplying, because signed overflow is undefined. The bound applies to the
    // magnitude, before the sign is applied.
    if (value > (std::numeric_limits<long>::max() - (c - '0')) / 10) {
      throw InvalidArgumentError("batch size out of range: " + quote_repr(raw));
    }
    value = value * 10 + (c - '0');
    prev_digit = true;
  }
  if (!prev_digit) fail();
  return negative ? -value : value;
}

}  // namespace

EmbeddingModel::EmbeddingModel(const ModelOptions& o, ModelLoader loader)
    : loader_(loader ? std::move(loader) : ModelLoader(&load_with_semantic_extra)) {
  if (o.model_name && !o.model_name->empty()) {
    model_name_ = *o.model_name;
  } else if (auto v = env("VORLAN_EMBEDDING_MODEL")) {
    model_name_ = *v;
  } else {
    model_name_ = DEFAULT_MODEL;
  }
  if (o.revision) {
    revision_ = *o.revision;
  } else {
    // The pin follows the resolved name, so naming the default model explicitly still gets the
    // pinned revision.
    revision_ = model_name_ == DEFAULT_MODEL ? DEFAULT_REVISION : UNPINNED;
  }
  if (o.batch_size && *o.batch_size != 0) {
    batch_size_ = *o.batch_size;
  } else if (auto v = env("VORLAN_EMBEDDING_BATCH_SIZE")) {
    batch_size_ = parse_int(*v);
  } else {
    batch_size_ = DEFAULT_BATCH_SIZE;
  }
  const std::optional<std::string> query_var = env("VORLAN_EMBEDDING_QUERY_PREFIX");
  const std::optional<std::string> doc_var = env("VORLAN_EMBEDDING_DOC_PREFIX");

  const KnownPrefixes* match = nullptr;
  const std::string lowered = ascii_lower(model_name_);
  std::array<const KnownPrefixes*, MODEL_PREFIXES.size()> by_length{};
  for (std::size_t i = 0; i < MODEL_PREFIXES.size(); ++i) by_length[i] = &MODEL_PREFIXES[i];
  // Sorts pointers, leaving the table as it is. A name such as "org/nomic-embed-e5" contains two
  // keys; "nomic-embed" (11 characters) is tried before "e5" (2) and wins.
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const auto* a, const auto* b) { return a->key.size() > b->key.size(); });
  for (const KnownPrefixes* p : by_length) {
    if (lowered.find(p->key) != std::string::npos) {
      match = p;
      break;
    }
  }
  const std::string base_query = match ? std::string(match->query_prefix) : std::string();
  const std::string base_doc = match ? std::string(match->doc_prefix) : std::string();
  // Query and document prefix are resolved separately, so one can come from an argument and the
  // other from the table.
  query_prefix_ = o.query_prefix ? *o.query_prefix : query_var ? *query_var : base_query;
  doc_prefix_ = o.doc_prefix ? *o.doc_prefix : doc_var ? *doc_var : base_doc;
  // Giving just one of the two prefixes, even an empty one, is enough to silence the warning.
  unlisted_ = !match && !o.query_prefix && !o.doc_prefix && !query_var && !doc_var;
}

std::optional<std::string> EmbeddingModel::prefix_warning() const {
  if (!unlisted_) return std::nullopt;
  return "embedding model " + model_name_ +
         " is not in the known-prefix map; no query/document prefix will be applied. If this "
         "model needs one, set VORLAN_EMBEDDING_QUERY_PREFIX and VORLAN_EMBEDDING_DOC_PREFIX.";
}

LoadedModel& EmbeddingModel::load() {
  if (model_) return *model_;
  LoadRequest request{.model_name = model_name_,
                      .revision = revision_ == UNPINNED ? std::nullopt
                                                        : std::optional<std::string>(revision_),
                      .trust_remote_code = false,
                      .max_seq_length = MAX_SEQ_LENGTH};
  std::shared_ptr<LoadedModel> loaded = loader_(request);
  if (!loaded) throw Error("the model loader returned no model for " + quote_repr(model_name_));
  // Assigned only after the loader has returned a model, so a throw above leaves model_ null and
  // load() can be retried.
  model_ = std::move(loaded);
  return *model_;
}

// Checked at use, not at construction. A step of 0 would keep the batch loops from advancing, and
// a negative one would turn into a huge unsigned number.
std::size_t EmbeddingModel::checked_batch_size() const {
  if (batch_size_ < 1) {
    throw InvalidArgumentError("embedding batch size must be at least 1, not " +
                               std::to_string(batch_size_));
  }
  return static_cast<std::size_t>(batch_size_);
}

std::vector<Vector> EmbeddingModel::encode(const std::vector<std::string>& prefixed) {
  LoadedModel& model = load();
  const std::size_t step = checked_batch_size();
  std::vector<Vector> out;
  out.reserve(prefixed.size());
  // With 20 texts and a batch size of 8 the slices are [0, 8), [8, 16) and [16, 20).
  for (std::size_t start = 0; start < prefixed.size(); start += step) {
    const std::size_t end = std::min(prefixed.size(), start + step);
    std::vector<std::string> slice(prefixed.begin() + static_cast<std::ptrdiff_t>(start),
                                   prefixed.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<Vector> vectors = model.encode(slice);
    // Callers match vectors to texts by position, so one missing or extra vector would shift those
    // after it.
    if (vectors.size() != slice.size()) {
      throw Error("the encoder returned " + std::to_string(vectors.size()) + " vectors for " +
                  std::to_string(slice.size()) + " texts");
    }
    for (Vector& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

std::vector<Vector> EmbeddingModel::embed_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const std::string& t : texts) prefixed.push_back(doc_prefix_ + t);
  return encode(prefixed);
}

Vector EmbeddingModel::embed_query(std::string_view query) {
  std::vector<Vector> v = encode({query_prefix_ + std::string(query)});
  // encode() has checked that one text gave one vector, so front() exists.
  return std::move(v.front());
}

std::size_t EmbeddingModel::count_oversized(const std::vector<std::string>& texts) {
  if (texts.empty()) return 0;
  LoadedModel& model = load();
  const std::size_t step = checked_batch_size();
  std::size_t over = 0;
  for (std::size_t start = 0; start < texts.size(); start += step) {
    const std::size_t end = std::min(texts.size(), start + step);
    std::vector<std::string> slice;
    slice.reserve(end - start);
    // Uses the same prefix as embed_texts(), so the count is for the strings that would really be
    // encoded.
    for (std::size_t i = start; i < end; ++i) slice.push_back(doc_prefix_ + texts[i]);
    // A text of exactly 1024 tokens still fits; 1025 is the first count that adds one.
    for (std::size_t n : model.token_counts(slice)) over += n > MAX_SEQ_LENGTH ? 1 : 0;
  }
  return over;
}

// The environment is read on the first successful construction, so later changes to the variables
// have no effect on this instance.
EmbeddingModel& default_model() {
  // A throwing first construction leaves nothing behind: the next call builds again.
  static EmbeddingModel model;
  return model;
}

}  // namespace vorlan::embeddings
