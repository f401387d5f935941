/*
 * Offers a non-empty command line to the relay, diagnose and anaf handlers in that order and
 * returns the first exit status any of them gives.
 */
#include "cmd/chipkey/subcommands.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/chipkey/anaf_subcommand.h"
#include "cmd/chipkey/diagnose_subcommand.h"
#include "cmd/chipkey/relay_subcommands.h"

namespace console {

std::optional<int> RunSubcommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (auto status = runRelaySubcommand(args)) return status;
  if (auto status = runDiagnoseSubcommand(args)) return status;
  return runAnafSubcommand(args);
}

}  // namespace console
