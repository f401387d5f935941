// The diagnostics report for a support call: versions, the system, the token
// modules and what they see, what the agent keeps for the user (whether, never
// what, for secrets), whether the services answer, and the end of the logs.
// Plain text, English like the logs, the same from both programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "diagnose/reachability.h"
#include "diagnose/tokens.h"

namespace diagnose {

struct Options {
  std::string program;  // "chipkey", "chipkey-tray"
  // More "name version" lines (the tray adds Qt's).
  std::vector<std::string> extraVersions;

  std::vector<std::string> modulePaths;  // the search list
  // Every location the built-in search looks at (empty when
  // CHIPKEY_PKCS11_MODULES replaces it), so the report shows what was not
  // found as well.
  std::vector<std::string> searched;
  // Load the modules and read the tokens. The tray's agent may hold them in
  // the same process (a second initialisation would fail, and finalising
  // would end its session), so it passes what its session knows instead.
  bool readTokens = true;
  std::vector<std::pair<std::string, std::string>> agentFacts;

  std::vector<Target> targets;
  std::chrono::milliseconds probeTimeout = kProbeTimeout;
  // The local API's address asked for /api/health ("" skips it).
  std::string localAPI;

  std::filesystem::path logDir;
  size_t logLines = 40;  // per log file
};

// The defaults from the environment: the module search list, the broker
// (RELAY_BROKER_URL or the built-in one), the timestamp authority
// (CHIPKEY_TSA_URL), the ANAF host (CHIPKEY_ANAF_HOST or the service's),
// CHIPKEY_DIAGNOSE_TIMEOUT, the local API address (CHIPKEY_ADDR or
// 127.0.0.1:5184) and the log directory.
Options DefaultOptions(std::string program);

// Reads everything and renders it.
std::string BuildReport(const Options& opts);

// Writes the report to dir/diagnose-YYYYMMDD-HHMMSS.txt (mode 0600, the
// directory 0700) and returns the file's path.
[[nodiscard]] common::Result<std::filesystem::path> WriteReport(const std::filesystem::path& dir,
                                                                const std::string& report);

// The last n lines of a text file ("" when it cannot be read).
std::string LastLines(const std::filesystem::path& file, size_t n);

}  // namespace diagnose
