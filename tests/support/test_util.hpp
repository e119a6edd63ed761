// Helpers of the toolchain tests: environment overrides and small scripts.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace vorlan::testing {

// Sets (or, with none, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes an executable /bin/sh script `dir`/`name` with `body`.
inline std::filesystem::path make_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  std::filesystem::path p = dir / name;
  vorlan::testing::put_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

inline std::filesystem::path build_bin() { return std::filesystem::path(VORLAN_BINARY_DIR) / "bin"; }
inline std::filesystem::path deps_bin() { return std::filesystem::path(VORLAN_SOURCE_DIR) / "deps" / "node_modules" / ".bin"; }

// The system directories holding git, sh and node, without any SCIP tool:
// not /usr/local/bin, where an installed vorlan puts its tools.
inline std::string system_path() { return "/usr/bin:/bin"; }

}  // namespace vorlan::testing
