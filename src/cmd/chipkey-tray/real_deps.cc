/*
 * Builds the production Deps by filling each function slot with the relay stores, token discovery,
 * Qt dialogs, broker calls, the platform's URL opener and timing read from the environment.
 * OpenRealSession turns a freshly built signer session into a HeldSession whose callbacks all
 * share that one token session.
 */
#include "cmd/chipkey-tray/real_deps.h"

#include <utility>

#include "agent/anaf_tunnel.h"
#include "agent/dirs.h"
#include "agent/live_client.h"
#include "agent/real_signer_session.h"
#include "agent/session.h"
#include "cmd/chipkey-tray/diagnostics.h"
#include "anaf/client.h"
#include "common/log.h"
#include "platform/platform.h"
#include "relay/config.h"
#include "relay/enroll.h"
#include "relay/identity.h"
#include "relay/real_signer.h"
#include "relay/stores.h"
#include "relay/tunnel.h"

namespace tray {

namespace {

// The session is moved into a shared_ptr that each lambda below and the live session capture, so
// it lives as long as any of them; a build failure is passed on with its error unchanged.
common::Result<HeldSession> OpenRealSession(const std::string& pin, int slotIndex, int certIndex) {
  auto built = agent::BuildRealSignerSession(pin, slotIndex, certIndex);
  if (!built) return common::Fail(built.error());
  std::shared_ptr<agent::TokenSession> session(std::move(built->Session));
  HeldSession open;
  open.Info = built->Info;
  open.Cert = session->Certificate();
  open.Live = agent::NewTokenLiveSession(session);
  // A failed close is only logged, so callers of Close never see an error.
  open.Close = [session] {
    if (auto st = session->Close(); !st) common::log::Printf("[tray] closing the token session: {}", st.error());
  };
  open.Signer = std::move(built->Signer);
  open.OnPINRefused = [session](std::function<void(const common::Error&)> fn) {
    session->OnPINRefused(std::move(fn));
  };
  // Each call builds a new tunnelled ANAF client from the session's current signer, certificate
  // and chain.
  open.NewAnaf = [session]() -> std::shared_ptr<relay::AnafClient> {
    return agent::TunnelAnaf(anaf::Client::NewClient(session->Signer(), session->Certificate(), session->Chain()));
  };
  return open;
}

}  // namespace

Deps RealDeps() {
  Deps d;
  d.stores.LoadIdentity = relay::LoadIdentity;
  d.stores.LoadPIN = relay::LoadPIN;
  d.stores.SavePIN = relay::SavePIN;
  d.stores.ForgetPIN = relay::ForgetPIN;
  d.stores.HasStoredPIN = relay::HasStoredPIN;
  d.stores.LoadPINState = relay::LoadPINState;
  d.stores.UpdatePINState = relay::UpdatePINState;
  d.stores.PortalSigningURL = relay::PortalSigningURL;
  // Reads the default config on each call rather than once here.
  d.stores.BrokerURL = [] { return relay::DefaultConfig().BrokerURL; };
  d.stores.PortalOrigin = relay::PortalOrigin;
  d.stores.StorePortalOrigin = relay::StorePortalOrigin;
  d.token.DiscoverToken = agent::DiscoverToken;
  d.token.OpenSession = OpenRealSession;
  d.dialogs.PromptPIN = gui::PromptPIN;
  d.dialogs.ErrorBox = gui::ErrorBox;
  d.dialogs.ShowAbout = [](std::function<void()> onOpen, const gui::AboutInfo& info) {
    gui::ShowAbout(std::move(onOpen), WithReport(info, true));
  };
  d.dialogs.ConfirmSign = gui::ConfirmSign;
  d.dialogs.ConfirmPairing = gui::ConfirmPairing;
  // Each enrollment takes the default config as it is at the moment of the call.
  d.broker.Enroll = [](const std::string& code) { return relay::Enroll(code, relay::DefaultConfig()); };
  d.broker.DefaultConfig = relay::DefaultConfig;
  d.broker.Run = relay::Run;
  d.broker.NewContentStore = [] { return agent::NewContentStore(); };
  // OpenURL's result is discarded, so a browser that fails to open goes unreported.
  d.OpenBrowser = [](const std::string& url) { (void)platform::OpenURL(url); };
  d.timing = TimingFromEnv();
  return d;
}

}  // namespace tray
