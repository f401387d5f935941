/*
 * Finds the user's token among the slots the PKCS#11 modules report and opens a logged-in session
 * on it. OpenTokenSession loads the modules and keeps only the slots with a token. It orders them
 * with orderTokenCandidates: the chosen slot first, then other slots of the same physical token
 * found by samePhysicalToken. Each candidate goes through login, certificate listing (with a
 * fallback to the user's store), certificate choice and selection. The first candidate that passes
 * every step becomes a TokenSession, which owns the client, forwards calls to it and closes it
 * when destroyed. DiscoverToken only lists the slots and releases the modules.
 */
#include "agent/session.h"

#include <openssl/x509v3.h>

#include "agent/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "pkcs11/module_paths.h"
#include "platformcert/user_certificates.h"
#include "relay/stores.h"

namespace agent {

using common::Errorf;
using common::Fail;
using common::W;
using pkcs11::CertificateInfo;
using pkcs11::SlotInfo;

namespace {

constexpr const char* kNoCertificate = "niciun certificat pe token";

std::string Trimmed(const std::string& s) { return std::string(common::TrimSpace(s)); }

bool EqualFold(const std::string& a, const std::string& b) {
  return common::ToLowerAscii(a) == common::ToLowerAscii(b);
}

// X509_get_key_usage returns UINT32_MAX when the certificate has no key usage extension, and that
// case counts as no non-repudiation here.
bool HasNonRepudiation(const common::Certificate& c) {
  uint32_t ku = X509_get_key_usage(c.x509());
  return ku != UINT32_MAX && (ku & KU_NON_REPUDIATION) != 0;
}

// The token's certificates, or, when it lists none, the user's store paired
// with the token's keys (tokens that expose only keys through PKCS#11).
common::Result<std::vector<CertificateInfo>> SessionCertificates(pkcs11::ChipkeyClient& client) {
  // An empty list is not final; the user's store is tried next. A listing error is kept so it can
  // be reported if the store also yields nothing.
  auto listed = client.ListCertificates();
  if (listed && !listed->empty()) return *listed;
  std::optional<common::Error> err;
  if (!listed) err = listed.error();
  if (auto store = platformcert::UserCertificates()) {
    auto paired = client.MatchExternalCertificates(*store);
    // A matching failure reports both the listing error (or the no-certificate text) and the
    // matching error. An empty match falls through to the saved listing error, or else to
    // NotFound.
    if (!paired) {
      return Fail(Errorf("PKCS#11: {}; magazin Windows: {}", err ? err->text() : std::string(kNoCertificate),
                         W(paired.error())));
    }
    if (!paired->empty()) return *paired;
  }
  if (err) return Fail(*err);
  return Fail(common::ErrorKind::NotFound, kNoCertificate);
}

// The certificate the session signs with, or the index error.
common::Result<CertificateInfo> ChooseCertificate(const std::vector<CertificateInfo>& certs, int certIndex) {
  // With -1 the choice is made by key usage. Any other out-of-range index is an InvalidArgument
  // error, for example 3 when there are two certificates.
  if (certIndex >= 0 && static_cast<size_t>(certIndex) < certs.size()) return certs[static_cast<size_t>(certIndex)];
  if (certIndex != -1) {
    return Fail(Errorf(common::ErrorKind::InvalidArgument, "index certificat invalid: {} din {}", certIndex,
                       certs.size()));
  }
  for (const auto& c : certs) {
    if (HasNonRepudiation(c.Cert)) return c;
  }
  // When no certificate has non-repudiation, the first one is used. The list is never empty here,
  // because SessionCertificates fails rather than return an empty list.
  return certs.front();
}

}  // namespace

TokenSession::TokenSession(std::unique_ptr<pkcs11::ChipkeyClient> client, TokenInfo info, pkcs11::SlotInfo slot,
                           pkcs11::CertificateInfo certInfo)
    : Info(std::move(info)), client_(std::move(client)), slot_(std::move(slot)), certInfo_(std::move(certInfo)) {}

// Closing on destruction means a session dropped on any path, including a failed build, still
// closes its client.
TokenSession::~TokenSession() { (void)Close(); }

std::shared_ptr<common::Signer> TokenSession::Signer() const { return client_->GetSigner(); }

common::Certificate TokenSession::Certificate() const { return client_->GetCertificate(); }

std::vector<common::Certificate> TokenSession::Chain() const { return client_->GetCertificateChain(); }

common::Result<std::string> TokenSession::SignData(const std::string& data) const { return client_->SignData(data); }

common::Status TokenSession::Close() { return client_->Close(); }

// A null fn clears the client's handler. Otherwise the client's raw error is turned into an
// errors.h sentinel before fn sees it.
void TokenSession::OnPINRefused(std::function<void(const common::Error& err)> fn) {
  if (!fn) {
    client_->SetPINRefusedHandler(nullptr);
    return;
  }
  client_->SetPINRefusedHandler(
      [fn = std::move(fn)](const common::Error& err) { fn(classifyAuthenticationError(err)); });
}

std::optional<SlotInfo> DiscoverToken() {
  auto client = pkcs11::NewChipkeyClient(pkcs11::DefaultModulePaths());
  if (!client) return std::nullopt;
  auto slots = (*client)->ListChipkeys();
  (void)(*client)->Close();
  if (!slots) return std::nullopt;
  // An exact serial match takes priority over the first slot with a token. Unlike
  // orderTokenCandidates, serials here are neither trimmed nor case-folded.
  const std::string expected = relay::LoadExpectedTokenSerial();
  if (!expected.empty()) {
    for (const auto& s : *slots) {
      if (s.HasToken && s.TokenSerialNumber == expected) return s;
    }
  }
  for (const auto& s : *slots) {
    if (s.HasToken) return s;
  }
  return std::nullopt;
}

common::Result<std::unique_ptr<TokenSession>> OpenTokenSession(const std::string& pin, int slotIndex,
                                                               int certIndex) {
  auto loaded = pkcs11::NewChipkeyClient(pkcs11::DefaultModulePaths());
  if (!loaded) return Fail(Errorf("nu s-a încărcat niciun modul PKCS#11: {}", W(loaded.error())));
  // Every way out below that does not hand the client to a session closes
  // it (the client's destructor logs out and releases the modules).
  std::unique_ptr<pkcs11::ChipkeyClient> client = std::move(*loaded);

  auto listed = client->ListChipkeys();
  if (!listed) {
    // The token layer's ErrSessionOpen is rewrapped with the agent's own ErrSessionOpen so callers
    // can test for it.
    if (common::Is(listed.error(), pkcs11::ErrSessionOpen)) {
      return Fail(Errorf("{}: {}", W(ErrSessionOpen), W(listed.error())));
    }
    return Fail(Errorf("listarea sloturilor a eșuat: {}", W(listed.error())));
  }
  std::vector<SlotInfo> withToken;
  for (const auto& s : *listed) {
    if (s.HasToken) withToken.push_back(s);
  }
  if (withToken.empty()) return Fail(ErrNoToken);

  // slotIndex counts only the slots that have a token, because candidates are ordered from
  // withToken.
  const std::string expected = relay::LoadExpectedTokenSerial();
  auto candidates = orderTokenCandidates(withToken, slotIndex, expected);
  if (!candidates) return Fail(candidates.error());

  // last holds the reason the most recent candidate was passed over. Every continue below sets it,
  // and candidates always holds the primary slot, so last is set whenever the loop ends without
  // returning.
  std::optional<common::Error> last;
  for (const SlotInfo& slot : *candidates) {
    // One client is pointed at each candidate's module and slot in turn.
    client->SetModule(slot.ModuleIndex);
    client->SetSlot(slot.SlotID);
    if (auto st = client->Authenticate(pin); !st) {
      common::Error classified = classifyAuthenticationError(st.error());
      // Only a module that could not open a session passes the attempt on:
      // any answer to the PIN itself ends it, so the PIN is sent once.
      if (common::Is(classified, ErrSessionOpen) || common::Is(classified, ErrTokenBusy)) {
        last = classified;
        continue;
      }
      return Fail(classified);
    }

    // A listing or selection failure logs out and moves on to the next slot of the same token. An
    // invalid certIndex ends the attempt at once, since every slot would fail the same way.
    auto certs = SessionCertificates(*client);
    if (!certs) {
      last = Errorf("listarea certificatelor a eșuat: {}", W(certs.error()));
      (void)client->Logout();
      continue;
    }
    auto chosen = ChooseCertificate(*certs, certIndex);
    if (!chosen) return Fail(chosen.error());
    if (auto st = client->SelectCertificate(*chosen); !st) {
      last = Errorf("selectarea certificatului a eșuat: {}", W(st.error()));
      (void)client->Logout();
      continue;
    }

    // The serial is saved only when the token was picked automatically and no serial was stored
    // yet, so later openings prefer this token. A failure to save is only logged.
    if (slotIndex == -1 && expected.empty() && !slot.TokenSerialNumber.empty()) {
      if (auto st = relay::SaveExpectedTokenSerial(slot.TokenSerialNumber); !st) {
        common::log::Printf("[pkcs11] expected token serial not stored: {}", st.error());
      }
    }
    TokenInfo info{slot.TokenLabel, slot.TokenModel, chosen->Cert.CommonName()};
    return std::make_unique<TokenSession>(std::move(client), std::move(info), slot, std::move(*chosen));
  }
  return Fail(Errorf("certificatul nu a putut fi deschis prin modulele aceluiași token: {}", W(*last)));
}

common::Result<std::vector<SlotInfo>> orderTokenCandidates(const std::vector<SlotInfo>& slots, int slotIndex,
                                                           const std::string& expectedSerial) {
  if (slots.empty()) return Fail(ErrNoToken);
  // primary stays 0 when no serial matches. Matching trims and folds case, so an expected "ab12 "
  // matches a slot serial " AB12".
  size_t primary = 0;
  if (slotIndex == -1) {
    const std::string want = Trimmed(expectedSerial);
    if (!want.empty()) {
      for (size_t i = 0; i < slots.size(); i++) {
        if (EqualFold(Trimmed(slots[i].TokenSerialNumber), want)) {
          primary = i;
          break;
        }
      }
    }
  } else if (slotIndex < 0 || static_cast<size_t>(slotIndex) >= slots.size()) {
    return Fail(Errorf(common::ErrorKind::InvalidArgument, "index slot invalid: {} din {}", slotIndex, slots.size()));
  } else {
    primary = static_cast<size_t>(slotIndex);
  }
  // The primary slot always comes first, and matching slots follow in list order.
  std::vector<SlotInfo> out{slots[primary]};
  for (size_t i = 0; i < slots.size(); i++) {
    if (i != primary && samePhysicalToken(slots[primary], slots[i])) out.push_back(slots[i]);
  }
  return out;
}

bool samePhysicalToken(const SlotInfo& a, const SlotInfo& b) {
  const std::string sa = Trimmed(a.TokenSerialNumber), sb = Trimmed(b.TokenSerialNumber);
  // If either slot has a serial, both must have one and the two must be equal, so a slot with a
  // serial never matches a slot without one.
  if (!sa.empty() || !sb.empty()) return !sa.empty() && !sb.empty() && EqualFold(sa, sb);
  const std::string la = Trimmed(a.TokenLabel), lb = Trimmed(b.TokenLabel);
  // Without serials, both labels must be non-empty and equal. A model missing on either side does
  // not block a match, so label "X" with model "M" matches label "x" with no model.
  if (la.empty() || lb.empty() || !EqualFold(la, lb)) return false;
  const std::string ma = Trimmed(a.TokenModel), mb = Trimmed(b.TokenModel);
  return ma.empty() || mb.empty() || EqualFold(ma, mb);
}

}  // namespace agent
