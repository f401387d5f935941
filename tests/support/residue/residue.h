// What a moved-from object still holds of a secret. The object is built in
// storage that was zeroed first, so its padding cannot carry bytes of an
// earlier object by chance; after the move its own bytes (not what they
// point to) are returned for inspection.
#pragma once

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace residue {

// The bytes of a T made by make() and then moved into take(), as the
// moved-from object holds them just before its destructor runs.
template <class T, class Make, class Take>
std::string MovedFromBytes(Make make, Take take) {
  alignas(T) unsigned char storage[sizeof(T)];
  std::memset(storage, 0, sizeof storage);
  T* obj = new (storage) T(make());
  take(std::move(*obj));
  std::string bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  obj->~T();
  return bytes;
}

// True when any byte of secret occurs in bytes: for objects that hold
// nothing but the secret's handle, sizes and flags.
inline bool HasAnyByteOf(std::string_view bytes, std::string_view secret) {
  return bytes.find_first_of(secret) != std::string_view::npos;
}

// True when any three consecutive bytes of secret occur in bytes: for
// objects that also hold pointers, whose bytes may match one digit by
// chance. (A moved-from std::string clears only its first byte.)
inline bool HasPieceOf(std::string_view bytes, std::string_view secret) {
  const size_t n = secret.size() < 3 ? secret.size() : 3;
  for (size_t i = 0; i + n <= secret.size(); ++i) {
    if (bytes.find(secret.substr(i, n)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace residue
