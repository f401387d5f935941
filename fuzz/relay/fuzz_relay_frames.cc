// libFuzzer target: arbitrary bytes as a message from the broker, through
// the frame decoder and, as the handlers would, the payload decoders of
// every request type. Every input must end in a value or an error, never a
// crash or a hang, and a decoded frame must survive being written out and
// read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/anaf_request.h"
#include "relay/frame.h"
#include "relay/payloads.h"
#include "relay/signer.h"

namespace {

void Payloads(std::string_view text) {
  if (auto p = relay::DecodeSignPayload(text)) {
    // What a decoded request is written as reads back as the same request.
    auto again = relay::DecodeSignPayload(relay::EncodeSignPayload(*p));
    if (!again || !(*again == *p)) __builtin_trap();
  }
  if (auto a = relay::DecodeApprovalResponse(text)) {
    auto again = relay::DecodeApprovalResponse(relay::EncodeApprovalResponse(*a));
    if (!again || again->ReqID != a->ReqID || again->TsApprov != a->TsApprov || again->Sig != a->Sig) {
      __builtin_trap();
    }
  }
  if (auto q = relay::DecodeAnafRequestPayload(text)) {
    (void)relay::EncodeAnafRequestPayload(*q);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto f = relay::DecodeFrame(in)) {
    const std::string once = relay::EncodeFrame(*f);
    auto back = relay::DecodeFrame(once);
    if (!back || relay::EncodeFrame(*back) != once) __builtin_trap();
    Payloads(f->payload);
    Payloads(f->approval);
  }
  // The payload decoders also meet text that never was a frame's member.
  Payloads(in);
  return 0;
}
