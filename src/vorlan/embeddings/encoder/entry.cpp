// The semantic extra's entry point: loads a model through the hub layer and
// hands it to the embeddings module behind its LoadedModel interface.
#include "vorlan/embeddings/encoder/entry.hpp"

#include <unistd.h>

#include <iostream>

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

// A model is downloaded where the program that loads the extra runs, so its
// progress goes to that program's standard error: one line redrawn in place
// on a terminal, a line per 5 % step elsewhere (a log stays short).
void report_download(const DownloadProgress& p) {
  const bool tty = ::isatty(2);
  if (p.finished) {
    if (tty) std::cerr << "\n" << std::flush;
    return;
  }
  if (!tty && p.percent % 5 != 0) return;
  std::cerr << (tty ? "\r" : "") << "downloading " << p.label << ": " << (p.done >> 20) << " / " << (p.total >> 20)
            << " MiB (" << p.percent << "%)" << (tty ? "" : "\n") << std::flush;
}

}  // namespace
}  // namespace vorlan::embeddings::encoder

extern "C" __attribute__((visibility("default"))) void vorlan_semantic_extra_load_v1(
    const vorlan::embeddings::LoadRequest& request,
    std::shared_ptr<vorlan::embeddings::LoadedModel>& out) {
  using namespace vorlan::embeddings::encoder;
  // Nothing a model ships is ever run: only its weights and configuration are read.
  HubSettings settings = hub_settings_from_env();
  settings.on_progress = report_download;
  ModelFolder folder(request.model_name, request.revision, std::move(settings));
  out = std::make_shared<HubModel>(Encoder::load(folder, request.max_seq_length));
}
