/*
 * Claims the argument list only when its first word is "diagnose", and any extra word prints usage
 * and returns 2. It builds the report from the default options, writes it to their log directory
 * and prints the file path. A write failure returns 1.
 */
#include "cmd/chipkey/diagnose_subcommand.h"

#include <fmt/format.h>

#include "diagnose/report.h"

namespace console {

std::optional<int> runDiagnoseSubcommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "diagnose") return std::nullopt;
  if (args.size() > 1) {
    fmt::print(stderr, "folosire: chipkey diagnose\n");
    return 2;
  }
  diagnose::Options opts = diagnose::DefaultOptions("chipkey");
  const std::string report = diagnose::BuildReport(opts);
  auto file = diagnose::WriteReport(opts.logDir, report);
  if (!file) {
    fmt::print(stderr, "Raportul de diagnosticare nu a putut fi scris: {}\n", file.error().text());
    return 1;
  }
  fmt::print("Raportul de diagnosticare: {}\n", file->string());
  return 0;
}

}  // namespace console
