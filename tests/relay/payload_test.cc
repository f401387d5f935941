// The request and answer payloads of remote signing: strict decoding of the
// numbers, member order and omissions when written.
#include <gtest/gtest.h>

#include "relay/signer.h"

namespace relay {
namespace {

TEST(SignPayloadTest, DecodesEveryMember) {
  // The unknown member "extra" is ignored, and "expected_cert_sha256" is kept in its original
  // case.
  auto p = DecodeSignPayload(R"({"pdf_b64":"JVBERi0=","content_sha256":"ab","doc_name":"Contract.pdf","page":2,
      "llx":10.5,"lly":-3,"scale":0.75,"reason":"Aprob","expected_cert_sha256":"CD","extra":[1]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, (SignPayload{.PDFB64 = "JVBERi0=", .ContentSHA256 = "ab", .DocName = "Contract.pdf", .Page = 2,
                             .LLX = 10.5, .LLY = -3, .Scale = 0.75, .Reason = "Aprob", .ExpectedCertSHA256 = "CD"}));
  // A null member decodes to the member's default.
  auto empty = DecodeSignPayload(R"({"pdf_b64":null,"page":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SignPayload{});
}

TEST(SignPayloadTest, RefusesWhatDoesNotFit) {
  // Page must be an integer token within int64, so 1.0, "2" and values one past either end are
  // refused. Coordinates and scale must be finite numbers, and the box they form must be finite
  // too: 1.7e308 scaled by 1e306 overflows a double.
  for (const char* bad : {
           R"([1])",
           R"({"pdf_b64":5})",
           R"({"reason":["a"]})",
           R"({"page":1.0})",                    // an integer must be written as one
           R"({"page":"2"})",
           R"({"page":9223372036854775808})",    // one past the largest
           R"({"page":-9223372036854775809})",
           R"({"llx":"1"})",
           R"({"llx":1e400})",
           R"({"scale":1e308})",                 // finite, but the box is not
           R"({"llx":1.7e308,"scale":1e306})",
           R"({"lly":-1.7e308,"scale":1e307})",
       }) {
    EXPECT_FALSE(DecodeSignPayload(bad)) << bad;
  }
  // INT64_MAX is accepted. LLX of -1e300 with a scale of -1e308 passes because the box check
  // treats that scale as 1, leaving a box corner at -1e300.
  auto big = DecodeSignPayload(R"({"page":9223372036854775807,"llx":-1e300,"scale":-1e308})");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->Page, INT64_MAX);
  EXPECT_EQ(big->Scale, -1e308) << "a scale of 0 or less counts as 1 for the box, and is kept as received";
}

TEST(SignPayloadTest, EncodesInOrderLeavingOutEmptyHashes) {
  // Members come out in a fixed order. The two hash members are left out when empty, all others
  // are always written, and floating values always carry a decimal point (0.0, 1.0).
  EXPECT_EQ(EncodeSignPayload(SignPayload{.PDFB64 = "QQ==", .DocName = "d", .Page = 1, .LLX = 1.5, .Scale = 1, .Reason = "r"}),
            R"({"pdf_b64":"QQ==","doc_name":"d","page":1,"llx":1.5,"lly":0.0,"scale":1.0,"reason":"r"})");
  SignPayload all{.ContentSHA256 = "h", .ExpectedCertSHA256 = "c"};
  EXPECT_EQ(EncodeSignPayload(all),
            R"({"pdf_b64":"","content_sha256":"h","doc_name":"","page":0,"llx":0.0,"lly":0.0,"scale":0.0,"reason":"","expected_cert_sha256":"c"})");
  // Encoding and then decoding gives back an equal payload.
  auto back = DecodeSignPayload(EncodeSignPayload(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

}  // namespace
}  // namespace relay
