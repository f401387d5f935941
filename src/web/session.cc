/*
 * Session holds the rights of one bearer token. SessionStore keeps sessions in a map under a
 * shared mutex, with a cleaner thread started by the constructor that wakes every cleanEvery until
 * the destructor sets stopping_ and joins it. Get reads under the shared lock without refreshing,
 * while Update refreshes LastAccessed and edits under the exclusive lock.
 */
#include "web/session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "common/text.h"

namespace web {

bool Session::ConsumeSignature() {
  // Remaining of -1 means no limit, so nothing is counted.
  if (Remaining < 0) return true;
  if (Remaining == 0) return false;
  --Remaining;
  return true;
}

Spent Session::ConsumeSignatureFor(std::optional<std::string_view> document) {
  if (!IsGrant()) return Spent::Yes;
  if (Remaining == 0) return Spent::UsedUp;
  if (!document) {
    --Remaining;
    return Spent::Yes;
  }
  // Only the first matching entry is erased, so a name listed twice signs twice. For example, with
  // Documents {"a.pdf","a.pdf"} and Remaining 2, two uploads of a.pdf succeed and a third returns
  // UsedUp.
  auto it = std::find(Documents.begin(), Documents.end(), *document);
  if (it == Documents.end()) return Spent::NotConfirmed;
  Documents.erase(it);
  --Remaining;
  return Spent::Yes;
}

SessionStore::SessionStore(std::chrono::nanoseconds timeout, Clock clock, std::chrono::nanoseconds cleanEvery,
                           std::chrono::nanoseconds grantLife)
    : timeout_(timeout), grantLife_(grantLife), clock_(std::move(clock)) {
  // The thread captures this, so the destructor must stop and join it before the members are
  // destroyed.
  cleaner_ = std::thread([this, cleanEvery] { CleanerLoop(cleanEvery); });
}

SessionStore::~SessionStore() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

std::chrono::system_clock::time_point SessionStore::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Idle for longer than the timeout; a grant also ends at a fixed time after
// its creation, so using it (or choosing a certificate with it) cannot keep
// it alive.
bool SessionStore::Expired(const Session& s, std::chrono::system_clock::time_point now) const {
  if (now - s.LastAccessed > timeout_) return true;
  return s.IsGrant() && now - s.CreatedAt > grantLife_;
}

void SessionStore::CleanerLoop(std::chrono::nanoseconds every) {
  std::unique_lock lock(stopMu_);
  // The predicate ends the loop as soon as stopping_ is set. The lock is released around
  // RemoveExpired, so the destructor can set the flag while a cleaning runs.
  while (!stopCv_.wait_for(lock, every, [&] { return stopping_; })) {
    lock.unlock();
    RemoveExpired();
    lock.lock();
  }
}

common::Result<std::string> SessionStore::Create() {
  auto id = generateSessionID();
  if (!id) return std::unexpected(id.error());
  const auto now = Now();
  Session s;
  s.ID = *id;
  s.Authenticated = true;
  s.Remaining = -1;
  s.CreatedAt = now;
  s.LastAccessed = now;
  std::unique_lock lock(mu_);
  sessions_[*id] = std::move(s);
  return *id;
}

std::optional<Session> SessionStore::Get(const std::string& id) const {
  const auto now = Now();
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // An expired session is hidden here but stays in the map until RemoveExpired erases it.
  if (Expired(it->second, now)) return std::nullopt;
  return it->second;
}

common::Status SessionStore::Update(const std::string& id, const std::function<void(Session&)>& fn) {
  const auto now = Now();
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    it->second.LastAccessed = now;
    if (fn) fn(it->second);
  }
  return common::Ok();
}

void SessionStore::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  sessions_.erase(id);
}

void SessionStore::RemoveExpired() {
  const auto now = Now();
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return Expired(kv.second, now); });
}

size_t SessionStore::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

common::Result<std::string> generateSessionID() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return common::Fail("session id: random source failed");
  }
  std::string b64 = common::Base64Encode(std::span<const uint8_t>(raw.data(), raw.size()));
  // 32 bytes give 44 base64 characters ending in one '='. Only '+' and '/' are swapped, so the
  // padding stays.
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b64;
}

std::string bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // A value no longer than "bearer " carries no token.
  if (authorization.size() <= kScheme.size()) return "";
  if (common::ToLowerAscii(authorization.substr(0, kScheme.size())) != kScheme) return "";
  return std::string(common::TrimSpace(authorization.substr(kScheme.size())));
}

}  // namespace web
