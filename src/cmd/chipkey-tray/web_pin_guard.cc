/*
 * Limits wrong PINs from pages. Every check reads the stored count of page mismatches and refuses
 * while it is at the limit or unreadable. Otherwise it compares the PIN and stores the updated
 * count, all under one mutex. Guard wraps a comparison into the verifier handed out, while Admit
 * only applies the refusal test.
 */
#include "cmd/chipkey-tray/web_pin_guard.h"

#include <utility>

#include "common/log.h"
#include "pkcs11/errors.h"
#include "web/handler.h"

namespace tray {

bool WebLoginsBlocked(const common::Result<relay::PINState>& state) {
  // An error result counts as blocked. With the limit of 3, counts 0 to 2 pass and 3 or more
  // refuse.
  return !state || state->WebMismatches >= kMaxWebMismatches;
}

WebPINGuard::WebPINGuard(Stores stores, std::function<void()> onBlocked)
    : stores_(std::move(stores)), onBlocked_(std::move(onBlocked)) {}

agent::VerifyPINFunc WebPINGuard::Guard(agent::VerifyPINFunc compare) {
  // Holding a shared_ptr keeps the guard alive as long as the returned function; shared_from_this
  // requires the guard to be owned by a shared_ptr already.
  return [self = shared_from_this(), compare = std::move(compare)](const std::string& pin) {
    return self->verify(pin, compare);
  };
}

common::Status WebPINGuard::Admit() {
  std::lock_guard lock(mu_);
  auto state = stores_.LoadPINState();
  if (!state) common::log::Printf("[tray] the PIN's state cannot be read: {}", state.error());
  if (WebLoginsBlocked(state)) return common::Fail(web::ErrWebLoginsBlocked);
  return common::Ok();
}

common::Status WebPINGuard::verify(const std::string& pin, const agent::VerifyPINFunc& compare) {
  int reached = 0;
  common::Status answer;
  {
    std::lock_guard lock(mu_);
    auto state = stores_.LoadPINState();
    if (!state) common::log::Printf("[tray] the PIN's state cannot be read: {}", state.error());
    if (WebLoginsBlocked(state)) return common::Fail(web::ErrWebLoginsBlocked);
    if (compare) {
      answer = compare(pin);
    } else {
      // With no comparison function, the PIN is refused with agent::LocalPINMismatch(), which is
      // counted below only if it matches pkcs11::ErrPINIncorrect.
      answer = common::Fail(agent::LocalPINMismatch());
    }
    common::Status kept;
    // state is readable here, because an unreadable one returned above. Success resets a nonzero
    // count, and failures other than ErrPINIncorrect leave the count as it was.
    if (answer && state->WebMismatches > 0) {
      kept = stores_.UpdatePINState([](relay::PINState& st) { st.WebMismatches = 0; });
    } else if (!answer && common::Is(answer.error(), pkcs11::ErrPINIncorrect)) {
      kept = stores_.UpdatePINState([&](relay::PINState& st) { reached = ++st.WebMismatches; });
    }
    if (!kept) common::log::Printf("[tray] the count of wrong PINs from pages cannot be stored: {}", kept.error());
  }
  // Equality makes onBlocked_ run once per run of mistakes: at the limit, later calls are refused
  // before counting, so reached never exceeds it.
  if (reached == kMaxWebMismatches) {
    common::log::Printf(
        "[tray] {} wrong PINs in a row from pages: their logins are refused until the PIN is typed at the tray or "
        "the agent is locked",
        reached);
    if (onBlocked_) onBlocked_();
  }
  return answer;
}

}  // namespace tray
