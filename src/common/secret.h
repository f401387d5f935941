// A secret held in memory (the token PIN): one heap buffer of its own,
// overwritten before it is freed.
//
// std::string keeps short values inside the object, so moving one copies
// the bytes and leaves them in the source, and growing one frees the old
// buffer as it was. A SecretString never keeps its bytes inline: a move hands
// the buffer over and leaves the source empty, growth wipes the old buffer,
// and destruction, assignment and clear() wipe before freeing. There is no
// conversion to std::string; view() lends the bytes for as long as the
// secret lives and is not changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

class SecretString {
 public:
  SecretString() = default;
  // A literal (tests, fixed PINs of demo tokens) is no copy worth hiding,
  // so it converts implicitly; anything else is copied on purpose.
  SecretString(const char* text);  // NOLINT(google-explicit-constructor)
  explicit SecretString(std::string_view text);
  // Takes the bytes of text and wipes text, for values that arrive as a
  // std::string from an interface we do not own.
  static SecretString Adopt(std::string& text);

  ~SecretString();
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  // A second, independent copy.
  SecretString Clone() const;

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

  // Room for n bytes without a further move of the buffer.
  void reserve(size_t n);
  // n bytes: added ones are zero, dropped ones are wiped. For a value that
  // is written in place (a decryption's output).
  void resize(size_t n);
  void append(std::string_view bytes);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Wipes and frees the buffer.
  void clear();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Equal length and equal bytes, in a time that does not depend on where
// they differ.
bool ConstantTimeEqual(const SecretString& a, const SecretString& b);

}  // namespace common
