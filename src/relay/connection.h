// One WebSocket connection to the relay broker (wss://, or ws:// on a
// loopback host), owning its stream, its timers and the thread that drives
// them. Callers see blocking calls; underneath every operation runs on the
// connection's own single-threaded I/O context, which serialises them
// without a lock on the stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "relay/config.h"

namespace relay {

// The parts of a broker URL a connection needs.
struct BrokerURL {
  bool tls = true;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // "443" or "80" when not written
  std::string target;  // path and query, "/" when empty
};

// Parses a ws:// or wss:// URL; ws:// is refused unless the host is a
// loopback one.
[[nodiscard]] common::Result<BrokerURL> parseBrokerURL(std::string_view url);
bool isLoopbackHost(std::string_view host);

inline constexpr std::string_view kSPKIMismatch = "SPKI-ul serverului nu se potrivește cu pinul configurat";

class Connection {
 public:
  // Frames waiting to be written; a writer beyond them waits for room until
  // the connection closes (a stop closes it), so an answer is never dropped
  // for want of room.
  static constexpr size_t kSendQueueLimit = 64;

  // Resolves, connects, checks the broker's TLS certificate (system roots,
  // host name, then the SPKI pin against the verified chain) and upgrades,
  // all within dialer.handshake.
  [[nodiscard]] static common::Result<std::unique_ptr<Connection>> Dial(const Dialer& dialer, const std::string& url);

  virtual ~Connection() = default;

  // Writes one text message and waits until it is written. With a limit,
  // a write not done within it from when it starts (not from when it was
  // queued behind others) closes the connection and fails. Thread-safe;
  // writes go out one at a time in call order.
  [[nodiscard]] virtual common::Status Write(std::string text, std::optional<milliseconds> limit) = 0;
  // The next message. One reader at a time.
  [[nodiscard]] virtual common::Result<std::string> Read() = 0;
  // From now on, a read must complete within d or the connection closes.
  virtual void SetReadDeadline(milliseconds d) = 0;
  // Each WebSocket ping from the broker moves the read deadline to now + d
  // (the pong itself is sent by the WebSocket layer).
  virtual void ExtendOnPing(milliseconds d) = 0;
  // Closes the connection; pending and later reads and writes fail.
  // Thread-safe and idempotent.
  virtual void Close() = 0;
};

}  // namespace relay
