// The diagnostics report behind the about window's "Copiază raportul".
#pragma once

#include <functional>
#include <string>

#include "gui/dialogs.h"

namespace tray {

// The report of `chipkey diagnose`, with the about window's facts as the
// agent's. agentHoldsTokens: this process runs the agent, whose session may
// hold the token modules, so they are listed but not loaded again.
std::function<std::string()> DiagnosticsReport(const gui::AboutInfo& info, bool agentHoldsTokens);

// The about window's info with that report attached.
gui::AboutInfo WithReport(gui::AboutInfo info, bool agentHoldsTokens);

}  // namespace tray
