#include "common/log_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace common::log {
namespace fs = std::filesystem;

std::vector<fs::path> RotatedNames(const fs::path& path, int keep) {
  std::vector<fs::path> out{path};
  for (int i = 1; i <= keep; ++i) out.push_back(fs::path(path.string() + "." + std::to_string(i)));
  return out;
}

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(const fs::path& dir, std::string_view name,
                                                         FileOptions opts) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  std::unique_ptr<RotatingFile> f(new RotatingFile(dir / name, opts));
  if (!f->Reopen()) return Fail(Errorf("open {}: {}", f->path_.string(), std::strerror(errno)));
  return f;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFile::Reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  // open's mode is masked by the umask and ignored for a file that exists.
  (void)::fchmod(fd_, 0600);
  return true;
}

// Both programs (and a console subcommand beside a running console agent)
// may append to one directory; the lock keeps two of them from rotating the
// same file twice.
void RotatingFile::Rotate() {
  if (::flock(fd_, LOCK_EX) != 0) return;
  struct stat byPath {}, byFd {};
  const bool same = ::stat(path_.c_str(), &byPath) == 0 && ::fstat(fd_, &byFd) == 0 &&
                    byPath.st_ino == byFd.st_ino && byPath.st_dev == byFd.st_dev;
  if (same) {
    auto names = RotatedNames(path_, opts_.keep);
    ::unlink(names.back().c_str());
    for (size_t i = names.size() - 1; i > 0; --i) ::rename(names[i - 1].c_str(), names[i].c_str());
  }
  ::flock(fd_, LOCK_UN);
  Reopen();
}

void RotatingFile::Write(std::string_view line) {
  if (fd_ < 0 && !Reopen()) return;
  struct stat byPath {}, byFd {};
  // Another process rotated (or someone removed) the file: follow the name.
  if (::stat(path_.c_str(), &byPath) != 0 || ::fstat(fd_, &byFd) != 0 || byPath.st_ino != byFd.st_ino ||
      byPath.st_dev != byFd.st_dev) {
    if (!Reopen() || ::fstat(fd_, &byFd) != 0) return;
  }
  const auto size = static_cast<std::uintmax_t>(byFd.st_size);
  if (size > 0 && size + line.size() > opts_.maxBytes) {
    Rotate();
    if (fd_ < 0) return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace common::log
