// The one HTTP client of the agent. Every fetch it makes (issuer
// certificates, OCSP, CRLs, timestamps, the health probe) goes through a
// Client, and every Client call is bounded: the caller states how long the
// connection and the whole exchange may take and how large the answer may
// be; nothing is unlimited by default.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace net {

// localhost, 127.0.0.0/8 and ::1 (also written as an IPv4-mapped address),
// with or without the brackets of a URL.
bool IsLoopbackHost(std::string_view host);

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  // http:// or https:// only; any other scheme is refused before a
  // connection is made, and redirects can lead to no other scheme either.
  std::string url;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // Sent with Post (and sent again when a 307 or 308 redirect is followed).
  std::string body;
  // HTTP basic authentication when both are non-empty. Credentials are not
  // sent on to another host a redirect leads to.
  std::string username;
  std::string password;
  // Connect directly even when the environment names a proxy. Loopback
  // addresses are always reached directly.
  bool noProxy = false;
};

// What to do with a body longer than Limits::maxBodyBytes.
enum class OverCap {
  // The exchange fails (kind ResourceExhausted).
  Refuse,
  // The first maxBodyBytes bytes are the body; the rest is not read. For
  // callers that only ever look at a bounded prefix.
  Truncate,
};

// Every field without a default must be set: a zero time or size is refused,
// never read as "no limit".
struct Limits {
  // Name lookup, TCP and TLS set-up, for each connection made.
  std::chrono::milliseconds connect;
  // The whole exchange: connecting, sending, redirects and reading the body.
  std::chrono::milliseconds total;
  std::size_t maxBodyBytes;
  // How many redirects are followed; 0 hands a 3xx answer back as it is.
  int maxRedirects = 0;
  OverCap overCap = OverCap::Refuse;
};

// An answer: whatever the status, a server answered. Transport failures,
// time-outs and oversized bodies are errors instead.
struct Response {
  long status = 0;
  std::string body;  // empty when the body was streamed
  // Only with OverCap::Truncate: the server sent more than the body holds.
  bool truncated = false;
};

// Receives the body as it arrives; an error stops the transfer and becomes
// the result.
using BodySink = std::function<common::Status(std::string_view chunk)>;

// The HTTP status of the answer a failed exchange got before it failed (a
// body cut short, a body over the cap), 0 when there was none.
long StatusOf(const common::Error& err);

// Refuses what Fetch would refuse before connecting: an address that does
// not parse ("invalid URL") or names another scheme than http or https
// ("unsupported protocol scheme \"ftp\"").
common::Status CheckURL(const std::string& url);

// The HTTP library and what it is built with ("libcurl/7.88.1 OpenSSL/3.0.x
// ..."), for diagnostics.
std::string LibraryVersion();

// One libcurl handle and its error buffer. Sequential use only (one thread at
// a time); connections are kept for the next exchange with the same client.
class Client {
 public:
  // Fails only when libcurl cannot make a handle.
  static common::Result<Client> Create();

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The answer with its body in memory.
  common::Result<Response> Fetch(const Request& request, const Limits& limits);
  // The answer with its body handed to sink piece by piece; the cap counts
  // every byte given to it.
  common::Result<Response> Stream(const Request& request, const Limits& limits, const BodySink& sink);

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace net
