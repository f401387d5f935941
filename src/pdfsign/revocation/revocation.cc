/*
 * Holds, encodes and decodes the revocation record carried in a signature: a list of CRLs, a list
 * of OCSP responses and an optional other entry, each item kept as complete DER bytes. Marshal and
 * Unmarshal give the DER form, with the lists under context tags [0], [1] and [2]. ToJSON and
 * FromJSON give the JSON form kept between signing phases, in which only the CRL and OCSP items
 * survive a round trip.
 */
#include "pdfsign/revocation/revocation.h"

#include "common/text.h"

namespace pdfsign::revocation {

namespace der = pkcs7::der;
using common::Fail;
using common::Result;

const der::ObjectIdentifier OIDRevocationInfoArchival{1, 2, 840, 113583, 1, 1, 8};

// Always succeeds, whatever the bytes.
common::Status InfoArchival::AddCRL(std::string_view item) {
  CRL.emplace_back(item);
  return {};
}

common::Status InfoArchival::AddOCSP(std::string_view item) {
  OCSP.emplace_back(item);
  return {};
}

std::string InfoArchival::Marshal() const {
  std::string body;
  // Empty lists are left out rather than written as empty sequences, so a record with nothing in
  // it marshals to an empty SEQUENCE.
  if (!CRL.empty()) body += der::Explicit(0, der::Sequence(CRL));
  if (!OCSP.empty()) body += der::Explicit(1, der::Sequence(OCSP));
  if (!Other.empty()) body += der::Explicit(2, der::Sequence({der::OID(Other.Type), Other.Value}));
  return der::TLV(der::kSequence, body);
}

namespace {
// Splits a tagged element's content, which must be a single SEQUENCE, into its elements, each kept
// as full TLV bytes so an item reads back exactly as it was added.
Result<std::vector<std::string>> ReadItems(std::string_view explicitContent) {
  auto seq = der::ParseSingle(explicitContent);
  if (!seq) return Fail(seq.error());
  if (seq->tag != der::kSequence) return Fail("revocation: list is not a SEQUENCE");
  std::vector<std::string> out;
  der::Reader r(seq->content);
  while (!r.empty()) {
    auto item = r.Next();
    if (!item) return Fail(item.error());
    out.emplace_back(item->full);
  }
  return out;
}
}  // namespace

Result<InfoArchival> InfoArchival::Unmarshal(std::string_view input) {
  auto top = der::ParseSingle(input);
  if (!top) return Fail(top.error());
  if (top->tag != der::kSequence) return Fail("revocation: record is not a SEQUENCE");
  InfoArchival ia;
  der::Reader r(top->content);
  while (!r.empty()) {
    auto e = r.Next();
    if (!e) return Fail(e.error());
    // Each tag must be constructed; a second [0] or [1] replaces the first, and any primitive or
    // unknown element fails the whole read.
    if (e->IsContext(0) && e->constructed()) {
      auto items = ReadItems(e->content);
      if (!items) return Fail(items.error());
      ia.CRL = std::move(*items);
    } else if (e->IsContext(1) && e->constructed()) {
      auto items = ReadItems(e->content);
      if (!items) return Fail(items.error());
      ia.OCSP = std::move(*items);
    } else if (e->IsContext(2) && e->constructed()) {
      auto seq = der::ParseSingle(e->content);
      if (!seq || seq->tag != der::kSequence) return Fail("revocation: other revocation info is not a SEQUENCE");
      der::Reader in(seq->content);
      auto type = in.Expect(der::kOID);
      if (!type) return Fail(type.error());
      auto oid = der::ReadOID(*type);
      if (!oid) return Fail(oid.error());
      // The value is whatever follows the OID inside the SEQUENCE, kept raw and possibly empty.
      ia.Other = {*oid, std::string(in.rest())};
    } else {
      return Fail("revocation: unexpected element in record");
    }
  }
  return ia;
}

namespace {
// An empty list becomes JSON null; each item wraps its base64 bytes in fixed Class, Tag,
// IsCompound and Bytes fields.
nlohmann::json ItemsJSON(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& item : items) {
    arr.push_back({{"Class", 0},
                   {"Tag", 0},
                   {"IsCompound", false},
                   {"Bytes", nullptr},
                   {"FullBytes", common::Base64Encode(item)}});
  }
  return arr;
}

Result<std::vector<std::string>> ItemsFromJSON(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  // A missing or null key yields an empty list, mirroring ItemsJSON's null for an empty one.
  if (!j.contains(key) || j.at(key).is_null()) return out;
  const auto& arr = j.at(key);
  if (!arr.is_array()) return Fail(common::Errorf("revocation data: {} is not a list", key));
  for (const auto& item : arr) {
    if (!item.is_object() || !item.contains("FullBytes") || !item.at("FullBytes").is_string()) {
      return Fail(common::Errorf("revocation data: {} item without FullBytes", key));
    }
    std::string bytes;
    if (!common::Base64Decode(item.at("FullBytes").get<std::string>(), bytes)) {
      return Fail(common::Errorf("revocation data: {} item is not base64", key));
    }
    out.push_back(std::move(bytes));
  }
  return out;
}
}  // namespace

nlohmann::json ToJSON(const InfoArchival& ia) {
  nlohmann::json other = {{"Type", nullptr}, {"Value", nullptr}};
  if (!ia.Other.empty()) {
    // Not filled by the system; kept readable for completeness.
    nlohmann::json arcs = nlohmann::json::array();
    for (auto a : ia.Other.Type.arcs()) arcs.push_back(a);
    other["Type"] = arcs;
    // An empty value becomes null, as ItemsJSON does for an empty list.
    other["Value"] = ia.Other.Value.empty() ? nlohmann::json(nullptr) : nlohmann::json(common::Base64Encode(ia.Other.Value));
  }
  return {{"CRL", ItemsJSON(ia.CRL)}, {"OCSP", ItemsJSON(ia.OCSP)}, {"Other", other}};
}

Result<InfoArchival> FromJSON(const nlohmann::json& j) {
  InfoArchival ia;
  // A null state reads as an empty record; Other is never read back, so it is always empty after
  // FromJSON.
  if (j.is_null()) return ia;
  if (!j.is_object()) return Fail("revocation data: not an object");
  auto crl = ItemsFromJSON(j, "CRL");
  if (!crl) return Fail(crl.error());
  auto ocsp = ItemsFromJSON(j, "OCSP");
  if (!ocsp) return Fail(ocsp.error());
  ia.CRL = std::move(*crl);
  ia.OCSP = std::move(*ocsp);
  return ia;
}

}  // namespace pdfsign::revocation
