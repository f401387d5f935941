// The frame record: member order and omissions, and decoding that never
// throws whatever the broker sends.
#include "relay/frame.h"

#include <gtest/gtest.h>

#include "relay/config.h"

namespace relay {
namespace {

// "t" is always written, even when empty; every other member is written only when non-empty, and
// each frame ends in a newline.
TEST(FrameTest, EncodesInOrderAndLeavesOutEmptyMembers) {
  EXPECT_EQ(EncodeFrame(Frame{}), "{\"t\":\"\"}\n");
  EXPECT_EQ(EncodeFrame(Frame{.t = "hello", .agent_id = "0011223344556677"}),
            "{\"t\":\"hello\",\"agent_id\":\"0011223344556677\"}\n");
  // msg holds a quote and a non-ASCII letter, to show escaping and UTF-8 passthrough in the
  // expected text.
  Frame all{.t = "x", .code = "c", .a_pub = "a", .name = "n", .agent_id = "g", .p_pub = "p", .nonce = "o",
            .sig = "s", .id = "i", .msg = "m\"ș", .cert_sha256 = "h", .payload = R"({"k":[1,2]})", .approval = "true"};
  // payload and approval are raw JSON placed unquoted, so "true" comes out as the literal true and
  // the payload object is embedded as is.
  EXPECT_EQ(EncodeFrame(all),
            "{\"t\":\"x\",\"code\":\"c\",\"a_pub\":\"a\",\"name\":\"n\",\"agent_id\":\"g\",\"p_pub\":\"p\","
            "\"nonce\":\"o\",\"sig\":\"s\",\"id\":\"i\",\"msg\":\"m\\\"ș\",\"cert_sha256\":\"h\","
            "\"payload\":{\"k\":[1,2]},\"approval\":true}\n");
}

TEST(FrameTest, DecodesTheFirstValueAndKeepsRawMembers) {
  // Only the first JSON value is read and trailing text is ignored. The unknown member "extra" is
  // skipped, and object members payload and approval are kept as their raw JSON text.
  auto f = DecodeFrame(R"({"t":"sign-request","id":"r1","payload":{"a":1,"b":"x"},"approval":{"sig":"s"},"extra":5} trailing garbage)");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->t, "sign-request");
  EXPECT_EQ(f->id, "r1");
  EXPECT_EQ(f->payload, R"({"a":1,"b":"x"})");
  EXPECT_EQ(f->approval, R"({"sig":"s"})");
  // A null string member decodes as empty.
  auto nulls = DecodeFrame(R"({"t":"ping","id":null,"payload":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->id, "");
  EXPECT_EQ(nulls->payload, "");
  auto round = DecodeFrame(EncodeFrame(Frame{.t = "pong", .id = "7", .msg = "ă"}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->msg, "ă");
}

TEST(FrameTest, HostileMessagesAreErrors) {
  // Each input must give an error, not an exception: non-objects, wrong member types, truncated
  // input, 100000 levels of nesting, deep nesting inside payload, and invalid UTF-8.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2,3]",
      "\"text\"",
      "42",
      R"({"t":5})",
      R"({"t":"ping","id":7})",
      R"({"t":"ping","id":["a"]})",
      R"({"t":"ping","msg":{"x":1}})",
      R"({"t":"ping")",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"t":"x","payload":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
      "{\"t\":\"\xff\xfe\"}",
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c);
    EXPECT_FALSE(f) << c.substr(0, 40);
  }
  // Numbers out of every range are the payload decoder's business; the frame
  // decoder must only not throw on them.
  (void)DecodeFrame(R"({"t":"anaf-request","id":"1","payload":{"zile":1e999999,"n":123456789012345678901234567890}})");
}

// Units may be combined and fractional, so "1m30s" is 90s and "1.5s" is 1500ms. A bare "0" is
// allowed, but other bare numbers, signs, spaces, unknown units and malformed numbers give
// nullopt. 99999999999h is about 3.6e23 ns, past the range of nanoseconds, and also gives nullopt.
TEST(ConfigTest, ParseDuration) {
  using namespace std::chrono;
  struct Case {
    std::string in;
    std::optional<nanoseconds> out;
  } cases[] = {
      {"3s", seconds(3)},        {"500ms", milliseconds(500)}, {"1m30s", seconds(90)},
      {"1.5s", milliseconds(1500)}, {"70s", seconds(70)},      {"2h", hours(2)},
      {"0", nanoseconds(0)},     {"", std::nullopt},            {"3", std::nullopt},
      {"s", std::nullopt},       {"-3s", std::nullopt},         {"3 s", std::nullopt},
      {"3sec", std::nullopt},    {"1..5s", std::nullopt},       {"99999999999h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace relay
