// libFuzzer target: arbitrary bytes through the BER normaliser, the
// SignedData parser and, when parsing succeeds, signature verification.
// Every input must end in a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkcs7/pkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto der = pkcs7::ber2der(in)) {
    // Normalising twice changes nothing.
    auto again = pkcs7::ber2der(*der);
    if (!again || *again != *der) __builtin_trap();
  }
  if (auto p = pkcs7::Parse(in)) {
    (void)p->Verify();
  }
  return 0;
}
