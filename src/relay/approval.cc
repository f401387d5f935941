#include "relay/approval.h"

#include <limits>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "common/text.h"

namespace relay {
namespace {

constexpr size_t kPointSize = 65;   // 0x04, X, Y
constexpr size_t kScalarSize = 32;  // each of r and s

// An uncompressed P-256 point as a public key; the library checks that it
// lies on the curve. Compressed and hybrid forms are refused before it sees
// them (it would accept both).
common::PublicKey P256FromPoint(std::string_view point) {
  if (point.size() != kPointSize || point[0] != 0x04) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  bool ok = EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  // fromdata takes the bytes as given; the public check is what rejects a
  // point off the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  ok = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return common::PublicKey(key, EVP_PKEY_free);
}

}  // namespace

common::Status ApprovalGate::SetApprover(std::string_view pubB64) {
  std::string raw;
  if (!common::Base64Decode(pubB64, raw)) return common::Fail(common::ErrorKind::InvalidArgument, "cheie aprobator invalidă");
  auto key = P256FromPoint(raw);
  if (!key) {
    common::OpenSSLError();  // clear the queue
    return common::Fail(common::ErrorKind::InvalidArgument, "cheie aprobator invalidă (P-256 X9.63 așteptat)");
  }
  std::lock_guard lock(mu_);
  approver_ = std::move(key);
  return common::Ok();
}

bool ApprovalGate::hasApprover() const {
  std::lock_guard lock(mu_);
  return approver_ != nullptr;
}

common::Status ApprovalGate::Verify(std::string_view reqID, std::string_view digest,
                                    std::chrono::system_clock::time_point now, const ApprovalResponse& a) {
  using common::ErrorKind;
  std::lock_guard lock(mu_);
  if (!approver_) return common::Fail(ErrorKind::FailedPrecondition, "niciun aprobator înrolat (telefon)");
  if (a.ReqID != reqID) return common::Fail(ErrorKind::PermissionDenied, "req_id nepotrivit");
  if (seen_.contains(reqID)) return common::Fail(ErrorKind::PermissionDenied, "aprobare deja folosită (replay)");
  // ts_approv comes from outside and may be anything a 64-bit integer holds:
  // subtracting it from now could overflow, so the age is taken in 128 bits.
  const int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const __int128 age = static_cast<__int128>(nowSec) - a.TsApprov;
  if (age < -static_cast<__int128>(kApprovalMaxAhead.count()) || age > static_cast<__int128>(maxAge_.count())) {
    return common::Fail(ErrorKind::PermissionDenied, "aprobare expirată sau din viitor");
  }
  if (!verifyP256Raw(approver_.get(), approvalMessage(reqID, digest, a.TsApprov), a.Sig)) {
    return common::Fail(ErrorKind::PermissionDenied, "semnătura aprobării nu se verifică");
  }
  seen_.emplace(std::string(reqID), a.TsApprov);
  return common::Ok();
}

void ApprovalGate::Unmark(const std::string& reqID) {
  std::lock_guard lock(mu_);
  seen_.erase(reqID);
}

std::shared_ptr<ApprovalGate> NewApprovalGate(std::chrono::seconds maxAge) {
  return std::make_shared<ApprovalGate>(maxAge);
}

std::string approvalMessage(std::string_view reqID, std::string_view digest, int64_t tsApprov) {
  std::string m;
  m.reserve(reqID.size() + digest.size() + 20);
  m.append(reqID);
  m.append(digest);
  m.append(std::to_string(tsApprov));
  return m;
}

bool verifyP256Raw(EVP_PKEY* pub, std::string_view message, std::string_view sigB64) {
  std::string raw;
  if (pub == nullptr || !common::Base64Decode(sigB64, raw) || raw.size() != 2 * kScalarSize) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return false;
  BIGNUM* r = BN_bin2bn(bytes, kScalarSize, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + kScalarSize, kScalarSize, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  if (!ok) common::OpenSSLError();  // leave no error behind for the next caller
  return ok;
}

}  // namespace relay
