// The relay configuration, its defaults from the environment and the build,
// and the limits every phase of a connection runs under.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace signing {
class ContentStore;
}  // namespace signing

namespace relay {

class Signer;
class ApprovalGate;
class AnafClient;

using std::chrono::milliseconds;

// The biggest incoming message: a PDF at the local API's 64 MiB cap grows by
// a third in base64, plus the frame around it. Larger messages end the
// tunnel as a read error (Beast would otherwise cap them at 16 MiB).
inline constexpr size_t kMaxMessageBytes = 96u << 20;

// Every duration a connection waits for. The defaults are the protocol's;
// tests set them small.
struct Limits {
  milliseconds handshake{15'000};    // dial (TCP, TLS, upgrade), and hello to ready
  milliseconds answer{15'000};       // the broker's answer to an enroll frame
  milliseconds idle{70'000};         // silence after ready that ends the tunnel
  milliseconds write{15'000};        // one frame written after ready
  milliseconds firstDelay{1'000};    // first reconnection delay
  milliseconds doubleBelow{30'000};  // the delay doubles while below this (1, 2, ... 32 s)
  size_t maxMessage = kMaxMessageBytes;
  // Bytes that requests admitted and not yet answered may hold (each counts
  // its message and kRequestOverhead); a request beyond it is refused at
  // once. Room for one largest message and eight 20 MB documents.
  uint64_t workBudget = uint64_t{256} << 20;
};

// What a request counts against Limits::workBudget besides its message, so
// that many small requests are bounded too.
inline constexpr uint64_t kRequestOverhead = 64u << 10;

// A WebSocket client dialer: where to check the broker's key, how long the
// handshake may take and how big a message may be.
struct Dialer {
  milliseconds handshake{15'000};
  std::string pinSPKISHA256;  // standard base64 of SHA-256 over a DER SubjectPublicKeyInfo
  size_t maxMessage = kMaxMessageBytes;
};

// Passed by value to Enroll and Run; copies share the back ends. Without a
// signer, prepare and sign requests get the "not active" answer; without an
// ANAF client, so do ANAF requests.
struct Config {
  std::string BrokerURL;
  std::string PinSPKISHA256;
  std::string AgentName;
  std::shared_ptr<relay::Signer> Signer;  // none disables remote signing
  std::shared_ptr<ApprovalGate> Gate;     // verifier of phone approvals
  milliseconds ApprovalWait{0};           // zero means 90 s
  std::shared_ptr<signing::ContentStore> Content;  // documents and results; optional
  std::shared_ptr<AnafClient> Anaf;       // none disables ANAF queries
  std::string CertSHA256;
  std::function<void(bool up)> OnStatus;
  Limits limits;

  Dialer dialer() const { return Dialer{limits.handshake, PinSPKISHA256, limits.maxMessage}; }
};

// RELAY_AGENT_NAME (else the host name, else "Tindral agent"),
// RELAY_BROKER_URL (else the built-in broker), RELAY_PIN_SPKI, and
// CHIPKEY_RELAY_IDLE for the silence limit (a duration such as "3s").
Config DefaultConfig();

// Durations written as "3s", "500ms", "1m30s", "1.5h" (units ns, us, ms, s,
// m, h); nullopt when malformed or negative.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace relay
