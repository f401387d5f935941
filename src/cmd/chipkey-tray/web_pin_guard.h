// Wrong PINs from pages are counted as a token counts them. While the tray
// holds a session, a page's PIN is compared with the stored PIN on this
// computer, which costs no try on the token; without a limit any page of an
// allowed origin could try every PIN. After kMaxWebMismatches wrong ones in
// a row, pages may no longer log in, with the right PIN neither, until the
// user acts at the tray: types the PIN in its own dialog, or locks. The count
// is kept beside the stored PIN, so a restart of the agent does not reset it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/live_client.h"
#include "cmd/chipkey-tray/deps.h"
#include "common/error.h"

namespace tray {

inline constexpr int kMaxWebMismatches = 3;

// Whether pages are refused, by the stored state; a state that cannot be
// read counts as refused.
bool WebLoginsBlocked(const common::Result<relay::PINState>& state);

class WebPINGuard : public std::enable_shared_from_this<WebPINGuard> {
 public:
  // onBlocked runs, outside any lock, when a wrong PIN reaches the limit.
  WebPINGuard(Stores stores, std::function<void()> onBlocked);
  WebPINGuard(const WebPINGuard&) = delete;
  WebPINGuard& operator=(const WebPINGuard&) = delete;

  // The live client's verifier (it keeps this guard alive; the guard must be
  // owned by a shared_ptr): refuses at once while pages are refused
  // (web::ErrWebLoginsBlocked), else asks compare. Each of compare's wrong-PIN
  // answers (pkcs11::ErrPINIncorrect) is counted before it is returned, and
  // an accepted PIN ends the run of wrong ones. Pages' checks run one at a
  // time, so guesses sent in parallel are counted like guesses in a row.
  agent::VerifyPINFunc Guard(agent::VerifyPINFunc compare);
  // For a page's PIN that goes to the supervisor instead (no session open):
  // the refusal while pages are refused, else success.
  common::Status Admit();

 private:
  common::Status verify(const std::string& pin, const agent::VerifyPINFunc& compare);

  const Stores stores_;
  const std::function<void()> onBlocked_;
  std::mutex mu_;  // held from reading the count to storing what the check made of it
};

}  // namespace tray
