// The approval gate: a remote signature goes ahead only with the phone's
// ECDSA P-256 signature over the request id, the exact digest the token
// will sign and the approval time, recent enough and used once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/error.h"
#include "relay/payloads.h"

namespace relay {

// The oldest approval still accepted, and how far ahead of our clock one
// may be.
inline constexpr std::chrono::seconds kApprovalMaxAge = std::chrono::hours(72);
inline constexpr std::chrono::seconds kApprovalMaxAhead{30};

class ApprovalGate {
 public:
  explicit ApprovalGate(std::chrono::seconds maxAge = kApprovalMaxAge) : maxAge_(maxAge) {}
  ApprovalGate(const ApprovalGate&) = delete;
  ApprovalGate& operator=(const ApprovalGate&) = delete;

  // The phone's key: standard base64 of an uncompressed P-256 point
  // (0x04, X, Y). A refused key leaves the previous one in place.
  [[nodiscard]] common::Status SetApprover(std::string_view pubB64);
  bool hasApprover() const;

  // Checks, as one step with marking the id used: an approver exists, the
  // approval names this request, the id was not used before, the approval is
  // at most maxAge old and at most 30 s ahead of now, and its signature
  // verifies over approvalMessage. The first failure is returned.
  [[nodiscard]] common::Status Verify(std::string_view reqID, std::string_view digest,
                                      std::chrono::system_clock::time_point now, const ApprovalResponse& a);
  // Forgets that the id was used (its signature failed), so that the same
  // approval can be presented again.
  void Unmark(const std::string& reqID);

 private:
  mutable std::mutex mu_;  // guards seen_ and approver_
  std::map<std::string, int64_t, std::less<>> seen_;  // request id -> ts_approv accepted for it
  const std::chrono::seconds maxAge_;
  common::PublicKey approver_;
};

// A gate with no approver and nothing seen; maxAge is for tests.
std::shared_ptr<ApprovalGate> NewApprovalGate(std::chrono::seconds maxAge = kApprovalMaxAge);

// The bytes the phone signs: the request id, the raw digest, then ts_approv
// in decimal digits.
std::string approvalMessage(std::string_view reqID, std::string_view digest, int64_t tsApprov);

// True when sigB64 decodes to 64 bytes (r then s, big-endian) that verify as
// ECDSA over SHA-256 of message under pub.
bool verifyP256Raw(EVP_PKEY* pub, std::string_view message, std::string_view sigB64);

}  // namespace relay
