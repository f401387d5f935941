// BER to DER normalisation. Signers and timestamp authorities in the wild
// emit indefinite lengths and long-form lengths where short ones would do;
// parsing and signature checks need the one canonical encoding.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs7/der.h"
#include "pkcs7/pkcs7.h"

namespace pkcs7 {

namespace {

using common::Fail;
using common::Result;

// Real CMS structures nest a few dozen levels; the limit keeps hostile input
// from exhausting the stack.
constexpr int kMaxDepth = 100;

struct Reading {
  std::string_view ber;
  size_t offset = 0;
};

// Reads one object starting at r.offset (limited to r.ber) and appends its
// DER form to out.
common::Status ReadObject(Reading& r, std::string& out, int depth) {
  if (depth > kMaxDepth) return Fail("ber2der: nesting too deep");
  const std::string_view ber = r.ber;
  if (r.offset >= ber.size()) return Fail("ber2der: offset is after end of ber data");
  const size_t tagStart = r.offset;
  const auto first = static_cast<uint8_t>(ber[r.offset++]);
  if ((first & 0x1F) == 0x1F) {
    for (;;) {
      if (r.offset >= ber.size()) return Fail("ber2der: cannot move offset forward, end of ber data reached");
      const auto b = static_cast<uint8_t>(ber[r.offset++]);
      if ((b & 0x80) == 0) break;
    }
  }
  const std::string_view tag = ber.substr(tagStart, r.offset - tagStart);
  const bool constructed = (first & der::kConstructed) != 0;

  if (r.offset >= ber.size()) return Fail("ber2der: cannot move offset forward, end of ber data reached");
  const auto l = static_cast<uint8_t>(ber[r.offset++]);
  bool indefinite = false;
  int64_t length = 0;
  if (l == 0x80) {
    if (!constructed) return Fail("ber2der: Indefinite form tag must have constructed encoding");
    indefinite = true;
  } else if (l < 0x80) {
    length = l;
  } else {
    const size_t n = l & 0x7F;
    if (n > 4) return Fail("ber2der: BER tag length too long");
    if (r.offset >= ber.size()) return Fail("ber2der: cannot move offset forward, end of ber data reached");
    const auto lead = static_cast<uint8_t>(ber[r.offset]);
    if (n == 4 && (lead & 0x80) != 0) return Fail("ber2der: BER tag length is negative");
    if (lead == 0 && (n == 1 || (r.offset + 1 < ber.size() && static_cast<uint8_t>(ber[r.offset + 1]) < 0x80))) {
      return Fail("ber2der: BER tag length has leading zero");
    }
    for (size_t i = 0; i < n; ++i) {
      if (r.offset >= ber.size()) return Fail("ber2der: cannot move offset forward, end of ber data reached");
      length = (length << 8) | static_cast<uint8_t>(ber[r.offset++]);
    }
    if (length < 0) return Fail("ber2der: invalid negative value found in BER tag length");
  }
  if (!indefinite && static_cast<uint64_t>(length) > ber.size() - r.offset) {
    return Fail("ber2der: BER tag length is more than available data");
  }

  std::string content;
  if (!constructed) {
    content.assign(ber.substr(r.offset, static_cast<size_t>(length)));
    r.offset += static_cast<size_t>(length);
  } else if (!indefinite) {
    // Children must lie inside their parent's extent.
    Reading inner{ber.substr(0, r.offset + static_cast<size_t>(length)), r.offset};
    while (inner.offset < inner.ber.size()) {
      if (auto st = ReadObject(inner, content, depth + 1); !st) return st;
    }
    r.offset = inner.offset;
  } else {
    // Indefinite: children up to the end-of-contents marker 00 00. The marker
    // is looked for before every child, so an empty value is read correctly.
    for (;;) {
      if (ber.size() - r.offset < 2) return Fail("ber2der: Invalid BER format");
      if (ber[r.offset] == 0 && ber[r.offset + 1] == 0) {
        r.offset += 2;
        break;
      }
      if (auto st = ReadObject(r, content, depth + 1); !st) return st;
    }
  }
  out.append(tag);
  out = der::AppendLength(std::move(out), content.size());
  out.append(content);
  return {};
}

}  // namespace

Result<std::string> ber2der(std::string_view ber) {
  if (ber.empty()) return Fail("ber2der: input ber is empty");
  std::string out;
  out.reserve(ber.size());
  Reading r{ber, 0};
  // Every top-level object is converted; what follows the first one is left
  // for the caller to refuse as trailing data.
  while (r.offset < ber.size()) {
    if (auto st = ReadObject(r, out, 0); !st) return common::Fail(st.error());
  }
  return out;
}

}  // namespace pkcs7
