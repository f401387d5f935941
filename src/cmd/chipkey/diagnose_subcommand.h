// "chipkey diagnose": the diagnostics report for a support call, written to
// a private file in the log directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace console {

// Runs when args[0] is "diagnose"; the exit status, or nullopt otherwise.
std::optional<int> runDiagnoseSubcommand(const std::vector<std::string>& args);

}  // namespace console
