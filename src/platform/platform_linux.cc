/*
 * Linux versions of the platform queries. UserConfigDir, UserDataDir and UserStateDir all go
 * through XdgDir, which takes an absolute XDG variable or falls back to a path under HomeDir.
 * LogDir and AppDir build on those results, and only AppDir creates anything. The rest are
 * independent lookups: the OS description, the executable path, the terminal checks and the host
 * name. SharedLibrary owns a dlopen handle and closes it in its destructor.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {
namespace fs = std::filesystem;
using common::Errorf;
using common::Fail;

namespace {
common::Result<fs::path> HomeDir() {
  // HOME wins even when it differs from the password database; only an unset or empty HOME falls
  // through to getpwuid.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return fs::path(pw->pw_dir);
  return Fail("the home directory is not known");
}

common::Result<fs::path> XdgDir(const char* var, const char* fallback) {
  // Only an absolute value counts, as the XDG rules require. For example, XDG_CONFIG_HOME="cfg" is
  // ignored and "<home>/.config" is used instead.
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return fs::path(v);
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return *home / fallback;
}
}  // namespace

common::Result<fs::path> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
common::Result<fs::path> UserDataDir() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

common::Result<fs::path> UserStateDir() { return XdgDir("XDG_STATE_HOME", ".local/state"); }

common::Result<fs::path> LogDir() {
  auto base = UserStateDir();
  if (!base) return base;
  return *base / "chipkey";
}

common::Result<fs::path> AppDir() {
  auto base = UserConfigDir();
  if (!base) return base;
  fs::path dir = *base / kAppDirName;
  std::error_code ec;
  // A failure here is ignored; the mkdir below reports it. Only the last component gets 0700 (less
  // the umask), and an existing directory keeps its mode.
  fs::create_directories(*base, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  return dir;
}

std::string OSDescription() {
  std::string name = "unknown distribution";
  if (FILE* f = std::fopen("/etc/os-release", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string_view l(line);
      // The loop does not stop at the first match, so the last PRETTY_NAME line wins.
      if (!l.starts_with("PRETTY_NAME=")) continue;
      l.remove_prefix(12);
      while (!l.empty() && (l.back() == '\n' || l.back() == '"')) l.remove_suffix(1);
      if (!l.empty() && l.front() == '"') l.remove_prefix(1);
      name = std::string(l);
    }
    std::fclose(f);
  }
  struct utsname u {};
  // If uname fails, only the distribution name is returned.
  if (::uname(&u) != 0) return name;
  return name + "; " + u.sysname + " " + u.release + " " + u.machine;
}

common::Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("executable path: {}", ec.message()));
  fs::path resolved = fs::canonical(p, ec);
  if (ec) return Fail(Errorf("executable path: {}", ec.message()));
  return resolved;
}

common::Result<std::unique_ptr<SharedLibrary>> SharedLibrary::Open(const std::string& path) {
  // Clears any earlier message, so a message read after failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here rather than at first call. RTLD_LOCAL keeps this
  // library's symbols from resolving later loads.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* msg = dlerror();
    return Fail(std::string(msg != nullptr ? msg : "dlopen failed"));
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(h, path));
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer and the byte held back keep the result terminated even when gethostname
  // truncates without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace platform
