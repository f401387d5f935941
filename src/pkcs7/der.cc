/*
 * Builds DER values as complete tag-length-content byte strings and reads them back through a
 * Reader that peels elements off the front of a string_view. Encoders nest by concatenation: TLV
 * writes the tag and a minimal definite length, and Sequence, Set, SetOf, Explicit and Implicit
 * wrap content that is already encoded. ObjectIdentifier converts between arc lists and base-128
 * content octets in both directions. Each Element returned by the Reader holds views into the
 * caller's buffer, so that buffer must outlive every Element and every value read from one.
 */
#include "pkcs7/der.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace pkcs7::der {

using common::Errorf;
using common::Fail;
using common::Result;

// An empty identifier gives an empty string.
std::string ObjectIdentifier::String() const {
  std::string out;
  for (size_t i = 0; i < arcs_.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(arcs_[i]);
  }
  return out;
}

namespace {
// Writes v in 7-bit groups, most significant group first, with 0x80 set on every byte except the
// last. For example, 113549 splits into 6, 119 and 13 and is written as 86 F7 0D. Ten bytes hold
// any 64-bit value, since 64/7 rounds up to 10.
void AppendBase128(std::string& out, uint64_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 0) {
    char b = buf[--n];
    if (n > 0) b = static_cast<char>(b | 0x80);
    out += b;
  }
}
}  // namespace

// The first two arcs share one value, 40*a+b, so 1.2 becomes 42 (0x2A). With fewer than two arcs
// the content is empty.
std::string ObjectIdentifier::ContentBytes() const {
  std::string out;
  if (arcs_.size() < 2) return out;
  AppendBase128(out, arcs_[0] * 40 + arcs_[1]);
  for (size_t i = 2; i < arcs_.size(); ++i) AppendBase128(out, arcs_[i]);
  return out;
}

// Rejects three things: a value that starts with a 0x80 padding byte, a value too large for 64
// bits, and a final byte that still has its continuation bit set.
Result<ObjectIdentifier> ObjectIdentifier::FromContent(std::string_view content) {
  if (content.empty()) return Fail("asn1: zero length OBJECT IDENTIFIER");
  std::vector<uint64_t> values;
  uint64_t v = 0;
  bool started = false;
  for (size_t i = 0; i < content.size(); ++i) {
    auto b = static_cast<uint8_t>(content[i]);
    if (!started && b == 0x80) return Fail("asn1: invalid OBJECT IDENTIFIER (non-minimal)");
    // The check comes before the shift, so no high bits are lost when 7 more are added.
    if (v > (UINT64_MAX >> 7)) return Fail("asn1: OBJECT IDENTIFIER arc too large");
    v = (v << 7) | (b & 0x7F);
    started = true;
    if ((b & 0x80) == 0) {
      values.push_back(v);
      v = 0;
      started = false;
    }
  }
  if (started) return Fail("asn1: truncated OBJECT IDENTIFIER");
  std::vector<uint64_t> arcs;
  // values cannot be empty here: the content is non-empty, and the truncation check guarantees its
  // last byte ended a value.
  uint64_t first = values[0];
  // A first value below 80 splits into /40 and %40 (42 gives 1.2). Anything larger belongs to arc
  // 2, so 100 gives 2.20.
  if (first < 80) {
    arcs.push_back(first / 40);
    arcs.push_back(first % 40);
  } else {
    arcs.push_back(2);
    arcs.push_back(first - 80);
  }
  arcs.insert(arcs.end(), values.begin() + 1, values.end());
  return ObjectIdentifier(std::move(arcs));
}

// Lengths below 128 use the short form. Longer ones write 0x80 plus the byte count, then the
// length big-endian with no leading zero byte. For example, 300 becomes 82 01 2C.
std::string AppendLength(std::string out, size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
    return out;
  }
  char buf[sizeof(size_t)];
  int k = 0;
  while (n != 0) {
    buf[k++] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  out += static_cast<char>(0x80 | k);
  while (k > 0) out += buf[--k];
  return out;
}

std::string TLV(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out = AppendLength(std::move(out), content.size());
  out.append(content);
  return out;
}

namespace {
template <class Range>
std::string Concat(const Range& parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (const auto& p : parts) out.append(p);
  return out;
}
}  // namespace

std::string Sequence(std::initializer_list<std::string_view> parts) { return TLV(kSequence, Concat(parts)); }
std::string Sequence(const std::vector<std::string>& parts) { return TLV(kSequence, Concat(parts)); }
std::string Set(std::initializer_list<std::string_view> parts) { return TLV(kSet, Concat(parts)); }

void SortEncodings(std::vector<std::string>& elements) {
  // std::string compares bytes as unsigned char, and a proper prefix is
  // smaller: exactly DER's SET OF order.
  std::sort(elements.begin(), elements.end());
}

std::string SetOf(std::vector<std::string> elements) {
  SortEncodings(elements);
  return TLV(kSet, Concat(elements));
}

// A leading 00 is dropped when the next byte's top bit is clear, and a leading FF when it is set,
// because the next byte still carries the sign. So 128 encodes as 02 02 00 80, -1 as 02 01 FF and
// 0 as 02 01 00.
std::string Integer(int64_t v) {
  std::string content;
  // Minimal two's complement, big-endian.
  for (int shift = 56; shift > 0; shift -= 8) {
    auto b = static_cast<uint8_t>((static_cast<uint64_t>(v) >> shift) & 0xFF);
    auto next = static_cast<uint8_t>((static_cast<uint64_t>(v) >> (shift - 8)) & 0xFF);
    if (content.empty() && ((b == 0x00 && (next & 0x80) == 0) || (b == 0xFF && (next & 0x80) != 0))) continue;
    content += static_cast<char>(b);
  }
  // The lowest byte is always written, so every value has at least one content byte.
  content += static_cast<char>(static_cast<uint64_t>(v) & 0xFF);
  return TLV(kInteger, content);
}

std::string IntegerContent(std::string_view content) { return TLV(kInteger, content); }

// Leading zeros are stripped and one is put back only when needed. A magnitude of 00 FF gives
// content 00 FF, 7F gives 7F, and an empty or all-zero magnitude gives 00.
std::string UnsignedInteger(std::string_view magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  std::string content(magnitude.substr(i));
  if (content.empty() || (static_cast<uint8_t>(content[0]) & 0x80) != 0) content.insert(content.begin(), '\0');
  return TLV(kInteger, content);
}

std::string OctetString(std::string_view bytes) { return TLV(kOctetString, bytes); }
std::string Null() { return std::string("\x05\x00", 2); }
std::string OID(const ObjectIdentifier& oid) { return TLV(kOID, oid.ContentBytes()); }

namespace {
// gmtime_r splits the time into UTC calendar fields, so the local time zone has no effect.
std::tm UTCParts(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::string UTCTime(std::chrono::system_clock::time_point t) {
  std::tm tm = UTCParts(t);
  int year = tm.tm_year + 1900;
  // Two-digit years can only stand for 1950–2049. Outside that range the value is written as
  // GeneralizedTime instead.
  if (year < 1950 || year >= 2050) return GeneralizedTime(t);
  return TLV(kUTCTime, fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", year % 100, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec));
}

std::string GeneralizedTime(std::chrono::system_clock::time_point t) {
  std::tm tm = UTCParts(t);
  return TLV(kGeneralizedTime, fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

// The tag is 0xA0|n, so Explicit(0, x) uses tag A0. n is OR-ed into the low five bits, so only
// 0–30 gives a single-byte tag.
std::string Explicit(unsigned n, std::string_view inner) {
  return TLV(static_cast<uint8_t>(kContextSpecific | kConstructed | n), inner);
}

// For example, Implicit(1, false, c) uses tag 0x81 and Implicit(0, true, c) uses 0xA0.
std::string Implicit(unsigned n, bool constructed, std::string_view content) {
  return TLV(static_cast<uint8_t>(kContextSpecific | (constructed ? kConstructed : 0) | n), content);
}

std::string AlgorithmIdentifier(const ObjectIdentifier& oid) { return Sequence({OID(oid)}); }

// ---- Reading ----

Result<Element> Reader::Next() {
  // At least a tag byte and a first length byte must be present.
  if (rest_.size() < 2) return Fail("asn1: truncated element");
  Element e;
  e.tag = static_cast<uint8_t>(rest_[0]);
  if ((e.tag & 0x1F) == 0x1F) return Fail("asn1: multi-byte tags are not supported");
  auto first = static_cast<uint8_t>(rest_[1]);
  size_t pos = 2;
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7F;
    // 0x80 announces an indefinite length. ber2der removes these before DER reading.
    if (n == 0) return Fail("asn1: indefinite length found (not DER)");
    if (n > 4) return Fail("asn1: length too large");
    if (rest_.size() < pos + n) return Fail("asn1: truncated length");
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(rest_[pos + i]);
    pos += n;
    // Long form is accepted only when it is minimal: the first length byte must be non-zero and
    // the value at least 128. So 81 7F and 82 00 FF are refused.
    if (static_cast<uint8_t>(rest_[2]) == 0 || len < 0x80) return Fail("asn1: non-minimal length");
  }
  // The length is compared with what remains after the header, so pos+len cannot overflow.
  if (len > rest_.size() - pos) return Fail("asn1: length exceeds data");
  e.full = rest_.substr(0, pos + len);
  e.content = rest_.substr(pos, len);
  rest_.remove_prefix(pos + len);
  return e;
}

Result<Element> Reader::Expect(uint8_t tag) {
  // On a tag mismatch nothing is consumed and the element stays in rest_.
  if (rest_.empty()) return Fail(fmt::format("asn1: missing element (tag 0x{:02x})", tag));
  if (static_cast<uint8_t>(rest_[0]) != tag) {
    return Fail(fmt::format("asn1: structure error: tags don't match (expected 0x{:02x}, got 0x{:02x})", tag,
                            static_cast<uint8_t>(rest_[0])));
  }
  return Next();
}

bool Reader::Peek(uint8_t tag) const { return !rest_.empty() && static_cast<uint8_t>(rest_[0]) == tag; }

Result<Element> ParseSingle(std::string_view data) {
  Reader r(data);
  auto e = r.Next();
  if (!e) return e;
  if (!r.empty()) return Fail("trailing data");
  return e;
}

Result<ObjectIdentifier> ReadOID(const Element& e) {
  if (e.tag != kOID) return Fail("asn1: structure error: expected OBJECT IDENTIFIER");
  return ObjectIdentifier::FromContent(e.content);
}

// At most four content bytes with the top bit clear, so the result lies between 0 and 2^31-1.
Result<int64_t> ReadSmallInt(const Element& e) {
  if (e.tag != kInteger) return Fail("asn1: structure error: expected INTEGER");
  if (e.content.empty() || e.content.size() > 4) return Fail("asn1: INTEGER out of range");
  if ((static_cast<uint8_t>(e.content[0]) & 0x80) != 0) return Fail("asn1: negative INTEGER");
  int64_t v = 0;
  for (char c : e.content) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

Result<std::chrono::system_clock::time_point> ReadTime(const Element& e) {
  std::string s(e.content);
  std::tm tm{};
  int year = 0;
  size_t off = 0;
  // Reads exactly n digits and advances off. It returns -1 on a non-digit or at the end of the
  // content, and the range checks below turn that into a failure.
  auto digits = [&](size_t n) -> int {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (off >= s.size() || s[off] < '0' || s[off] > '9') return -1;
      v = v * 10 + (s[off++] - '0');
    }
    return v;
  };
  if (e.tag == kUTCTime) {
    year = digits(2);
    if (year < 0) return Fail("asn1: invalid UTCTime");
    // 00–49 map to 20xx and 50–99 to 19xx, the same window the UTCTime encoder uses.
    year += year < 50 ? 2000 : 1900;
  } else if (e.tag == kGeneralizedTime) {
    year = digits(4);
    if (year < 0) return Fail("asn1: invalid GeneralizedTime");
  } else {
    return Fail("asn1: structure error: expected a time");
  }
  int mon = digits(2), day = digits(2), hour = digits(2), min = digits(2), sec = digits(2);
  // A seconds value of 60 is accepted for a leap second.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
      sec > 60) {
    return Fail("asn1: invalid time");
  }
  // Fractional seconds (GeneralizedTime) are dropped.
  if (off < s.size() && s[off] == '.') {
    ++off;
    while (off < s.size() && s[off] >= '0' && s[off] <= '9') ++off;
  }
  // After the seconds, and any fraction, exactly one "Z" must remain.
  if (off + 1 != s.size() || s[off] != 'Z') return Fail("asn1: time must be in UTC (Z)");
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, matching the "Z" required above.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace pkcs7::der
