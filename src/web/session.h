// API sessions: the bearer tokens handed to the browser after a PIN login or
// an on-screen confirmation, and the table that remembers what each may do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "pkcs11/types.h"

namespace web {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// How long a grant of an on-screen confirmation lasts, counted from the
// confirmation however often it is used.
inline constexpr std::chrono::hours kGrantLife{1};

// What spending a signature on an upload came to.
enum class Spent {
  Yes,           // spent, or the session has no limit
  UsedUp,        // the grant's count is used up
  NotConfirmed,  // not a name still open in the grant; nothing was spent
};

struct Session {
  std::string ID;
  bool Authenticated = false;
  std::optional<pkcs11::CertificateInfo> SelectedCert;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point LastAccessed;
  // PDF signatures still allowed: -1 = no limit (PIN login), n >= 0 = what is
  // left of an on-screen confirmation's grant.
  int64_t Remaining = -1;
  // The document names the user confirmed and that are not signed yet, one
  // entry per name the dialog listed (a grant only).
  std::vector<std::string> Documents;
  // Granted by an on-screen confirmation, which showed the user document
  // names only: such a session signs PDFs and nothing else.
  bool DocumentsOnly = false;
  // The token client's session generation when this session was made; the
  // session ends with the token session it was made over.
  uint64_t TokenGeneration = 0;

  // Made by an on-screen confirmation: limited in count, names and life.
  bool IsGrant() const { return Remaining >= 0; }

  // Spends one signature of a grant; false once the grant is used up.
  bool ConsumeSignature();
  // Spends one signature on an upload. A PIN login's session signs any
  // document. A grant signs, while its count lasts, only documents named as
  // the user confirmed them, each name as many times as it was listed; an
  // upload under any other name spends nothing. Names are compared byte for
  // byte: one that differs by a hidden character or by its Unicode form is
  // another name. Without a document (the request carries no file) only the
  // count is spent.
  Spent ConsumeSignatureFor(std::optional<std::string_view> document);
};

class SessionStore {
 public:
  // The cleaner wakes every cleanEvery and drops sessions idle for longer
  // than timeout and grants older than grantLife. The clock is injectable
  // so expiry can be tested without waiting an hour.
  explicit SessionStore(std::chrono::nanoseconds timeout, Clock clock = {},
                        std::chrono::nanoseconds cleanEvery = std::chrono::minutes(5),
                        std::chrono::nanoseconds grantLife = kGrantLife);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // A new authenticated session without limit; an error only when the
  // random source fails.
  common::Result<std::string> Create();
  // The session while it has been idle no longer than the timeout and, for
  // a grant, while it is no older than the grant's life. Neither refreshes
  // nor removes it.
  std::optional<Session> Get(const std::string& id) const;
  // Refreshes LastAccessed and applies fn, under the write lock. An unknown
  // ID is not an error.
  common::Status Update(const std::string& id, const std::function<void(Session&)>& fn);
  void Delete(const std::string& id);

  // What the cleaner does on each wake-up.
  void RemoveExpired();
  size_t Size() const;
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::system_clock::time_point Now() const;
  bool Expired(const Session& s, std::chrono::system_clock::time_point now) const;
  void CleanerLoop(std::chrono::nanoseconds every);

  const std::chrono::nanoseconds timeout_;
  const std::chrono::nanoseconds grantLife_;
  const Clock clock_;

  mutable std::shared_mutex mu_;  // guards sessions_
  std::map<std::string, Session> sessions_;

  std::mutex stopMu_;  // guards stopping_
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread cleaner_;
};

// 32 random bytes in URL-safe base64 with padding (44 characters).
common::Result<std::string> generateSessionID();

// The token of an "Authorization: Bearer <token>" header value (scheme in
// any case, blanks trimmed), or "".
std::string bearerToken(std::string_view authorization);

}  // namespace web
