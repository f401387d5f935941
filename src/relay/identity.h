// The agent's own Ed25519 identity, its key file, and the per-user
// protection shared by everything this package keeps secret at rest.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/error.h"
#include "common/secret.h"

namespace relay {

// The one description under which this package protects secrets (the agent
// key seed and the token PIN alike).
inline constexpr std::string_view kProtectDescription = "TindralZarozad agent key";

[[nodiscard]] common::Result<std::string> protect(std::string_view data);
[[nodiscard]] common::Result<common::SecretString> unprotect(std::string_view blob);

// "<config>/TindralZarozad/agent.key"; creates the directory.
[[nodiscard]] common::Result<std::filesystem::path> keyFile();

// The first 16 lowercase hex digits of SHA-256 over the 32 public-key bytes.
std::string agentIDFromPub(std::string_view pub);

// An Ed25519 key pair with its agent id. Read-only after creation, so one
// identity may be shared by several threads; copies share the key.
class Identity {
 public:
  // The key pair derived from a 32-byte seed.
  [[nodiscard]] static common::Result<Identity> FromSeed(std::string_view seed);

  const std::string& priv() const { return priv_; }  // seed followed by the public key, 64 bytes
  const std::string& pub() const { return pub_; }    // 32 bytes
  const std::string& AgentID() const { return agentID_; }

  // Standard base64 of pub (44 characters).
  std::string PubB64() const;
  // Pure Ed25519 over the decoded nonce bytes; standard base64 (88 characters).
  [[nodiscard]] common::Result<std::string> SignNonceB64(std::string_view nonceB64) const;
  // Writes the key file: the seed protected for the user, through a
  // temporary file and a rename.
  [[nodiscard]] common::Status Store() const;

 private:
  std::string priv_, pub_, agentID_;
  std::shared_ptr<EVP_PKEY> key_;
};

// A fresh key pair from the system's random source; nothing is written.
[[nodiscard]] common::Result<Identity> NewIdentity();

// The stored identity; nullopt when the agent is not paired (no key file).
[[nodiscard]] common::Result<std::optional<Identity>> LoadIdentity();

}  // namespace relay
