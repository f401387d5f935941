/*
 * Creates, stores and reloads the agent's Ed25519 identity. NewIdentity draws a 32-byte seed, and
 * FromSeed derives the OpenSSL key, the 32-byte public key, the 64-byte priv (the seed followed by
 * the public key) and the agent id. Store writes only the seed, passed through platform
 * protection, as base64 inside a small JSON file. LoadIdentity reverses that path and rebuilds the
 * identity through FromSeed. protect and unprotect use a single description string for every
 * secret they handle.
 */
#include "relay/identity.h"

#include <openssl/rand.h>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/platform.h"
#include "relay/json_util.h"

namespace relay {
using common::Errorf;
using common::Fail;
using common::W;

namespace {
constexpr size_t kSeedSize = 32;
// Views the string's bytes as the unsigned pointer OpenSSL expects, without copying them.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

common::Result<std::string> protect(std::string_view data) { return platform::Protect(data, kProtectDescription); }
common::Result<common::SecretString> unprotect(std::string_view blob) { return platform::Unprotect(blob, kProtectDescription); }

common::Result<std::filesystem::path> keyFile() {
  auto dir = platform::AppDir();
  if (!dir) return Fail(dir.error());
  return *dir / "agent.key";
}

std::string agentIDFromPub(std::string_view pub) {
  // The hex form of the 32-byte digest has 64 digits, and the first 16 of them (8 bytes) make up
  // the id.
  return common::HexLower(common::Digest(common::Hash::SHA256, pub)).substr(0, 16);
}

common::Result<Identity> Identity::FromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) return Fail("cheie de dimensiune greșită");
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size());
  if (raw == nullptr) return Fail(Errorf("ed25519: {}", common::OpenSSLError()));
  Identity id;
  // The key is owned by a shared_ptr with EVP_PKEY_free, so copies of Identity share one OpenSSL
  // key and the last copy frees it.
  id.key_.reset(raw, EVP_PKEY_free);
  std::string pub(32, '\0');
  size_t len = pub.size();
  // The buffer holds 32 bytes, and any other reported length is treated as a failure as well.
  if (EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    return Fail(Errorf("ed25519: {}", common::OpenSSLError()));
  }
  id.priv_ = std::string(seed) + pub;
  id.pub_ = pub;
  id.agentID_ = agentIDFromPub(pub);
  return id;
}

std::string Identity::PubB64() const { return common::Base64Encode(pub_); }

common::Result<std::string> Identity::SignNonceB64(std::string_view nonceB64) const {
  auto nonce = detail::DecodeBase64(nonceB64);
  if (!nonce) return Fail(Errorf("nonce invalid: {}", W(nonce.error())));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 signs in one shot with no digest of its own choosing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(*nonce), nonce->size()) != 1) {
    return Fail(Errorf("ed25519 sign: {}", common::OpenSSLError()));
  }
  sig.resize(len);
  return common::Base64Encode(sig);
}

common::Status Identity::Store() const {
  // Only the first 32 bytes of priv_, the seed, are protected; the public key is derived again on
  // load.
  auto blob = protect(std::string_view(priv_).substr(0, kSeedSize));
  if (!blob) return Fail(blob.error());
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["protected"] = true;
  j["key_b64"] = common::Base64Encode(*blob);
  auto path = keyFile();
  if (!path) return Fail(path.error());
  // WriteFileAtomic with mode 0600 limits the file to its owner.
  return common::WriteFileAtomic(*path, j.dump(), 0600);
}

common::Result<Identity> NewIdentity() {
  std::string seed(kSeedSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), kSeedSize) != 1) {
    return Fail(Errorf("random seed: {}", common::OpenSSLError()));
  }
  auto id = Identity::FromSeed(seed);
  // The seed is wiped from this local buffer whether or not FromSeed succeeded; the Identity keeps
  // its own copy in priv_.
  OPENSSL_cleanse(seed.data(), seed.size());
  return id;
}

common::Result<std::optional<Identity>> LoadIdentity() {
  auto path = keyFile();
  if (!path) return Fail(path.error());
  std::error_code ec;
  // Only a confirmed absence means "not paired". If exists itself failed, ec is set and the read
  // below reports the error.
  if (!std::filesystem::exists(*path, ec) && !ec) return std::optional<Identity>();
  auto text = common::ReadFile(*path);
  if (!text) return Fail(text.error());

  auto obj = detail::ParseObject(*text);
  if (!obj) return Fail(Errorf("cheie coruptă: {}", W(obj.error())));
  auto isProtected = detail::BoolMember(*obj, "protected");
  if (!isProtected) return Fail(Errorf("cheie coruptă: {}", W(isProtected.error())));
  auto keyB64 = detail::StringMember(*obj, "key_b64");
  if (!keyB64) return Fail(Errorf("cheie coruptă: {}", W(keyB64.error())));
  auto bytes = detail::DecodeBase64(*keyB64);
  if (!bytes) return Fail(Errorf("cheie coruptă: {}", W(bytes.error())));

  common::SecretString seed = common::SecretString::Adopt(*bytes);
  // When "protected" is false or absent, the decoded bytes are taken as the raw seed.
  if (*isProtected) {
    auto plain = unprotect(seed.view());
    if (!plain) return Fail(Errorf("nu s-a putut decripta cheia: {}", W(plain.error())));
    seed = std::move(*plain);
  }
  if (seed.size() != kSeedSize) return Fail("cheie de dimensiune greșită");
  auto id = Identity::FromSeed(seed.view());
  if (!id) return Fail(id.error());
  return std::optional<Identity>(std::move(*id));
}

}  // namespace relay
