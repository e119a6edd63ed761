// The dashboard subcommand.
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "vorlan/cli/cli.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"

namespace vorlan::cli {

int cmd_dashboard(const ParsedArgs& args) {
  try {
    const dashboard::ShutdownOutcome outcome = dashboard::serve(
        args.port, dashboard::ServeOptions{
                       .data_root = config::data_dir(),
                       .open_browser = !args.no_open,
                       .print = [](std::string_view line) { std::cout << line << std::endl; },
                       .log = [](std::string_view line) { std::cerr << std::string(line) + "\n" << std::flush; }});
    // Ctrl+C is the normal end even when work in flight outlasted the
    // shutdown's grace (it has ended by the time serve() returns); the
    // operator who waited longer than the grace learns why.
    if (!outcome.in_time)
      std::cerr << "note: requests still running "
                << std::chrono::duration_cast<std::chrono::seconds>(dashboard::SHUTDOWN_GRACE).count()
                << " s after Ctrl+C were waited for before the dashboard stopped\n";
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

}  // namespace vorlan::cli
