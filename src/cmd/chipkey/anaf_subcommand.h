// The "anaf" subcommand: lists the ANAF SPV messages or downloads one
// document with the certificate on the token.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace console {

// Handles a command line whose first argument is exactly "anaf" and returns
// its exit status (2 usage, 3 no PIN, 4 token, 5 ANAF or output file, 0
// success); nullopt for any other command line. args excludes the program
// name.
std::optional<int> runAnafSubcommand(const std::vector<std::string>& args);

}  // namespace console
