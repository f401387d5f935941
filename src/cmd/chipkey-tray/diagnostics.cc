/*
 * Builds the report lazily: the about window's status and rows are copied into the closure now,
 * and the diagnose report is assembled only when it runs, reading tokens only when the agent holds
 * none.
 */
#include "cmd/chipkey-tray/diagnostics.h"

#include <QtGlobal>

#include "diagnose/report.h"

namespace tray {

std::function<std::string()> DiagnosticsReport(const gui::AboutInfo& info, bool agentHoldsTokens) {
  std::vector<std::pair<std::string, std::string>> facts{{"Stare", info.Status}};
  facts.insert(facts.end(), info.Rows.begin(), info.Rows.end());
  return [facts, agentHoldsTokens] {
    diagnose::Options o = diagnose::DefaultOptions("chipkey-tray");
    o.extraVersions.push_back(std::string("Qt ") + qVersion());
    o.readTokens = !agentHoldsTokens;
    o.agentFacts = facts;
    return diagnose::BuildReport(o);
  };
}

gui::AboutInfo WithReport(gui::AboutInfo info, bool agentHoldsTokens) {
  info.Report = DiagnosticsReport(info, agentHoldsTokens);
  return info;
}

}  // namespace tray
