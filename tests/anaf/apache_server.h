// An Apache httpd with mod_ssl on a free loopback port, started from a
// self-contained configuration in a directory of its own and stopped on
// destruction: TLS 1.2 only, the service path behind a client certificate
// that the server asks for by renegotiating, and CGI scripts that play the
// service and its gateway.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testpki/testpki.h"

namespace anaftest {

struct ApacheOptions {
  std::string serverChainPEM;  // server certificate followed by its issuers
  std::string serverKeyPEM;
  std::string clientCAPEM;     // roots the client certificate must chain to
  std::string cgiScript;       // serves /SPVWS2/rest/... (PATH_INFO is the rest)
  std::string nphScript;       // serves /SPVWS2/rest/raw/... with its own raw HTTP
};

class ApacheServer {
 public:
  explicit ApacheServer(const ApacheOptions& opts);
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  int Port() const { return port_; }
  // "localhost:PORT", the value for CHIPKEY_ANAF_HOST.
  std::string HostPort() const;
  // The access log's lines for request lines containing what, waiting a
  // little for lines still being written (the log entry follows the answer).
  std::vector<std::string> LogLines(const std::string& what, size_t atLeast = 1) const;
  std::string ErrorLog() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

// The access log's fields, separated by "|": request line, Host, Cookie,
// client certificate subject, its serial (hexadecimal), TLS protocol,
// User-Agent, Accept, Connection.
std::vector<std::string> Fields(const std::string& logLine);

}  // namespace anaftest
