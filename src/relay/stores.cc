/*
 * Keeps the per-user settings as small files in the application directory. Each path comes from
 * AppFile, each write goes through WriteFileAtomic with mode 0600, and each read checks the JSON
 * members through the detail helpers. The PIN passes through protect before it is stored and
 * through unprotect after it is loaded. The PIN state is read and rewritten under one process-wide
 * mutex. The portal origin is checked by validPortalOrigin both when it is stored and when it is
 * read back.
 */
#include "relay/stores.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/build_config.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/platform.h"
#include "relay/identity.h"
#include "relay/json_util.h"

namespace relay {
namespace fs = std::filesystem;
using common::Errorf;
using common::Fail;
using common::W;

namespace {

common::Result<fs::path> AppFile(const char* name) {
  auto dir = platform::AppDir();
  if (!dir) return Fail(dir.error());
  return *dir / name;
}

// A file that is already absent counts as removed, so forgetting twice succeeds. A failure to find
// the directory is passed on unchanged.
common::Status RemoveIfPresent(const common::Result<fs::path>& path) {
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("remove {}: {}", path->string(), std::strerror(errno)));
  }
  return common::Ok();
}

// One host-name label holds 1 to 63 letters, digits or hyphens and neither starts nor ends with a
// hyphen: "a-b" passes, while "-ab" and "" fail.
bool IsLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Every dot-separated piece must be a label, so "a..b" or a trailing dot yields an empty label and
// fails.
bool IsHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    if (!IsLabel(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A port is one to five digits naming 1..65535.
bool IsPort(std::string_view p) {
  // Five digits at most keep v below 100000, so the sum cannot overflow. "00443" gives 443 and
  // passes, while "0" and "65536" fail the range check.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

common::Result<fs::path> pinFile() { return AppFile("pin.dpapi"); }
common::Result<fs::path> pinStateFile() { return AppFile("pin.state"); }
common::Result<fs::path> tokenSerialFile() { return AppFile("token.serial"); }
common::Result<fs::path> portalFile() { return AppFile("portal.json"); }

common::Status SavePIN(std::string_view pin) {
  // The file records a version, a flag saying the blob is protected, and the blob in base64;
  // LoadPIN checks that flag.
  if (pin.empty()) return Fail("empty PIN: nothing stored");
  auto blob = protect(pin);
  if (!blob) return Fail(blob.error());
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["protected"] = true;
  j["pin_b64"] = common::Base64Encode(*blob);
  auto path = pinFile();
  if (!path) return Fail(path.error());
  return common::WriteFileAtomic(*path, j.dump(), 0600);
}

common::Result<std::optional<common::SecretString>> LoadPIN() {
  using Found = std::optional<common::SecretString>;
  auto path = pinFile();
  if (!path) return Fail(path.error());
  std::error_code ec;
  // A missing file means no PIN. If exists itself fails, ec is set and the read below reports the
  // error.
  if (!fs::exists(*path, ec) && !ec) return Found();
  auto text = common::ReadFile(*path);
  if (!text) return Fail(text.error());

  auto corrupt = [](const common::Error& e) { return Fail(Errorf("PIN stocat corupt: {}", W(e))); };
  auto obj = detail::ParseObject(*text);
  if (!obj) return corrupt(obj.error());
  auto isProtected = detail::BoolMember(*obj, "protected");
  if (!isProtected) return corrupt(isProtected.error());
  // The member must be present: an absent one is treated as corruption, not as an empty PIN.
  if (!obj->contains("pin_b64")) return corrupt(common::Error::Make("member \"pin_b64\" is missing", {}));
  auto b64 = detail::StringMember(*obj, "pin_b64");
  if (!b64) return corrupt(b64.error());
  auto bytes = detail::DecodeBase64(*b64);
  if (!bytes) return corrupt(bytes.error());

  // A file from before the PIN was protected holds it in clear: the decoded
  // bytes are the PIN itself and are taken over (and wiped) as they are.
  common::SecretString pin = common::SecretString::Adopt(*bytes);
  // When the file says protected, the decoded bytes are the blob, and the PIN is replaced by its
  // decrypted form.
  if (*isProtected) {
    auto plain = unprotect(pin.view());
    if (!plain) return Fail(Errorf("nu s-a putut decripta PIN-ul: {}", W(plain.error())));
    pin = std::move(*plain);
  }
  // A stored empty PIN reads as none, which matches SavePIN refusing to store one.
  if (pin.empty()) return Found();
  return Found(std::move(pin));
}

common::Status ForgetPIN() { return RemoveIfPresent(pinFile()); }

// An error from exists, or no path, gives false.
bool HasStoredPIN() {
  auto path = pinFile();
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

namespace {

// Orders the read-modify-write of "pin.state" among this process's threads
// (the local API counting a page's wrong PIN, the tray's loop marking an
// unclear login).
std::mutex pinStateMu;

common::Result<PINState> ReadPINState(const fs::path& path) {
  std::error_code ec;
  // A missing file gives the empty state: zero mismatches and a clear login.
  if (!fs::exists(path, ec) && !ec) return PINState{};
  auto text = common::ReadFile(path);
  if (!text) return Fail(text.error());
  auto corrupt = [](const common::Error& e) { return Fail(Errorf("starea PIN-ului este coruptă: {}", W(e))); };
  auto obj = detail::ParseObject(*text);
  if (!obj) return corrupt(obj.error());
  auto mismatches = detail::IntegerMember(*obj, "web_mismatches");
  if (!mismatches) return corrupt(mismatches.error());
  if (*mismatches < 0) return corrupt(common::Error::Make("member \"web_mismatches\" is negative", {}));
  auto unclear = detail::BoolMember(*obj, "login_unclear");
  if (!unclear) return corrupt(unclear.error());
  PINState st;
  // The count is capped at 1000 before narrowing to int, so a huge stored value cannot overflow;
  // negative values were refused above.
  st.WebMismatches = static_cast<int>(std::min<int64_t>(*mismatches, 1000));
  st.LoginUnclear = *unclear;
  return st;
}

}  // namespace

common::Result<PINState> LoadPINState() {
  auto path = pinStateFile();
  if (!path) return Fail(path.error());
  std::lock_guard lock(pinStateMu);
  return ReadPINState(*path);
}

common::Status UpdatePINState(const std::function<void(PINState&)>& change) {
  auto path = pinStateFile();
  if (!path) return Fail(path.error());
  std::lock_guard lock(pinStateMu);
  // A state that cannot be read or decoded restarts from the empty state instead of blocking every
  // later update. The lock spans the read, the change and the write, so two threads cannot lose
  // each other's change.
  PINState st = ReadPINState(*path).value_or(PINState{});
  change(st);
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["web_mismatches"] = st.WebMismatches;
  j["login_unclear"] = st.LoginUnclear;
  return common::WriteFileAtomic(*path, j.dump(), 0600);
}

common::Status SaveExpectedTokenSerial(std::string_view serial) {
  serial = common::TrimSpace(serial);
  // A blank serial stores nothing and succeeds, so any serial stored earlier stays in place.
  if (serial.empty()) return common::Ok();
  auto path = tokenSerialFile();
  if (!path) return Fail(path.error());
  return common::WriteFileAtomic(*path, serial, 0600);
}

std::string LoadExpectedTokenSerial() {
  auto path = tokenSerialFile();
  if (!path) return "";
  // A failure to locate or read the file gives "", just as when none is stored.
  auto text = common::ReadFile(*path);
  if (!text) return "";
  return std::string(common::TrimSpace(*text));
}

common::Status ForgetExpectedTokenSerial() { return RemoveIfPresent(tokenSerialFile()); }

std::optional<std::string> validPortalOrigin(std::string_view text) {
  std::string_view s = common::TrimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = common::ToLowerAscii(s.substr(0, sep));
  std::string_view authority = s.substr(sep + 3);
  // Anything beyond scheme, host and port: a path, query, fragment, user
  // information, escapes, or characters no host name holds.
  for (char c : authority) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return std::nullopt;
  }
  std::string_view hostPart = authority;
  // The first colon splits host from port. A second colon lands in the port text, and IsPort
  // rejects it.
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (!IsPort(authority.substr(colon + 1))) return std::nullopt;
    hostPart = authority.substr(0, colon);
  }
  if (!IsHostName(hostPart)) return std::nullopt;
  std::string host = common::ToLowerAscii(hostPart);

  const std::string domain = common::ToLowerAscii(common::build::kPortalDomain);
  const std::string appHost = common::ToLowerAscii(common::build::kPortalAppHost);
  bool ok = false;
  if (scheme == "https") {
    ok = host == domain || host == appHost ||
         (host.size() > domain.size() + 1 && host.ends_with("." + domain));
  } else if (scheme == "http") {
    ok = host == "localhost" || host == "127.0.0.1";
  }
  if (!ok) return std::nullopt;
  return scheme + "://" + std::string(authority);
}

common::Status StorePortalOrigin(std::string_view origin) {
  auto normalised = validPortalOrigin(origin);
  if (!normalised) return Fail("origine Tindral invalidă");
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["origin"] = *normalised;
  auto path = portalFile();
  if (!path) return Fail(path.error());
  return common::WriteFileAtomic(*path, j.dump(), 0600);
}

std::string PortalOrigin() {
  // Every failure falls back to https with the application host: no directory, an unreadable file,
  // bad JSON, or a missing or invalid origin.
  std::string fallback = std::string("https://") + common::build::kPortalAppHost;
  auto path = portalFile();
  if (!path) return fallback;
  auto text = common::ReadFile(*path);
  if (!text) return fallback;
  auto obj = detail::ParseObject(*text);
  if (!obj) return fallback;
  auto origin = detail::StringMember(*obj, "origin");
  if (!origin) return fallback;
  return validPortalOrigin(*origin).value_or(fallback);
}

// Appends the fixed dashboard path to whatever origin PortalOrigin returns.
std::string PortalSigningURL() { return PortalOrigin() + "/dashboard/zarozad-documente"; }

}  // namespace relay
