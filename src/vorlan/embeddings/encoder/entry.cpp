// The semantic extra's entry point: loads a model through the hub layer and
// hands it to the embeddings module behind its LoadedModel interface.
#include "vorlan/embeddings/encoder/entry.hpp"

#include "vorlan/embeddings/encoder/model.hpp"

namespace vorlan::embeddings::encoder {
namespace {

class HubModel final : public LoadedModel {
 public:
  explicit HubModel(std::unique_ptr<Encoder> enc) : enc_(std::move(enc)) {}
  std::vector<Vector> encode(const std::vector<std::string>& texts) override { return enc_->encode(texts); }
  std::vector<std::size_t> token_counts(const std::vector<std::string>& texts) override {
    std::vector<std::size_t> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(enc_->tokenize(t).size());
    return out;
  }
  std::size_t dimension() const override { return enc_->dimension(); }

 private:
  std::unique_ptr<Encoder> enc_;
};

}  // namespace
}  // namespace vorlan::embeddings::encoder

extern "C" __attribute__((visibility("default"))) void vorlan_semantic_extra_load_v1(
    const vorlan::embeddings::LoadRequest& request,
    std::shared_ptr<vorlan::embeddings::LoadedModel>& out) {
  using namespace vorlan::embeddings::encoder;
  // Nothing a model ships is ever run: only its weights and configuration are read.
  ModelFolder folder(request.model_name, request.revision, hub_settings_from_env());
  out = std::make_shared<HubModel>(Encoder::load(folder, request.max_seq_length));
}
