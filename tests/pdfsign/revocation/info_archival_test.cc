// The archival record's DER: it is signed as an attribute, so its bytes must
// be exactly the standard encoding that validators read.
#include <gtest/gtest.h>

#include "pdfsign/revocation/revocation.h"
#include "pkcs7/der.h"

namespace pdfsign::revocation {
namespace {

namespace der = pkcs7::der;

// Each expected encoding is built with the der helpers, not by the record's own encoder, and each
// case must also survive Unmarshal with both lists unchanged.
TEST(InfoArchival, Encoding) {
  // The items are small DER SEQUENCEs; the record treats each as an opaque item and copies it into
  // the encoding byte for byte.
  const std::string crl = der::Sequence({der::Integer(1)});
  const std::string ocsp1 = der::Sequence({der::OctetString("first")});
  const std::string ocsp2 = der::Sequence({der::OctetString("second")});
  struct Case {
    const char* name;
    InfoArchival ia;
    std::string want;
  };
  InfoArchival both;
  ASSERT_TRUE(both.AddCRL(crl).has_value());
  ASSERT_TRUE(both.AddOCSP(ocsp1).has_value());
  ASSERT_TRUE(both.AddOCSP(ocsp2).has_value());
  InfoArchival onlyOCSP;
  ASSERT_TRUE(onlyOCSP.AddOCSP(ocsp1).has_value());
  // With both kinds present, the CRL list comes first as [0], then the OCSP answers as [1] in the
  // order added; a kind with no items is left out.
  const std::vector<Case> cases = {
      {"empty record is an empty SEQUENCE", InfoArchival{}, std::string("\x30\x00", 2)},
      {"only OCSP uses [1]", onlyOCSP, der::Sequence({der::Explicit(1, der::Sequence({ocsp1}))})},
      {"CRL [0] before OCSP [1], items unchanged", both,
       der::Sequence({der::Explicit(0, der::Sequence({crl})), der::Explicit(1, der::Sequence({ocsp1, ocsp2}))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ia.Marshal(), c.want);
    auto back = InfoArchival::Unmarshal(c.ia.Marshal());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->CRL, c.ia.CRL);
    EXPECT_EQ(back->OCSP, c.ia.OCSP);
  }
  // Pins the dotted string form of the attribute's OID.
  EXPECT_EQ(OIDRevocationInfoArchival.String(), "1.2.840.113583.1.1.8");
}

// The JSON form of a record: empty lists are written as null, each OCSP item is an object whose
// bytes sit in FullBytes, and Other is always present.
TEST(InfoArchival, JSONFormOfThePreparedState) {
  InfoArchival ia;
  ASSERT_TRUE(ia.AddOCSP(std::string("\x30\x03\x02\x01\x07", 5)).has_value());
  const nlohmann::json j = ToJSON(ia);
  EXPECT_EQ(j.dump(),
            R"({"CRL":null,"OCSP":[{"Bytes":null,"Class":0,"FullBytes":"MAMCAQc=","IsCompound":false,"Tag":0}],)"
            R"("Other":{"Type":null,"Value":null}})");
  auto back = FromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->OCSP, ia.OCSP);
  EXPECT_TRUE(back->CRL.empty());

  EXPECT_EQ(ToJSON(InfoArchival{}).dump(), R"({"CRL":null,"OCSP":null,"Other":{"Type":null,"Value":null}})");
  // FromJSON fails on FullBytes that are not valid base64 and on an OCSP field that is not an
  // array.
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"CRL":[{"FullBytes":"***"}]})")).has_value());
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"OCSP":"x"})")).has_value());
}

}  // namespace
}  // namespace pdfsign::revocation
