// Subcommands whose handlers are not part of this build yet.
#include <iostream>

#include "vorlan/repoctl/cli.hpp"

namespace vorlan::repoctl {
namespace {

int not_built(const ParsedArgs& args) {
  std::cerr << "error: vorlan " << args.command << " is not built yet\n";
  return 1;
}

}  // namespace

int cmd_watch(const ParsedArgs& args) { return not_built(args); }

}  // namespace vorlan::repoctl
