// The prepared-state store of two-phase signing: a prepared document waits
// here, under a key the signer binds to the document, the certificate and
// the placement, until its signature is approved and made.
//
// Files in the directory, per key (lowercase hexadecimal):
//   <key>.json           the prepared state (the engine's JSON form)
//   <key>.json.tmp       a state being written
//   <key>.json.consumat  a state taken for completion: it exists while the
//                        completion runs, or after the agent was stopped
//                        during one.
// A consumed state is never completed, read back or restored afterwards: it
// may have been signed. Only the age limit removes it.
//
// The store does not lock: its owner serialises preparations and
// completions (one at a time, so one use of the token).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "pdfsign/sign/sign.h"

namespace signing {

struct PreparedLimits {
  // Age past which opening the store removes an entry.
  std::chrono::seconds ttl;
  // After each new state is stored, the oldest states go until both hold
  // (the new one stays).
  size_t maxCount;
  uint64_t maxBytes;
};

class PreparedStore {
 public:
  // Creates dir and its missing parents (mode 0700), then removes entries
  // older than limits.ttl. The error is the directory's.
  [[nodiscard]] static common::Result<std::unique_ptr<PreparedStore>> Open(std::filesystem::path dir,
                                                                           PreparedLimits limits);
  PreparedStore(const PreparedStore&) = delete;
  PreparedStore& operator=(const PreparedStore&) = delete;

  // <dir>/<key>.json
  std::filesystem::path Path(const std::string& key) const;

  // The state waiting under key, if one is there and reads back.
  std::optional<pdfsign::sign::Prepared> Load(const std::string& key) const;
  // Writes the state (mode 0600, whole or not at all), then applies the
  // count and size limits, keeping this one.
  [[nodiscard]] common::Status Store(const std::string& key, const pdfsign::sign::Prepared& state) const;

  // The digest of a state of key left consumed by an interrupted
  // completion, if any.
  std::optional<std::string> ConsumedDigest(const std::string& key) const;
  // Takes the state of key for completion by renaming it to its consumed
  // name; the error is the rename's.
  [[nodiscard]] common::Status Consume(const std::string& key) const;
  // Puts a consumed state back, for a completion that made no signature; a
  // failure is logged and leaves it consumed.
  void Restore(const std::string& key) const;
  // Removes a consumed state once its completion is done.
  void Forget(const std::string& key) const;

 private:
  PreparedStore(std::filesystem::path dir, PreparedLimits limits) : dir_(std::move(dir)), limits_(limits) {}
  std::filesystem::path consumedPath(const std::string& key) const;
  void gc() const;
  void enforceBudget(const std::filesystem::path& keep) const;

  const std::filesystem::path dir_;
  const PreparedLimits limits_;
};

}  // namespace signing
