/*
 * BuildReport appends fixed sections in order to one string, and each helper writes its own lines
 * into it. DefaultOptions fills Options from the environment and platform paths, and those Options
 * drive both the token reading and the probes. WriteReport stores the finished text, and LastLines
 * supplies the log tails.
 */
#include "diagnose/report.h"

#include <openssl/crypto.h>

#include <boost/version.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <qpdf/QPDF.hh>

#include <cstdlib>
#include <deque>
#include <fstream>

#include "anaf/client.h"
#include "common/build_config.h"
#include "common/files.h"
#include "common/zoned_time.h"
#include "net/client.h"
#include "pkcs11/module_paths.h"
#include "platform/platform.h"
#include "relay/config.h"
#include "relay/identity.h"
#include "relay/stores.h"

namespace diagnose {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultLocalAPI = "127.0.0.1:5184";
constexpr const char* kLogFiles[] = {"chipkey.log", "chipkey-tray.log"};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

void Versions(std::string& out, const Options& o) {
  out += fmt::format("{} {}\n", o.program, common::build::kVersion);
  out += fmt::format("  {}\n", OpenSSL_version(OPENSSL_VERSION));
  out += fmt::format("  {}\n", net::LibraryVersion());
  out += fmt::format("  qpdf {}\n", QPDF::QPDFVersion());
  // BOOST_VERSION packs major·100000 + minor·100 + patch, and FMT_VERSION packs major·10000 +
  // minor·100 + patch, so division and remainder pull the three parts apart.
  out += fmt::format("  Boost {}.{}.{}\n", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
  out += fmt::format("  fmt {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100);
  for (const auto& v : o.extraVersions) out += fmt::format("  {}\n", v);
}

void System(std::string& out) {
  out += fmt::format("  {}\n", platform::OSDescription());
  for (const char* var : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "LANG"}) {
    std::string v = Env(var);
    // Unset and empty both show as "(unset)".
    out += fmt::format("  {}={}\n", var, v.empty() ? "(unset)" : v);
  }
}

void Slot(std::string& out, const SlotFacts& s) {
  out += fmt::format("    slot {} \"{}\": ", s.id, s.description);
  if (!s.tokenPresent) {
    out += "no token\n";
  } else if (!s.initialized) {
    out += fmt::format("token not initialised (model \"{}\")\n", s.model);
  } else {
    out += fmt::format("token \"{}\", model \"{}\", manufacturer \"{}\", serial {}\n", s.label, s.model,
                       s.manufacturer, s.serial.empty() ? "(none)" : s.serial);
    out += fmt::format("      PIN count low: {}, final try: {}, locked: {}\n", YesNo(s.pinCountLow),
                       YesNo(s.pinFinalTry), YesNo(s.pinLocked));
  }
  if (!s.error.empty()) out += fmt::format("      error: {}\n", s.error);
  // The hint appears only for a present, initialised token whose search found nothing; a search
  // error is shown above instead.
  if (s.tokenPresent && s.initialized && s.certificates.empty() && s.error.empty()) {
    out += "      no certificate visible without a login\n";
  }
  for (const auto& c : s.certificates) {
    if (!c.error.empty()) {
      out += fmt::format("      certificate \"{}\": unreadable: {}\n", c.label, c.error);
      continue;
    }
    out += fmt::format("      certificate \"{}\": {}, issued by {}, valid until {}{}\n", c.label, c.subject, c.issuer,
                       c.notAfter, c.expired ? " (EXPIRED)" : "");
  }
}

void Tokens(std::string& out, const Options& o) {
  // The heading says whether the list came from CHIPKEY_PKCS11_MODULES or the built-in locations,
  // matching how DefaultOptions filled it.
  out += Env("CHIPKEY_PKCS11_MODULES").empty() ? "  search list (the vendors' install locations):\n"
                                                : "  search list (CHIPKEY_PKCS11_MODULES):\n";
  if (!o.searched.empty()) {
    std::vector<std::string> missing;
    for (const auto& p : o.searched) {
      std::error_code ec;
      // The error_code overload does not throw; a path whose check fails counts as not found.
      if (!fs::exists(p, ec)) missing.push_back(p);
    }
    out += fmt::format("  looked at {} locations; not found: {}\n", o.searched.size(), fmt::join(missing, ", "));
  }
  // Without readTokens nothing is loaded and only existence is checked, so a module held by the
  // agent in this process is neither initialised a second time nor finalised.
  if (!o.readTokens) {
    for (const auto& p : o.modulePaths) {
      std::error_code ec;
      out += fmt::format("  {}: {}\n", p, fs::exists(p, ec) ? "found" : "not found");
    }
    out += "  (the running agent holds the modules; what its session sees is under Agent)\n";
    return;
  }
  bool usable = false;
  for (const auto& m : ReadTokens(o.modulePaths)) {
    if (!m.exists) {
      out += fmt::format("  {}: not found\n", m.path);
      continue;
    }
    if (!m.loaded) {
      out += fmt::format("  {}: found, not loaded: {}\n", m.path, m.error);
      continue;
    }
    out += fmt::format("  {}: loaded, {}\n", m.path, m.library);
    if (!m.error.empty()) out += fmt::format("    error: {}\n", m.error);
    if (m.slots.empty() && m.error.empty()) out += "    no slot\n";
    for (const auto& s : m.slots) {
      Slot(out, s);
      // usable turns true at the first slot with a present, initialised token. Modules that were
      // missing or failed to load add nothing.
      usable = usable || UsableToken(s);
    }
  }
  if (!usable) out += "  no module reports an initialised token\n";
}

void Stored(std::string& out) {
  auto config = platform::UserConfigDir();
  out += fmt::format("  directory: {}\n",
                     config ? (*config / platform::kAppDirName).string() : "unknown: " + config.error().text());
  auto identity = relay::LoadIdentity();
  // LoadIdentity gives three cases: an error reading the key file, a stored identity, or an empty
  // value, which reads as not paired.
  if (!identity) {
    out += fmt::format("  paired: unknown, the key file cannot be read: {}\n", identity.error().text());
  } else if (identity->has_value()) {
    out += fmt::format("  paired: yes, agent ID {}\n", (*identity)->AgentID());
  } else {
    out += "  paired: no\n";
  }
  // Only whether a PIN is stored is shown, never the PIN itself.
  out += fmt::format("  PIN stored: {}\n", YesNo(relay::HasStoredPIN()));
  const std::string serial = relay::LoadExpectedTokenSerial();
  out += fmt::format("  expected token serial: {}\n", serial.empty() ? "(none)" : serial);
  out += fmt::format("  portal: {}\n", relay::PortalOrigin());
}

void Reachability(std::string& out, const Options& o) {
  out += fmt::format("  (each bounded to {} ms)\n", o.probeTimeout.count());
  std::vector<Target> asked;
  for (const auto& t : o.targets) {
    // A target with no URL, such as the timestamp authority when CHIPKEY_TSA_URL is unset, is
    // listed here and not probed. The rest keep their order in Probe's results.
    if (t.url.empty()) {
      out += fmt::format("  {}: not configured\n", t.name);
    } else {
      asked.push_back(t);
    }
  }
  for (const auto& r : Probe(asked, o.probeTimeout)) {
    if (r.answered) {
      out += fmt::format("  {} {}: answered HTTP {} in {} ms\n", r.target.name, r.shownURL, r.status, r.took.count());
    } else {
      out += fmt::format("  {} {}: no answer after {} ms: {}\n", r.target.name, r.shownURL, r.took.count(), r.error);
    }
  }
}

void LocalAPI(std::string& out, const Options& o) {
  if (o.localAPI.empty()) return;
  auto client = net::Client::Create();
  // When no client can be made, the section stays empty under its heading.
  if (!client) return;
  net::Request req;
  req.url = "http://" + o.localAPI + "/api/health";
  req.noProxy = true;
  auto res = client->Fetch(req, {.connect = o.probeTimeout, .total = o.probeTimeout, .maxBodyBytes = 4096,
                                 .overCap = net::OverCap::Truncate});
  if (!res) {
    out += fmt::format("  {}: no agent answers ({})\n", o.localAPI, res.error().text());
  } else {
    // The body, already capped at 4096 bytes by the fetch limits, is cut to its first 300
    // characters.
    out += fmt::format("  {}: HTTP {}: {}\n", o.localAPI, res->status, res->body.substr(0, 300));
  }
}

void Logs(std::string& out, const Options& o) {
  out += fmt::format("  directory: {}\n", o.logDir.string());
  for (const char* name : kLogFiles) {
    const fs::path file = o.logDir / name;
    std::error_code ec;
    // A missing log file prints "none" instead of an empty tail.
    if (!fs::exists(file, ec)) {
      out += fmt::format("\n  {}: none\n", name);
      continue;
    }
    out += fmt::format("\n  {} (last {} lines):\n", name, o.logLines);
    out += LastLines(file, o.logLines);
  }
}

}  // namespace

Options DefaultOptions(std::string program) {
  Options o;
  o.program = std::move(program);
  o.modulePaths = pkcs11::DefaultModulePaths();
  // searched is filled only when CHIPKEY_PKCS11_MODULES is empty. It holds the system paths plus
  // every module file name under every program library directory.
  if (Env("CHIPKEY_PKCS11_MODULES").empty()) {
    o.searched = pkcs11::SystemModulePaths();
    for (const auto& dir : pkcs11::ProgramLibraryDirs()) {
      for (const auto& name : pkcs11::ModuleFileNames()) o.searched.push_back((fs::path(dir) / name).string());
    }
  }
  std::string anafHost = Env("CHIPKEY_ANAF_HOST");
  if (anafHost.empty()) anafHost = anaf::kDefaultHost;
  // The timestamp authority's URL may be empty; Reachability then lists it as not configured.
  o.targets = {
      {"relay broker", relay::DefaultConfig().BrokerURL},
      {"timestamp authority", Env("CHIPKEY_TSA_URL")},
      {"ANAF", "https://" + anafHost + "/"},
  };
  o.probeTimeout = ProbeTimeoutFromEnv();
  o.localAPI = Env("CHIPKEY_ADDR");
  if (o.localAPI.empty()) o.localAPI = kDefaultLocalAPI;
  // If the platform gives no log directory, logDir stays empty, and the log names are then taken
  // relative to the current directory.
  if (auto dir = platform::LogDir()) o.logDir = *dir;
  return o;
}

std::string BuildReport(const Options& o) {
  // The header time is the local wall-clock reading from ZonedTime, so it shows the user's zone
  // rather than UTC.
  std::string out = fmt::format("Tindral Zirivov diagnostics, {:%Y/%m/%d %H:%M:%S}\n",
                                common::ZonedTime::Now().Local());
  out += "\n== Versions ==\n";
  Versions(out, o);
  out += "\n== System ==\n";
  System(out);
  out += "\n== Token modules ==\n";
  Tokens(out, o);
  // The Agent section appears only when the caller passed agentFacts, as a caller that skips
  // reading tokens itself does.
  if (!o.agentFacts.empty()) {
    out += "\n== Agent ==\n";
    for (const auto& [k, v] : o.agentFacts) out += fmt::format("  {}: {}\n", k, v);
  }
  out += "\n== Stored for this user ==\n";
  Stored(out);
  out += "\n== Reachability ==\n";
  Reachability(out, o);
  out += "\n== Local API ==\n";
  LocalAPI(out, o);
  out += "\n== Log ==\n";
  Logs(out, o);
  return out;
}

common::Result<fs::path> WriteReport(const fs::path& dir, const std::string& report) {
  std::error_code ec;
  // create_directories also succeeds when dir already exists; only a real failure ends the write.
  fs::create_directories(dir, ec);
  if (ec) return common::Fail(common::Errorf("mkdir {}: {}", dir.string(), ec.message()));
  // Replacing with owner_all leaves the directory at 0700 whatever bits it had before.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path file =
      dir / fmt::format("diagnose-{:%Y%m%d-%H%M%S}.txt", common::ZonedTime::Now().Local());
  if (auto st = common::WriteFileAtomic(file, report, 0600); !st) return common::Fail(st.error());
  return file;
}

std::string LastLines(const fs::path& file, size_t n) {
  std::ifstream in(file);
  std::deque<std::string> lines;
  // The deque holds at most n lines, and each push past n drops the oldest. So n = 0 yields "",
  // and a file that cannot be opened ends the loop at once with "".
  for (std::string l; std::getline(in, l);) {
    lines.push_back(std::move(l));
    if (lines.size() > n) lines.pop_front();
  }
  std::string out;
  // Each line is indented four spaces so it sits under its file's heading in the Log section.
  for (const auto& l : lines) out += "    " + l + "\n";
  return out;
}

}  // namespace diagnose
