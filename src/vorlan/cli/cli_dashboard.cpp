// The dashboard subcommand. The dashboard library is opened only here, so that
// no other subcommand loads it (and it, in turn, may use this library).
#include <dlfcn.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "vorlan/common/error.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/repoctl/cli.hpp"

namespace vorlan::repoctl {
namespace {

namespace fs = std::filesystem;

// libvorlan_dashboard.so beside this library, in the build tree as installed.
fs::path dashboard_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&dashboard_library), &info) == 0 || !info.dli_fname)
    return "libvorlan_dashboard.so";
  std::error_code ec;
  fs::path lib = fs::weakly_canonical(info.dli_fname, ec);
  if (ec) lib = info.dli_fname;
  return lib.parent_path() / "libvorlan_dashboard.so";
}

// The dashboard's serve(), or nullptr with the reason in `why`.
VorlanDashboardServe load_dashboard(std::string& why) {
  fs::path file = dashboard_library();
  // Kept loaded for the life of the process: its request threads may outlive serve().
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    why = err ? err : "cannot open " + file.string();
    return nullptr;
  }
  dlerror();
  auto entry = reinterpret_cast<VorlanDashboardServe (*)()>(dlsym(handle, "vorlan_dashboard_serve_entry"));
  if (!entry) {
    const char* err = dlerror();
    why = err ? err : "no dashboard entry point in " + file.string();
    return nullptr;
  }
  return entry();
}

}  // namespace

int cmd_dashboard(const ParsedArgs& args) {
  std::string why;
  VorlanDashboardServe serve = load_dashboard(why);
  if (!serve) {
    std::cerr << "error: the dashboard cannot be loaded: " << why << "\n";
    return 1;
  }
  try {
    serve(args.port, dashboard::ServeOptions{.open_browser = !args.no_open});
  } catch (const std::system_error& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  } catch (const InvalidArgumentError& e) {
    // VORLAN_DASHBOARD_PORT that is not a port.
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vorlan::repoctl
