// The process log: one line per call on standard error, prefixed with the
// local date and time ("2025/03/01 14:30:05 "), and the same line in the
// program's log file once one is open. Subsystems put their own prefix
// ("[pkcs11] ") at the start of the message; there are no levels.
// PINs, keys, tokens, passwords and document contents are never logged.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log_file.h"

namespace common::log {

// Writes one line (a newline is added when missing).
void Line(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where lines go. An empty function restores standard error; a
// function that drops everything silences the log (the dashboard does this).
// The sink receives the full line, prefix and newline included.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);
void Discard();

// Also writes every line, from now on, to dir/name (see RotatingFile): the
// file keeps lines the sink discards, so the dashboard's silence and a
// program without a console still leave a trace. Replaces a file opened
// before.
[[nodiscard]] Status OpenFile(const std::filesystem::path& dir, std::string_view name, FileOptions opts = {});
void CloseFile();
// The file lines go to, or an empty path.
std::filesystem::path FilePath();

// True when token-layer debug lines are on: CHIPKEY_DEBUG_PKCS11 is "1",
// "true", "yes" or "on" (trimmed, any case). Read once per process.
bool DebugPKCS11();

template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (DebugPKCS11()) Line(fmt::format(f, std::forward<Args>(args)...));
}

// Collects log lines while alive (tests). Restores standard error after.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string Text() const;
  bool Contains(std::string_view needle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common::log
