// The console program's entry: subcommands, flags, the probe for a running
// agent, and serving with the dashboard or headless.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace console {

struct Flags {
  std::string addr;
  bool version = false;  // -version: print the version on standard output, serve nothing
};

// The outcome of parsing: flags, or an exit status with the text already
// written to standard error (usage on -h, errors and usage otherwise).
struct ParsedFlags {
  Flags flags;
  std::optional<int> exitStatus;
  std::string message;  // what goes to standard error when exiting
};

// Single-dash flags: "-addr value", "-addr=value" ("--addr" too). Parsing
// stops at the first argument that is not a flag, or after "--".
ParsedFlags ParseFlags(const std::vector<std::string>& args);

std::string Usage();

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace console
