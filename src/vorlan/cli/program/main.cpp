// The installed `vorlan` command.
#include <iostream>
#include <string>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/cli/cli.hpp"

int main(int argc, char** argv) {
  vorlan::install_interrupt_handler();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vorlan::cli::run_main(args);
  } catch (const vorlan::Interrupted&) {
    return 128 + vorlan::interrupt_signal();
  } catch (const vorlan::Error& e) {
    std::cerr << "error: unexpected " << e.type_name() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: unexpected failure: " << e.what() << "\n";
    return 1;
  }
}
