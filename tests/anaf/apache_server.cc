/*
 * Writes a self-contained Apache httpd configuration, certificates and CGI scripts into a private
 * temporary directory, then forks apache2 in the foreground as the leader of its own process group
 * on a free loopback port. The constructor waits until the pid file exists and the port accepts a
 * connection, retrying with a fresh port up to three times, and throws with the error log if no
 * attempt starts. The destructor sends SIGTERM, waits up to ten seconds, then kills the whole
 * group. LogLines polls the "|"-separated access log whose field order the configuration's
 * LogFormat fixes, and Fields splits one of its lines.
 */
#include "apache_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace anaftest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Scripts are made readable and executable by everyone because the CGI children may run as nobody
// (see Config).
void WriteScript(const fs::path& p, const std::string& text) {
  testsupport::WriteFile(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

// Every path is rooted in dir and each module is loaded explicitly; e.g. "cgi" gives "LoadModule
// cgi_module /usr/lib/apache2/modules/mod_cgi.so". Braces are doubled for fmt, so "%{{Host}}i"
// reaches Apache as "%{Host}i". The raw ScriptAliasMatch precedes the general one so
// /SPVWS2/rest/raw/... reaches the non-parsed-header script.
std::string Config(const fs::path& dir, int port) {
  std::string modules;
  for (const char* m : {"mpm_prefork", "authz_core", "alias", "cgi", "setenvif", "socache_shmcb", "ssl"}) {
    modules += fmt::format("LoadModule {}_module {}/mod_{}.so\n", m, kModules, m);
  }
  // Started by root (as in CI), the children that run the scripts must be
  // someone else; the directory is readable by all for them.
  std::string user = geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "";
  return fmt::format(R"CONF({modules}
ServerRoot "{dir}"
ServerName localhost
Listen 127.0.0.1:{port}
PidFile "{dir}/httpd.pid"
DefaultRuntimeDir "{dir}"
ErrorLog "{dir}/error.log"
LogLevel warn
{user}
StartServers 2
MinSpareServers 1
MaxSpareServers 4
MaxRequestWorkers 8
Timeout 30

LogFormat "%r|%{{Host}}i|%{{Cookie}}i|%{{SSL_CLIENT_S_DN}}x|%{{SSL_CLIENT_M_SERIAL}}x|%{{SSL_PROTOCOL}}x|%{{User-Agent}}i|%{{Accept}}i|%{{Connection}}i" anaf
CustomLog "{dir}/access.log" anaf

SSLSessionCache none
SSLEngine on
SSLProtocol -all +TLSv1.2
SSLCertificateFile "{dir}/server.pem"
SSLCertificateKeyFile "{dir}/server.key"
SSLCACertificateFile "{dir}/clientca.pem"
SSLVerifyDepth 5

# A path whose end of connection leaves out TLS close_notify.
SetEnvIf Request_URI "unclean" ssl-unclean-shutdown

DocumentRoot "{dir}/htdocs"
ScriptAliasMatch "^/SPVWS2/rest/raw(/.*)" "{dir}/cgi/nph-raw.cgi$1"
ScriptAliasMatch "^/SPVWS2/rest(/.*)" "{dir}/cgi/anaf.cgi$1"
<Directory "{dir}/cgi">
  Require all granted
</Directory>
# The client certificate is asked for only once the request names the
# service, by renegotiation, as the service's gateway does.
<Location "/SPVWS2/rest/">
  SSLVerifyClient require
</Location>
)CONF",
                     fmt::arg("modules", modules), fmt::arg("dir", dir.string()), fmt::arg("port", port),
                     fmt::arg("user", user));
}

}  // namespace

ApacheServer::ApacheServer(const ApacheOptions& opts) {
  const fs::path& d = dir_.path();
  // The directory is opened to others so children running as nobody can reach the files and
  // scripts inside it.
  fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(d / "htdocs");
  fs::create_directories(d / "cgi");
  fs::permissions(d / "cgi", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  testsupport::WriteFile(d / "server.pem", opts.serverChainPEM);
  testsupport::WriteFile(d / "server.key", opts.serverKeyPEM);
  testsupport::WriteFile(d / "clientca.pem", opts.clientCAPEM);
  WriteScript(d / "cgi" / "anaf.cgi", opts.cgiScript);
  WriteScript(d / "cgi" / "nph-raw.cgi", opts.nphScript);

  // A port found free may be taken before Apache binds it: try a few.
  for (int attempt = 0; attempt < 3; attempt++) {
    // Each attempt rewrites httpd.conf because the configuration names the port.
    port_ = testsupport::FreePort();
    testsupport::WriteFile(d / "httpd.conf", Config(d, port_));
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Making the child a group leader lets kill(-pid) reach Apache and every child it forks;
      // stdin and stdout go to /dev/null, stderr is left as is, and exit 127 ends a child whose
      // execl failed.
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      execl(kApache, kApache, "-f", (d / "httpd.conf").c_str(), "-DFOREGROUND", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Also set in the parent, so the group exists before any kill(-pid_) even if the child has not
    // run yet.
    setpgid(pid_, pid_);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // The server exited during startup, for instance on a port already taken: no process
      // remains, so the next attempt follows.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      // The pid file is written once the configuration is complete; the
      // port alone may be bound by a server about to give up.
      if (fs::exists(d / "httpd.pid") && Accepts(port_)) return;
      std::this_thread::sleep_for(50ms);
    }
    // Still running after 20 s without being ready: its whole group is killed and reaped before
    // the retry.
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("apache2 did not start: " + ErrorLog());
}

ApacheServer::~ApacheServer() {
  if (pid_ <= 0) return;
  // The group id is kept apart because pid_ becomes -1 once the parent is reaped.
  group_ = pid_;
  // SIGTERM goes to the parent only, letting Apache stop its own children first.
  kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Whatever is left of its process group (a parent that did not stop in
  // time, a script still running) goes too.
  kill(-group_, SIGKILL);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::string ApacheServer::HostPort() const { return fmt::format("localhost:{}", port_); }

// Rereads the whole log each pass, keeping lines whose request line (text before the first "|")
// contains what, until atLeast match or five seconds pass; it may return fewer. A trailing space
// in what, as in "/redirect/1 ", keeps "/redirect/12" from matching.
std::vector<std::string> ApacheServer::LogLines(const std::string& what, size_t atLeast) const {
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + 5s;
  do {
    lines.clear();
    std::ifstream in(dir_.path() / "access.log");
    for (std::string line; std::getline(in, line);) {
      if (line.substr(0, line.find('|')).find(what) != std::string::npos) lines.push_back(line);
    }
    if (lines.size() >= atLeast) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return lines;
}

std::string ApacheServer::ErrorLog() const {
  std::ifstream in(dir_.path() / "error.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops a trailing empty field, so a line ending in "|" yields one field fewer.
std::vector<std::string> Fields(const std::string& logLine) {
  std::vector<std::string> out;
  std::stringstream s(logLine);
  for (std::string f; std::getline(s, f, '|');) out.push_back(f);
  return out;
}

}  // namespace anaftest
