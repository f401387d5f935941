/*
 * Runs the console program. It opens the log file, hands recognised subcommands off and parses the
 * -addr and -version flags. Unless forced, it refuses to start when an agent already answers at
 * the address. It then builds the smart-card handler on an event bus and listens. On a terminal it
 * runs the dashboard with the server on a second thread; otherwise it serves headless until
 * serving ends.
 */
#include "cmd/chipkey/app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cmd/chipkey/address.h"
#include "cmd/chipkey/dashboard.h"
#include "cmd/chipkey/subcommands.h"
#include "cmd/chipkey/tui.h"
#include "common/build_config.h"
#include "common/log.h"
#include "common/text.h"
#include "events/bus.h"
#include "pkcs11/client.h"
#include "platform/platform.h"
#include "web/handler.h"

namespace console {
namespace {

constexpr const char* kAddrHelp =
    "listen address (host:port or :port); overrides $CHIPKEY_ADDR; defaults to 127.0.0.1:5184";

constexpr const char* kAgentRunning =
    "Agentul Tindral Zirivov v{} rulează deja pe {} (pictograma din bara de sistem)\n"
    "și servește tot ce face acest server, inclusiv semnarea locală din browser.\n"
    "Nu pornesc un al doilea proces: tokenul acceptă o singură sesiune, iar al doilea\n"
    "proces s-ar bloca pe el. Folosește agentul din bară, sau închide-l întâi\n"
    "(clic dreapta pe iconiță > Ieșire). Forțare explicită: CHIPKEY_FORCE_LISTEN=1.\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int Interactive(std::shared_ptr<web::ChipkeyHandler> handler, std::shared_ptr<events::Bus> bus,
                web::Listener& listener, const std::string& addr) {
  // Discarded before the threads start, so no log line reaches the terminal while the dashboard
  // draws.
  common::log::Discard();
  // Serves on its own thread so that the dashboard owns this one. It is joined only after the
  // dashboard returns and the listener is closed.
  std::thread server([handler, &listener] { (void)web::ServeQuiet(handler, listener); });

  Dashboard model(
      [handler] {
        auto st = handler->TokenStatus();
        return std::make_pair(st.connected, st.label);
      },
      addr);
  tui::Program program(model);
  // Subscribed before the dashboard runs, so the pump thread can forward the bus's events into the
  // program from the start.
  auto queue = bus->Subscribe(64);
  std::thread pump([&program, queue] { pumpEvents(program, queue); });

  auto status = program.Run();
  // The pump is joined before the listener closes, so pumpEvents has to return once the program
  // has stopped, or this join would block.
  pump.join();
  listener.Close();
  server.join();
  // A signal the dashboard caught is raised again with its default action after cleanup. The
  // process then ends as that signal, such as SIGINT, would have ended it, instead of with a
  // normal status.
  if (int sig = program.CaughtSignal(); sig != 0) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  return status ? 0 : 1;
}

// Names the module (and token) the agent will sign with, so that a user who
// has several vendors' modules installed can tell which one found the token.
void LogModulesInUse(web::ChipkeyHandler& handler) {
  // Only a ChipkeyClient exposes module paths; with any other client nothing is logged.
  auto* client = dynamic_cast<pkcs11::ChipkeyClient*>(&handler.client());
  if (client == nullptr) return;
  const auto& paths = client->ModulePaths();
  auto slots = client->ListChipkeys();
  bool any = false;
  if (slots) {
    for (const auto& s : *slots) {
      if (!s.HasToken) continue;
      any = true;
      // A module index outside the path list is printed as "?".
      const std::string module = s.ModuleIndex >= 0 && static_cast<size_t>(s.ModuleIndex) < paths.size()
                                     ? paths[static_cast<size_t>(s.ModuleIndex)]
                                     : "?";
      common::log::Printf("[pkcs11] using module {}: token {} ({}) in slot {}", module, common::Quote(s.TokenLabel),
                          s.TokenModel, s.SlotID);
    }
  }
  // Also logged when listing the slots fails, since any stays false.
  if (!any) common::log::Printf("[pkcs11] no token present in {}", common::ListV(paths));
}

// Every run leaves its log lines in the log directory as well, the
// dashboard's included (it silences only the terminal).
void OpenLogFile() {
  auto dir = platform::LogDir();
  // A log directory that cannot be found is turned into the same kind of failed status as a file
  // that cannot be opened, so both are reported by the line below.
  auto opened = dir ? common::log::OpenFile(*dir, "chipkey.log") : common::Status(std::unexpected(dir.error()));
  if (!opened) common::log::Printf("[log] the log file cannot be written: {}", opened.error().text());
}

}  // namespace

std::string Usage() {
  return fmt::format(
      "Usage of chipkey:\n  -addr string\n    \t{}\n  -version\n    \tprint the version and exit\n"
      "Subcommands: relay, anaf, diagnose\n",
      kAddrHelp);
}

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Stops at the first argument that is not a flag, such as a lone "-" or a positional word.
    if (a.size() < 2 || a[0] != '-') break;  // first positional argument
    // "-addr" and "--addr" name the same flag.
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Catches forms such as "---x" (name "-x") and "-=1" (an empty name before the '=').
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.exitStatus = 2;
      out.message = fmt::format("bad flag syntax: {}\n{}", a, Usage());
      return out;
    }
    if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.message = Usage();
      return out;
    }
    // -version takes no value, so "-version=true" falls through to the unknown-flag error below.
    if (name == "version" && !value) {
      out.flags.version = true;
      continue;
    }
    if (name != "addr") {
      out.exitStatus = 2;
      out.message = fmt::format("flag provided but not defined: -{}\n{}", name, Usage());
      return out;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.exitStatus = 2;
        out.message = fmt::format("flag needs an argument: -{}\n{}", name, Usage());
        return out;
      }
      // The next argument is taken as the value even if it starts with a dash, so "-addr -version"
      // sets addr to "-version".
      value = args[++i];
    }
    // A repeated -addr overwrites the earlier one, so the last one wins.
    out.flags.addr = *value;
  }
  return out;
}

int Main(int argc, char** argv) {
  // Drops argv[0], the program name; with argc 0 the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  OpenLogFile();
  // Subcommands are tried first, so their own flags never reach ParseFlags.
  if (auto status = RunSubcommand(args)) return *status;

  auto parsed = ParseFlags(args);
  if (parsed.exitStatus) {
    fmt::print(stderr, "{}", parsed.message);
    return *parsed.exitStatus;
  }

  if (parsed.flags.version) {
    fmt::print("chipkey {}\n", common::build::kVersion);
    return 0;
  }

  const std::string addr = resolveAddr(parsed.flags.addr, Env("CHIPKEY_ADDR"));
  // Any non-empty value skips the probe and goes straight to loading modules and listening.
  if (Env("CHIPKEY_FORCE_LISTEN").empty()) {
    auto probe = agentServingAt(addr);
    if (probe.serving) {
      fmt::print(stderr, kAgentRunning, probe.version, addr);
      return 1;
    }
  }

  auto bus = events::NewBus();
  auto handler = web::NewChipkeyHandler(web::GetPKCS11Paths());
  if (!handler) {
    common::log::Printf("Failed to initialize smart card handler: {}", handler.error().text());
    return 1;
  }
  (*handler)->SetEventBus(bus);
  LogModulesInUse(**handler);

  auto listener = web::Listen(addr);
  if (!listener) {
    fmt::print(stderr, "Error: cannot start server on {}: {}\n", addr, listener.error().text());
    if (common::Is(listener.error(), web::ErrAddressInUse)) {
      fmt::print(stderr, "Another chipkey server may already be running, or another process holds the port.\n");
    }
    return 1;
  }

  // Without a terminal there is no dashboard: serving runs on this thread, and any end of serving
  // gives exit status 1.
  if (!platform::StdoutIsTerminal()) {
    common::log::Printf("Starting smart card web server on {} (headless)", addr);
    auto served = web::Serve(*handler, **listener);
    common::log::Printf("{}", served ? std::string("server stopped") : served.error().text());
    return 1;
  }
  return Interactive(*handler, bus, **listener, addr);
}

}  // namespace console
