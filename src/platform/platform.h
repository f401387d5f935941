// Everything that touches the operating system. This is the Linux
// implementation; a Windows one would replace platform_linux.cc.
#pragma once

#include <filesystem>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace platform {

// The per-user configuration directory: $XDG_CONFIG_HOME, else ~/.config.
common::Result<std::filesystem::path> UserConfigDir();

// The per-user data directory: $XDG_DATA_HOME, else ~/.local/share.
common::Result<std::filesystem::path> UserDataDir();

// The per-user state directory: $XDG_STATE_HOME, else ~/.local/state.
common::Result<std::filesystem::path> UserStateDir();

// Where both programs keep their log files: "<state>/chipkey" (not created
// here).
common::Result<std::filesystem::path> LogDir();

// "<config>/TindralZarozad", created with mode 0700 when missing.
common::Result<std::filesystem::path> AppDir();

inline constexpr const char* kAppDirName = "TindralZarozad";

// The operating system in one line, for diagnostics: the distribution's
// name and the kernel ("Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64
// x86_64").
std::string OSDescription();

// The running program's own path with symbolic links resolved, or an error.
common::Result<std::filesystem::path> ExecutablePath();

// A shared library loaded by path (dlopen on Linux, LoadLibrary on Windows).
class SharedLibrary {
 public:
  static common::Result<std::unique_ptr<SharedLibrary>> Open(const std::string& path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // The address of a symbol, or null.
  void* Symbol(const char* name) const;
  const std::string& path() const { return path_; }

 private:
  SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

bool StdoutIsTerminal();
bool StdinIsTerminal();

// The computer's host name, or "" when unknown.
std::string HostName();

// Data protection for the current user (the stand-in for DPAPI): Protect
// seals data under a per-user key kept outside the configuration directory,
// binding the description to it; Unprotect gives the data back only for the
// same user key and description, and fails on anything else, never
// returning garbage. What was protected is a secret (a PIN, a key): it comes
// back in a buffer that is wiped when it ends.
common::Result<std::string> Protect(std::string_view data, std::string_view description);
common::Result<common::SecretString> Unprotect(std::string_view blob, std::string_view description);

// Reads one line from the terminal on standard input with echo turned off
// (the line feed is not part of the result). The prompt is written to out
// once echo is off. Fails when standard input is not a terminal.
common::Result<std::string> ReadPasswordNoEcho(std::string_view prompt, std::FILE* out);

// A named lock held by at most one process of the machine's user for as long
// as the holder keeps it (the stand-in for a named mutex). On Linux it is an
// exclusive flock on "<name>.lock" in $XDG_RUNTIME_DIR, else in the temporary
// directory as "<name>-<uid>.lock"; the name is the part after the last '\'
// (so "Global\X" and "X" are the same lock). The lock ends with the process
// and is not inherited by the programs it starts.
class NamedMutex {
 public:
  enum class State {
    kAcquired,     // this process holds the lock
    kHeldElsewhere,  // another process holds it
    kUnavailable,  // the lock could not be made; nothing is guaranteed
  };
  static NamedMutex Acquire(std::string_view name);
  NamedMutex(NamedMutex&& o) noexcept : fd_(o.fd_), state_(o.state_) { o.fd_ = -1; }
  NamedMutex& operator=(NamedMutex&& o) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex() { Release(); }

  State state() const { return state_; }
  // False only when another process holds the lock: the caller may run
  // (without the guarantee) when the lock could not be made at all.
  bool acquired() const { return state_ != State::kHeldElsewhere; }
  void Release();

 private:
  NamedMutex(int fd, State state) : fd_(fd), state_(state) {}
  int fd_ = -1;
  State state_;
};

// The path of the lock file NamedMutex uses for name.
std::filesystem::path NamedMutexPath(std::string_view name);

// Opens an http or https URL with the user's default handler (xdg-open on
// Linux), started without a shell and not waited for. True when the handler
// was started; anything but an http(s) URL is refused without starting
// anything. Callers ignore failures.
bool OpenURL(std::string_view url);

}  // namespace platform
