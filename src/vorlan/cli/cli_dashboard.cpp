// The dashboard subcommand.
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "vorlan/cli/cli.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/dashboard/dashboard.hpp"

namespace vorlan::cli {

int cmd_dashboard(const ParsedArgs& args) {
  try {
    // Ctrl+C is the normal end, whether or not the work in flight ended
    // within the shutdown's grace (it has ended by the time serve() returns).
    dashboard::serve(args.port, dashboard::ServeOptions{
                                    .open_browser = !args.no_open,
                                    .print = [](std::string_view line) { std::cout << line << std::endl; },
                                    .log = [](std::string_view line) { std::cerr << std::string(line) + "\n" << std::flush; }});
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
