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

namespace platform {

// The per-user configuration directory: $XDG_CONFIG_HOME, else ~/.config.
common::Result<std::filesystem::path> UserConfigDir();

// The per-user data directory: $XDG_DATA_HOME, else ~/.local/share.
common::Result<std::filesystem::path> UserDataDir();

// "<config>/TindralZarozad", created with mode 0700 when missing.
common::Result<std::filesystem::path> AppDir();

inline constexpr const char* kAppDirName = "TindralZarozad";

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
// returning garbage.
common::Result<std::string> Protect(std::string_view data, std::string_view description);
common::Result<std::string> Unprotect(std::string_view blob, std::string_view description);

// Reads one line from the terminal on standard input with echo turned off
// (the line feed is not part of the result). The prompt is written to out
// once echo is off. Fails when standard input is not a terminal.
common::Result<std::string> ReadPasswordNoEcho(std::string_view prompt, std::FILE* out);

}  // namespace platform
