// The JSON form of a prepared two-phase state. Keys and layout follow the
// record's standard encoding so a state written by another build reads back.
#include <fmt/format.h>

#include "common/text.h"
#include "pdfsign/sign/sign.h"

namespace pdfsign::sign {

namespace {

using ojson = nlohmann::ordered_json;

// An empty byte string is written as null. ReadBytes reads null or an absent key back as empty, so
// the round trip holds.
ojson Bytes(const std::string& b) { return b.empty() ? ojson(nullptr) : ojson(common::Base64Encode(b)); }

// Each DER item is wrapped in an object with fixed Class, Tag, IsCompound and Bytes fields and the
// item itself in FullBytes. Only FullBytes is read back. An empty list becomes null.
ojson RawValues(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  ojson arr = ojson::array();
  for (const auto& der : items) {
    ojson v;
    v["Class"] = 0;
    v["Tag"] = 0;
    v["IsCompound"] = false;
    v["Bytes"] = nullptr;
    v["FullBytes"] = Bytes(der);
    arr.push_back(std::move(v));
  }
  return arr;
}

// An absent or null key gives an empty string rather than a failure; a non-string or bad base64
// fails and names the key.
common::Result<std::string> ReadBytes(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return common::Fail(fmt::format("prepared state: {} is not base64 text", key));
  std::string out;
  if (!common::Base64Decode(it->get<std::string>(), out)) {
    return common::Fail(fmt::format("prepared state: {} is not valid base64", key));
  }
  return out;
}

// Every item must be an object. An item without FullBytes yields an empty entry rather than a
// failure.
common::Result<std::vector<std::string>> ReadRawValues(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return common::Fail(fmt::format("prepared state: revocation_data.{} is not a list", key));
  for (const auto& item : *it) {
    if (!item.is_object()) return common::Fail(fmt::format("prepared state: revocation_data.{} item is not an object", key));
    auto der = ReadBytes(item, "FullBytes");
    if (!der) return common::Fail(der.error());
    out.push_back(std::move(*der));
  }
  return out;
}

}  // namespace

// ordered_json keeps insertion order, so keys are written as pdf, byte_range,
// signature_max_length, digest, revocation_data.
nlohmann::ordered_json Prepared::ToJSON() const {
  ojson j;
  j["pdf"] = Bytes(PDF);
  j["byte_range"] = ByteRange.empty() ? ojson(nullptr) : ojson(ByteRange);
  j["signature_max_length"] = SignatureMaxLength;
  j["digest"] = Bytes(Digest);
  ojson rev;
  rev["CRL"] = RawValues(RevocationData.CRL);
  rev["OCSP"] = RawValues(RevocationData.OCSP);
  ojson other;
  // The Other entry is always written with null Type and Value, and FromJSON never reads it.
  other["Type"] = nullptr;
  other["Value"] = nullptr;
  rev["Other"] = std::move(other);
  j["revocation_data"] = std::move(rev);
  return j;
}

common::Result<Prepared> Prepared::FromJSONText(std::string_view text) {
  // Parsing with exceptions off returns a discarded value on bad input; that value is tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return common::Fail("prepared state: not valid JSON");
  return FromJSON(j);
}

common::Result<Prepared> Prepared::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return common::Fail("prepared state: not a JSON object");
  // Keys that are absent or null leave the fields of a default-constructed Prepared.
  Prepared p;
  auto pdf = ReadBytes(j, "pdf");
  if (!pdf) return common::Fail(pdf.error());
  p.PDF = std::move(*pdf);
  auto digest = ReadBytes(j, "digest");
  if (!digest) return common::Fail(digest.error());
  p.Digest = std::move(*digest);
  if (auto it = j.find("byte_range"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return common::Fail("prepared state: byte_range is not a list");
    for (const auto& v : *it) {
      // Every element must be an integer; a float such as 1.5 fails the whole read.
      if (!v.is_number_integer()) return common::Fail("prepared state: byte_range holds a non-integer");
      p.ByteRange.push_back(v.get<int64_t>());
    }
  }
  if (auto it = j.find("signature_max_length"); it != j.end() && !it->is_null()) {
    // Rejects negatives, floats and anything above 0xFFFFFFFF; for example, 4294967296 fails.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFu) {
      return common::Fail("prepared state: signature_max_length is not an unsigned 32-bit number");
    }
    p.SignatureMaxLength = it->get<uint32_t>();
  }
  if (auto it = j.find("revocation_data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return common::Fail("prepared state: revocation_data is not an object");
    // CRL is read and checked before OCSP; the first failure is returned.
    auto crl = ReadRawValues(*it, "CRL");
    if (!crl) return common::Fail(crl.error());
    auto ocsp = ReadRawValues(*it, "OCSP");
    if (!ocsp) return common::Fail(ocsp.error());
    p.RevocationData.CRL = std::move(*crl);
    p.RevocationData.OCSP = std::move(*ocsp);
  }
  return p;
}

}  // namespace pdfsign::sign
