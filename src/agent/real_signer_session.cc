/*
 * Opens a token session and builds a relay signer over that session's signer, certificate and
 * chain, using the cache directory and best-effort revocation embedding. The signer, the session
 * that owns the login, and the token details are returned together. On any failure after opening,
 * the session is dropped with its owner.
 */
#include "agent/real_signer_session.h"

#include "agent/dirs.h"
#include "pdfsign/fetch/revocation.h"

namespace agent {

common::Result<RealSignerSession> BuildRealSignerSession(const std::string& pin, int slotIndex, int certIndex,
                                                         TokenInfo* info) {
  auto session = OpenTokenSession(pin, slotIndex, certIndex);
  if (!session) return common::Fail(session.error());
  // This is filled before anything else can fail, so a caller still learns which token and
  // certificate were opened when the signer cannot be built.
  if (info != nullptr) *info = (*session)->Info;
  auto dir = CacheDir();
  if (!dir) return common::Fail(dir.error());  // the session closes with its owner
  auto signer = relay::NewRealSigner((*session)->Signer(), (*session)->Certificate(), (*session)->Chain(),
                                     pdfsign::fetch::EmbedRevocationBestEffort, *dir);
  if (!signer) return common::Fail(signer.error());
  TokenInfo tokenInfo = (*session)->Info;
  return RealSignerSession{std::move(*signer), std::move(*session), std::move(tokenInfo)};
}

}  // namespace agent
