/*
 * Manages SecretString's single heap buffer. Each path that frees or shrinks it first overwrites
 * the bytes with OPENSSL_cleanse, and moves hand over the pointer rather than copy bytes. reserve
 * is the one place the buffer is replaced, and append and resize grow through it. clear and the
 * destructor wipe the whole capacity, not just the used size. ConstantTimeEqual checks the lengths
 * normally, then compares the bytes with CRYPTO_memcmp.
 */
#include "common/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace common {

// A null pointer gives an empty secret.
SecretString::SecretString(const char* text) : SecretString(std::string_view(text ? text : "")) {}

SecretString::SecretString(std::string_view text) { append(text); }

SecretString SecretString::Adopt(std::string& text) {
  // The copy is made first, then text is wiped and emptied.
  SecretString s{std::string_view(text)};
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  return s;
}

SecretString::~SecretString() { clear(); }

// The source is left with a null buffer and zero sizes, so its destructor wipes and frees nothing.
SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // The self-move check matters: otherwise clear would wipe the very buffer about to be taken
    // over.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretString SecretString::Clone() const { return SecretString(view()); }

void SecretString::reserve(size_t n) {
  // reserve never shrinks, and when it grows it wipes the whole old capacity, including bytes past
  // size.
  if (n <= capacity_) return;
  char* grown = new char[n];
  if (size_ > 0) std::memcpy(grown, data_, size_);
  if (data_) {
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
  }
  data_ = grown;
  capacity_ = n;
}

void SecretString::resize(size_t n) {
  if (n > size_) {
    reserve(n);
    // new char[] leaves bytes undefined, so the added range is zeroed.
    std::memset(data_ + size_, 0, n - size_);
  } else if (n < size_) {
    OPENSSL_cleanse(data_ + n, size_ - n);
  }
  size_ = n;
}

void SecretString::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Growth at least doubles: with size 4 and capacity 4, appending 1 byte reserves max(5, 8) = 8.
  if (size_ + bytes.size() > capacity_) {
    // Appending a part of itself: the part moves with the buffer.
    const bool own = data_ && bytes.data() >= data_ && bytes.data() < data_ + size_;
    const size_t offset = own ? static_cast<size_t>(bytes.data() - data_) : 0;
    reserve(std::max(size_ + bytes.size(), capacity_ * 2));
    // reserve freed the old buffer, so a view of the secret's own bytes is rebuilt at the same
    // offset in the new one.
    if (own) bytes = std::string_view(data_ + offset, bytes.size());
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretString::clear() {
  if (data_) {
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool ConstantTimeEqual(const SecretString& a, const SecretString& b) {
  if (a.size() != b.size()) return false;
  // Two empty secrets may both have null data, so they are settled here before CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace common
