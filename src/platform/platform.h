// Everything that touches the operating system. This is the Linux
// implementation; a Windows one would replace platform_linux.cc.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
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

}  // namespace platform
