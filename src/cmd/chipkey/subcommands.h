// First-position subcommands of the console program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace console {

// Runs the subcommand named by args[0] when it is one ("relay", "anaf", "diagnose"),
// returning its exit status; nullopt when the command line is not a
// subcommand's. args excludes the program name.
std::optional<int> RunSubcommand(const std::vector<std::string>& args);

}  // namespace console
