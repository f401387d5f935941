// Everything the tray agent's logic reaches outside itself, as plain
// functions: the per-user stores, the token, the dialogs, the browser and
// the clock. RealDeps (real_deps.h) fills them with the real ones; the tests
// give fakes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/live_client.h"
#include "agent/session.h"
#include "cmd/chipkey-tray/timing.h"
#include "common/crypto.h"
#include "common/error.h"
#include "common/sync.h"
#include "gui/dialogs.h"
#include "pkcs11/types.h"
#include "relay/config.h"
#include "relay/identity.h"
#include "relay/stores.h"

namespace signing {
class ContentStore;
}  // namespace signing

namespace relay {
class AnafClient;
class RealSigner;
}  // namespace relay

namespace tray {

// The per-user stores (the stored PIN, the agent's identity, the portal).
struct Stores {
  // The agent's identity; nullopt when the agent is not paired.
  std::function<common::Result<std::optional<relay::Identity>>()> LoadIdentity;
  // The stored PIN; nullopt when none is stored.
  std::function<common::Result<std::optional<common::SecretString>>()> LoadPIN;
  std::function<common::Status(std::string_view pin)> SavePIN;
  std::function<common::Status()> ForgetPIN;
  std::function<bool()> HasStoredPIN;
  // What is remembered about the stored PIN's use: the wrong PINs sent by
  // pages in a row, and the mark of an unclear login (relay::PINState).
  std::function<common::Result<relay::PINState>()> LoadPINState;
  // Applies change to that state and stores it, as one step.
  std::function<common::Status(const std::function<void(relay::PINState&)>& change)> UpdatePINState;
  // The portal's signing page.
  std::function<std::string()> PortalSigningURL;
  // The relay broker's URL as configured.
  std::function<std::string()> BrokerURL;
  // The origin of the portal the agent was paired from ("" when unknown).
  std::function<std::string()> PortalOrigin;
  std::function<common::Status(std::string_view origin)> StorePortalOrigin;
};

// A token session opened with the stored PIN, as the supervisor holds it.
struct HeldSession {
  agent::TokenInfo Info;
  common::Certificate Cert;  // the signing certificate; may be empty
  // What the live client lends to the local API.
  std::shared_ptr<agent::LiveSession> Live;
  // Logs out and releases the modules. Called once, after the live client
  // has let go of Live.
  std::function<void()> Close;
  // The relay's two-phase signer over the session, for the tunnel.
  std::shared_ptr<relay::RealSigner> Signer;
  // A new ANAF client over the session's signer, certificate and chain, for
  // the tunnel; may be empty (no ANAF queries).
  std::function<std::shared_ptr<relay::AnafClient>()> NewAnaf;
  // Gives the session the function it tells when reopening it (after the
  // token was pulled out and put back) finds the stored PIN refused or the
  // token's PIN locked; the error wraps the sentinels OpenSession's do. The
  // function runs on a signing thread and must not wait. May be empty.
  std::function<void(std::function<void(const common::Error& err)> fn)> OnPINRefused;
};

struct Token {
  // The token that waits for its PIN, without logging in; nullopt: none.
  std::function<std::optional<pkcs11::SlotInfo>()> DiscoverToken;
  // Logs in with pin (slot and certificate index, -1: automatic). Failures
  // wrap the sentinels of agent/errors.h.
  std::function<common::Result<HeldSession>(const std::string& pin, int slotIndex, int certIndex)> OpenSession;
};

// The tray's windows (gui/dialogs.h).
struct Dialogs {
  std::function<gui::PINAnswer(std::string_view hint, bool warn)> PromptPIN;
  std::function<void(std::string_view text)> ErrorBox;
  std::function<void(std::function<void()> onOpen, const gui::AboutInfo& info)> ShowAbout;
  std::function<bool(const gui::ConfirmRequest& request)> ConfirmSign;
  // True when the user accepts pairing with origin; replacing warns that an
  // earlier pairing with another portal ends.
  std::function<bool(std::string_view origin, bool replacing)> ConfirmPairing;
};

// The relay broker.
struct Broker {
  // Pairs the agent with the code under the default relay configuration and
  // stores the new identity.
  std::function<common::Result<relay::Identity>(const std::string& code)> Enroll;
  // The relay configuration from the environment and the build.
  std::function<relay::Config()> DefaultConfig;
  // Keeps the tunnel up until stop is closed (no error) or the broker asks
  // for a restart (relay::ErrRestartRequested); returns only after every
  // request handler it started has ended.
  std::function<common::Status(const relay::Identity& id, const common::OneShot& stop, relay::Config cfg)> Run;
  // The store of documents and results the tunnel answers repeats from.
  std::function<common::Result<std::shared_ptr<signing::ContentStore>>()> NewContentStore;
};

struct Deps {
  Stores stores;
  Token token;
  Dialogs dialogs;
  Broker broker;
  // Opens a URL in the user's browser without waiting for it.
  std::function<void(const std::string& url)> OpenBrowser;
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  Timing timing;
};

}  // namespace tray
