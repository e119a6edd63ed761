// Opening the semantic extra. The module is opened once and stays loaded for
// the life of the process: the models it made hold code and data from it.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "vorlan/embeddings/embeddings.hpp"
#include "vorlan/embeddings/encoder/entry.hpp"

namespace vorlan::embeddings {

std::filesystem::path semantic_extra_path() {
  if (const char* v = std::getenv("VORLAN_SEMANTIC_EXTRA"); v && *v) return v;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&semantic_extra_path), &info) == 0 || !info.dli_fname) {
    return std::filesystem::path("vorlan") / "extras" / EXTRA_FILE_NAME;
  }
  std::error_code ec;
  std::filesystem::path lib = std::filesystem::weakly_canonical(info.dli_fname, ec);
  if (ec) lib = info.dli_fname;
  return lib.parent_path() / "vorlan" / "extras" / EXTRA_FILE_NAME;
}

namespace {

std::mutex extra_mutex;
// Entry points by module path: a module once opened stays open.
std::map<std::string, ExtraLoadFn>& opened() {
  static std::map<std::string, ExtraLoadFn> m;
  return m;
}

// The entry point of the extra; throws SemanticExtraMissingError when it
// cannot be opened. A failure is not remembered: the next call tries again.
ExtraLoadFn open_extra() {
  std::lock_guard lock(extra_mutex);
  const std::filesystem::path path = semantic_extra_path();
  if (auto it = opened().find(path.string()); it != opened().end()) return it->second;
  auto missing = [](const std::string& reason) {
    return SemanticExtraMissingError(INSTALL_HINT, std::make_exception_ptr(Error(reason)));
  };
  // The extra's libraries bind to each other first: a process that already
  // holds another version of a shared dependency (the vorlan program links
  // libprotobuf, while libsentencepiece carries its own protobuf runtime)
  // must not lend it its symbols.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!handle) {
    const char* err = dlerror();
    throw missing(err ? err : "cannot open " + path.string());
  }
  dlerror();
  void* sym = dlsym(handle, EXTRA_ENTRY_SYMBOL);
  if (!sym) {
    const char* err = dlerror();
    std::string reason = err ? err : std::string("no entry point ") + EXTRA_ENTRY_SYMBOL;
    dlclose(handle);
    throw missing(reason);
  }
  const auto entry = reinterpret_cast<ExtraLoadFn>(sym);
  opened().emplace(path.string(), entry);
  return entry;
}

}  // namespace

std::shared_ptr<LoadedModel> load_with_semantic_extra(const LoadRequest& request) {
  ExtraLoadFn entry = open_extra();
  std::shared_ptr<LoadedModel> model;
  entry(request, model);
  return model;
}

}  // namespace vorlan::embeddings
