// A small DER encoder and reader: just what CMS SignedData, the revocation
// archival record and the signing-certificate attribute need. Values are
// built bottom-up as complete encodings (std::string of bytes) and nested by
// concatenation, so a caller can splice a pre-encoded value in unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pkcs7::der {

// Universal tags (first identifier byte, constructed bit included for the
// constructed types).
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kUTCTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kConstructed = 0x20;
inline constexpr uint8_t kContextSpecific = 0x80;

// An object identifier as its list of arcs.
class ObjectIdentifier {
 public:
  ObjectIdentifier() = default;
  ObjectIdentifier(std::initializer_list<uint64_t> arcs) : arcs_(arcs) {}
  explicit ObjectIdentifier(std::vector<uint64_t> arcs) : arcs_(std::move(arcs)) {}

  bool empty() const { return arcs_.empty(); }
  const std::vector<uint64_t>& arcs() const { return arcs_; }
  // Dotted decimal, "1.2.840.113549.1.7.2".
  std::string String() const;
  // The content octets of the OBJECT IDENTIFIER (no tag, no length).
  std::string ContentBytes() const;
  static common::Result<ObjectIdentifier> FromContent(std::string_view content);

  bool operator==(const ObjectIdentifier& o) const = default;

 private:
  std::vector<uint64_t> arcs_;
};

// ---- Encoding ----

// tag, minimal definite length, content.
std::string TLV(uint8_t tag, std::string_view content);
std::string AppendLength(std::string out, size_t n);

std::string Sequence(std::initializer_list<std::string_view> parts);
std::string Sequence(const std::vector<std::string>& parts);
// A SET whose elements are written in the given order.
std::string Set(std::initializer_list<std::string_view> parts);
// A SET OF in canonical DER order: elements sorted by their complete
// encodings compared as byte strings (a proper prefix sorts first).
std::string SetOf(std::vector<std::string> elements);
void SortEncodings(std::vector<std::string>& elements);

std::string Integer(int64_t v);
// An INTEGER from the big-endian content octets of an already minimal
// two's-complement encoding (for example a certificate's serial number).
std::string IntegerContent(std::string_view content);
// An INTEGER holding a non-negative big-endian magnitude (leading zeros are
// dropped, a zero byte is added when the top bit is set).
std::string UnsignedInteger(std::string_view magnitude);
std::string OctetString(std::string_view bytes);
std::string Null();
std::string OID(const ObjectIdentifier& oid);
// UTCTime "YYMMDDHHMMSSZ" (years 1950-2049), GeneralizedTime otherwise.
std::string UTCTime(std::chrono::system_clock::time_point t);
std::string GeneralizedTime(std::chrono::system_clock::time_point t);
// [n] EXPLICIT: a constructed context tag around a complete encoding.
std::string Explicit(unsigned n, std::string_view inner);
// [n] IMPLICIT: the context tag replaces the type's tag, content kept.
std::string Implicit(unsigned n, bool constructed, std::string_view content);
// AlgorithmIdentifier with the OID only, parameters absent.
std::string AlgorithmIdentifier(const ObjectIdentifier& oid);

// ---- Reading (strict DER, single-byte tags) ----

struct Element {
  uint8_t tag = 0;
  std::string_view full;     // tag, length and content
  std::string_view content;  // content octets only
  bool constructed() const { return (tag & kConstructed) != 0; }
  bool IsContext(unsigned n) const { return (tag & 0xC0) == kContextSpecific && (tag & 0x1F) == n; }
};

// Reads consecutive elements from a byte string.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }
  // The next element, whatever its tag.
  common::Result<Element> Next();
  // The next element, which must have the tag.
  common::Result<Element> Expect(uint8_t tag);
  // True (and nothing consumed) when the next element has the tag.
  bool Peek(uint8_t tag) const;

 private:
  std::string_view rest_;
};

// Exactly one element making up all of data.
common::Result<Element> ParseSingle(std::string_view data);

common::Result<ObjectIdentifier> ReadOID(const Element& e);
// Non-negative small integers (versions).
common::Result<int64_t> ReadSmallInt(const Element& e);
// UTCTime or GeneralizedTime (with a "Z" zone).
common::Result<std::chrono::system_clock::time_point> ReadTime(const Element& e);

}  // namespace pkcs7::der
