// Data protection for the current user: the Linux stand-in for Windows'
// CryptProtectData. Blobs are AES-256-GCM under a random per-user key that
// lives under the data directory, away from the configuration directory that
// holds the protected files, so a copy of that directory alone reveals
// nothing. The description is authenticated with the data: a blob made for
// one purpose does not open as another.
//
// Blob layout: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/crypto.h"
#include "common/files.h"
#include "common/sync.h"
#include "platform/platform.h"

namespace platform {
namespace fs = std::filesystem;
using common::Errorf;
using common::Fail;

namespace {

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

common::Result<fs::path> KeyPath() {
  auto data = UserDataDir();
  if (!data) return Fail(data.error());
  fs::path dir = *data / kAppDirName;
  std::error_code ec;
  fs::create_directories(*data, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  return dir / "data-protection.key";
}

common::Result<common::SecretString> ReadKey(const fs::path& path) {
  auto key = common::ReadFile(path);
  if (!key) return Fail(key.error());
  common::SecretString out = common::SecretString::Adopt(*key);
  if (out.size() != kKeySize) return Fail(Errorf("{}: the key is {} bytes, not {}", path.string(), out.size(), kKeySize));
  return out;
}

// The user's key, made on first use. Two processes may race to make it:
// the key is written under a private name and linked into place, so exactly
// one key wins and the loser reads the winner's.
common::Result<common::SecretString> UserKey(bool create) {
  auto path = KeyPath();
  if (!path) return Fail(path.error());
  if (::access(path->c_str(), F_OK) == 0 || !create) return ReadKey(*path);

  common::SecretString key;
  key.resize(kKeySize);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return Fail(Errorf("random key: {}", common::OpenSSLError()));
  }
  fs::path tmp = *path;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(tmp.c_str());
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errorf("create {}: {}", tmp.string(), std::strerror(errno)));
    common::ScopeGuard closer([fd] { ::close(fd); });
    if (::fchmod(fd, 0600) != 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
        ::fsync(fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Fail(Errorf("write {}: {}", tmp.string(), std::strerror(e)));
    }
  }
  int linked = ::link(tmp.c_str(), path->c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && e != EEXIST) return Fail(Errorf("link {}: {}", path->string(), std::strerror(e)));
  return ReadKey(*path);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
unsigned char* U(common::SecretString& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

common::Result<std::string> Protect(std::string_view data, std::string_view description) {
  auto key = UserKey(true);
  if (!key) return Fail(Errorf("protect: {}", key.error()));
  std::string blob(1 + kNonceSize + data.size() + kTagSize, '\0');
  blob[0] = static_cast<char>(kBlobVersion);
  unsigned char* nonce = U(blob) + 1;
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail(Errorf("protect: random nonce: {}", common::OpenSSLError()));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* out = nonce + kNonceSize;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(*key), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(description), static_cast<int>(description.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &len, U(data), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + data.size()) == 1;
  if (!ok) return Fail(Errorf("protect: {}", common::OpenSSLError()));
  return blob;
}

common::Result<common::SecretString> Unprotect(std::string_view blob, std::string_view description) {
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kBlobVersion) {
    return Fail("unprotect: not a protected blob");
  }
  auto key = UserKey(false);
  if (!key) return Fail(Errorf("unprotect: {}", key.error()));
  const unsigned char* nonce = U(blob) + 1;
  std::string_view sealed = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  // Written in place: the data never passes through a buffer that is freed
  // unwiped.
  common::SecretString plain;
  plain.resize(sealed.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(*key), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(description), static_cast<int>(description.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(sealed), static_cast<int>(sealed.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) == 1;
  // The final step checks the tag; until it passes, plain holds nothing usable.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &len) != 1) {
    common::OpenSSLError();
    return Fail("unprotect: the data does not authenticate (other user, other key or altered blob)");
  }
  return plain;
}

}  // namespace platform
