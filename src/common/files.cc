/*
 * Reads and writes whole files with POSIX calls, retrying a read or write that a signal
 * interrupted and reporting each failure as an Error naming the path and the strerror text.
 * WriteFileAtomic writes a sibling ".tmp" file, syncs it and renames it over the target.
 * ScopeGuards close the descriptor and remove the temporary on every early return, so a failed
 * write leaves the target as it was.
 */
#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sync.h"

namespace common {

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path.string(), std::strerror(errno)));
  ScopeGuard closer([fd] { ::close(fd); });
  std::string out;
  char buf[65536];
  // Reads until read returns 0; the result grows one chunk of up to 64 KiB at a time, and an empty
  // file gives an empty string.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", path.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errorf("create {}: {}", tmp.string(), std::strerror(errno)));
  // Declared before the inner block, so on an early return the descriptor is closed first and the
  // temporary is then unlinked.
  ScopeGuard cleanup([&] { ::unlink(tmp.c_str()); });
  {
    ScopeGuard closer([fd] { ::close(fd); });
    // The mode given to open is masked by the umask; set it exactly.
    if (::fchmod(fd, mode) != 0) return Fail(Errorf("chmod {}: {}", tmp.string(), std::strerror(errno)));
    size_t off = 0;
    // write may take fewer bytes than asked, so the loop resumes at off until all of data is
    // written.
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("write {}: {}", tmp.string(), std::strerror(errno)));
      }
      off += static_cast<size_t>(n);
    }
    // Syncing before the rename means the name never points at a file whose bytes are not yet on
    // disk.
    if (::fsync(fd) != 0) return Fail(Errorf("sync {}: {}", tmp.string(), std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Errorf("rename {}: {}", path.string(), std::strerror(errno)));
  }
  // After the rename the temporary name no longer exists, so the unlink is dropped.
  cleanup.Dismiss();
  return Ok();
}

}  // namespace common
