// The log's file: lines appended to one file (mode 0600) that is rotated by
// size, so a program without a console (the autostarted tray) still leaves a
// trace a support call can read, and the trace never grows without bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::log {

struct FileOptions {
  // A file is rotated before a line would take it past this size.
  std::uintmax_t maxBytes = 1u << 20;
  // Rotated files kept beside the current one: NAME.1 (newest) to NAME.keep.
  int keep = 3;
};

class RotatingFile {
 public:
  // Creates the directory (mode 0700) when missing and opens dir/name for
  // appending; the file is created with, or set to, mode 0600.
  [[nodiscard]] static Result<std::unique_ptr<RotatingFile>> Open(const std::filesystem::path& dir,
                                                                   std::string_view name, FileOptions opts = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one line in a single write. Failures are dropped: the log must
  // never stop the program, and standard error still has the line.
  void Write(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingFile(std::filesystem::path path, FileOptions opts) : path_(std::move(path)), opts_(opts) {}
  bool Reopen();
  void Rotate();

  std::filesystem::path path_;
  FileOptions opts_;
  int fd_ = -1;
};

// The names of the rotated files of path, newest first: path, path.1, ...
// path.keep (whether they exist or not).
std::vector<std::filesystem::path> RotatedNames(const std::filesystem::path& path, int keep);

}  // namespace common::log
