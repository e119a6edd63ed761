// The embedding model: which model embeds texts and queries (name, pinned
// revision, prefixes, batch size), and the wrapper that embeds with it.
//
// Building a wrapper reads four environment variables and nothing else. The
// encoder itself lives in a separately installed shared module ("the semantic
// extra", libvorlan_semantic_extra.so) that this module opens only on the first
// embedding call, so every command works without it until an embedding is
// actually asked for. When the extra cannot be opened, that call throws
// SemanticExtraMissingError with INSTALL_HINT as its message and the load
// failure as its cause.
//
// The extra is looked up as vorlan/extras/libvorlan_semantic_extra.so beside
// libvorlan_embeddings, unless VORLAN_SEMANTIC_EXTRA names the module file.
//
// Nothing here prints and nothing takes a lock: callers that share one wrapper
// between threads serialise its use.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan/common/error.hpp"

namespace vorlan::embeddings {

inline constexpr std::string_view DEFAULT_MODEL = "BAAI/bge-m3";
// The commit of the published weights of DEFAULT_MODEL that the system pins.
inline constexpr std::string_view DEFAULT_REVISION = "5617a9f61b028005a4858fdac845db406aefb181";
inline constexpr long DEFAULT_BATCH_SIZE = 8;
// Token limit of the loaded model; longer texts are truncated by the encoder
// and counted by count_oversized.
inline constexpr std::size_t MAX_SEQ_LENGTH = 1024;
// The revision of a model other than DEFAULT_MODEL for which none was given:
// the loader then takes the model's latest weights.
inline constexpr std::string_view UNPINNED = "unpinned";

struct KnownPrefixes {
  std::string_view key;  // a fragment of the lowercased model name
  std::string_view query_prefix;
  std::string_view doc_prefix;
};
// Known (query prefix, document prefix) pairs; the longest key found in the
// lowercased model name wins, equal lengths in table order.
inline constexpr std::array<KnownPrefixes, 3> MODEL_PREFIXES{{
    {"bge-m3", "", ""},
    {"e5", "query: ", "passage: "},
    {"nomic-embed", "search_query: ", "search_document: "},
}};

// The one message of SemanticExtraMissingError, shared with the vector store.
extern const std::string INSTALL_HINT;

// The optional semantic components are not installed; message INSTALL_HINT,
// the load failure attached as cause.
VORLAN_DEFINE_ERROR(SemanticExtraMissingError, Error);

using Vector = std::vector<float>;

// What the wrapper asks of a loaded model. Implementations run on the calling
// thread and throw vorlan::Error on failure.
class LoadedModel {
 public:
  virtual ~LoadedModel() = default;
  // One unit-length vector per text, in input order; texts longer than the
  // model's limit are truncated.
  virtual std::vector<Vector> encode(const std::vector<std::string>& texts) = 0;
  // The token count of each text as the model's tokenizer produces it by
  // default: special tokens included, nothing truncated.
  virtual std::vector<std::size_t> token_counts(const std::vector<std::string>& texts) = 0;
  // Length of every vector.
  virtual std::size_t dimension() const = 0;
};

// What the wrapper asks the loader for.
struct LoadRequest {
  std::string model_name;
  // None: the model's latest weights.
  std::optional<std::string> revision;
  // Never on: code that comes with a downloaded model is never run.
  bool trust_remote_code = false;
  // Texts longer than this many tokens are truncated by encode().
  std::size_t max_seq_length = MAX_SEQ_LENGTH;
};

// Loads a model; throws SemanticExtraMissingError when the encoder is not
// installed, or the loader's own error when the model cannot be loaded.
using ModelLoader = std::function<std::shared_ptr<LoadedModel>(const LoadRequest&)>;

// The default loader: opens the semantic extra (once per process) and loads
// the model with it. Resolving, downloading and caching follow the model hub's
// cache layout and variables (HF_HUB_CACHE, HF_HOME, HF_ENDPOINT,
// HF_HUB_OFFLINE, HF_TOKEN); a model name that is an existing directory is
// read from there.
std::shared_ptr<LoadedModel> load_with_semantic_extra(const LoadRequest& request);

// The file the default loader opens as the semantic extra: VORLAN_SEMANTIC_EXTRA
// when set, else vorlan/extras/ beside this library. Opens and checks nothing,
// so a caller can ask whether the extra is installed without loading it.
std::filesystem::path semantic_extra_path();

// Constructor arguments; each absent by default. An empty model_name and a
// batch_size of 0 count as not given; an empty revision or prefix counts as given.
struct ModelOptions {
  std::optional<std::string> model_name;
  std::optional<std::string> revision;
  std::optional<long> batch_size;
  std::optional<std::string> query_prefix;
  std::optional<std::string> doc_prefix;
};

class EmbeddingModel {
 public:
  // Resolves the settings from `options`, VORLAN_EMBEDDING_MODEL,
  // VORLAN_EMBEDDING_BATCH_SIZE, VORLAN_EMBEDDING_QUERY_PREFIX,
  // VORLAN_EMBEDDING_DOC_PREFIX and the defaults. Loads nothing. Throws
  // InvalidArgumentError when the batch size is taken from a variable that is
  // not a decimal integer. `loader` defaults to load_with_semantic_extra.
  explicit EmbeddingModel(const ModelOptions& options = {}, ModelLoader loader = {});

  const std::string& model_name() const { return model_name_; }
  const std::string& revision() const { return revision_; }
  long batch_size() const { return batch_size_; }

  // (model name, revision): the identity every stored vector carries.
  std::pair<std::string, std::string> identity() const { return {model_name_, revision_}; }
  // (query prefix, document prefix).
  std::pair<std::string, std::string> prefixes() const { return {query_prefix_, doc_prefix_}; }
  // A warning when the model is not in MODEL_PREFIXES and no prefix was given.
  std::optional<std::string> prefix_warning() const;

  // One vector per text, in order; each text is embedded as the document
  // prefix followed by the text. Loads the model first (also for an empty
  // list). Throws InvalidArgumentError for a batch size below 1.
  std::vector<Vector> embed_texts(const std::vector<std::string>& texts);
  // The vector of the query prefix followed by `query`.
  Vector embed_query(std::string_view query);
  // How many texts, document prefix included, are longer than MAX_SEQ_LENGTH
  // tokens. An empty list returns 0 without loading anything.
  std::size_t count_oversized(const std::vector<std::string>& texts);

  // The loaded model, loading it on first use. A failed load leaves the
  // wrapper unloaded, and the next call tries again.
  LoadedModel& load();
  bool loaded() const { return model_ != nullptr; }

 private:
  std::vector<Vector> encode(const std::vector<std::string>& prefixed);
  std::size_t checked_batch_size() const;

  std::string model_name_;
  std::string revision_;
  long batch_size_ = DEFAULT_BATCH_SIZE;
  std::shared_ptr<LoadedModel> model_;
  std::string query_prefix_;
  std::string doc_prefix_;
  bool unlisted_ = false;
  ModelLoader loader_;
};

// The process-wide wrapper, built with no arguments on the first call and kept
// for the life of the process. A failed construction keeps nothing.
EmbeddingModel& default_model();

}  // namespace vorlan::embeddings
