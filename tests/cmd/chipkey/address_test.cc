#include "cmd/chipkey/address.h"

#include <gtest/gtest.h>

#include "cmd/chipkey/app.h"

namespace console {
namespace {

TEST(ResolveAddrTest, Table) {
  struct Case {
    std::string flag, env, want;
  } cases[] = {
      {"", "", "127.0.0.1:5184"},
      {"9000", "", "127.0.0.1:9000"},  // a bare port stays on loopback
      {"", "9001", "127.0.0.1:9001"},
      {":9000", "", ":9000"},          // an explicit empty host is honoured
      {"0.0.0.0:9000", "", "0.0.0.0:9000"},
      {"[::1]:5184", "", "[::1]:5184"},
      {"127.0.0.1:7000", "127.0.0.1:8000", "127.0.0.1:7000"},  // the flag wins
      {"", "localhost:8000", "localhost:8000"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveAddr(c.flag, c.env), c.want) << c.flag << " / " << c.env;
}

TEST(HealthURLTest, Table) {
  struct Case {
    std::string addr;
    std::optional<std::string> want;
  } cases[] = {
      {"127.0.0.1:5184", "http://127.0.0.1:5184/api/health"},
      {":9000", "http://127.0.0.1:9000/api/health"},
      {"0.0.0.0:9000", "http://127.0.0.1:9000/api/health"},
      {"[::]:9000", "http://127.0.0.1:9000/api/health"},
      {"[::1]:5184", "http://[::1]:5184/api/health"},
      {"localhost:80", "http://localhost:80/api/health"},
      {"5184", std::nullopt},
      {"::1:5184", std::nullopt},
      {"[::1:5184", std::nullopt},
      {"[::1]5184:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HealthURL(c.addr), c.want) << c.addr;
}

TEST(ParseFlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    std::optional<int> exit;
    std::string message_starts;
  } cases[] = {
      {{}, "", std::nullopt, ""},
      {{"-addr", ":7000"}, ":7000", std::nullopt, ""},
      {{"-addr=:7000"}, ":7000", std::nullopt, ""},
      {{"--addr", "9000"}, "9000", std::nullopt, ""},
      {{"-addr", ":7000", "relay"}, ":7000", std::nullopt, ""},  // positional: ignored
      {{"extra", "-addr", ":7000"}, "", std::nullopt, ""},       // flags end at the first positional
      {{"--", "-addr", ":7000"}, "", std::nullopt, ""},
      {{"-port", "1"}, "", 2, "flag provided but not defined: -port\nUsage of chipkey:"},
      {{"-addr"}, "", 2, "flag needs an argument: -addr\nUsage of chipkey:"},
      {{"-h"}, "", 0, "Usage of chipkey:"},
  };
  for (const auto& c : cases) {
    auto got = ParseFlags(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.exitStatus, c.exit) << what;
    if (!c.exit) {
      EXPECT_EQ(got.flags.addr, c.addr) << what;
    }
    EXPECT_EQ(got.message.rfind(c.message_starts, 0), 0u) << got.message;
  }
  EXPECT_NE(Usage().find("listen address (host:port or :port); overrides $CHIPKEY_ADDR; defaults to 127.0.0.1:5184"),
            std::string::npos);
}

}  // namespace
}  // namespace console
