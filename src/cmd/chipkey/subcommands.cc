#include "cmd/chipkey/subcommands.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/chipkey/relay_subcommands.h"

namespace console {

std::optional<int> RunSubcommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (auto status = runRelaySubcommand(args)) return status;
  const std::string& name = args[0];
  if (name != "anaf") return std::nullopt;
  fmt::print(stderr, "chipkey {}: this subcommand is not available yet\n", name);
  return 2;
}

}  // namespace console
