// PDF signing through the API shows up on the console dashboard while the
// program runs in a real terminal (tmux): one row per attempt, "ok" for a
// signed document, "err: " and the reason for a failed one.
#include <gtest/gtest.h>

#include <thread>

#include "console/child.h"
#include "console/tmux.h"
#include "signcheck/signcheck.h"
#include "token_setup.h"

namespace signpdftest {
namespace {

using namespace std::chrono_literals;
using console::testing::LineWith;
using console::testing::Quoted;
using console::testing::Shell;
using console::testing::Tmux;

// Starts the agent inside a detached 140x40 tmux session so its dashboard is drawn on a real
// terminal, signs one PDF that succeeds and one that fails, then reads both rows off the captured
// screen.
TEST(SignPDFDashboard, ShowsSignedAndFailedDocuments) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TokenSetup setup;
  // Every request to /tsa-down is answered 503, so a signing that names it as its timestamp
  // authority fails; the second upload relies on this to get its 500.
  setup.services.Set("/tsa-down", 503, "maintenance");
  const int port = console::testing::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Tmux tmux("chipkey-signpdf");
  // CHIPKEY_TSA_URL is set empty so the first upload asks no authority; only the second names one,
  // through its tsa_url form field.
  tmux.Run("new-session -d -s t -x 140 -y 40 -e CHIPKEY_ADDR=" + addr + " -e CHIPKEY_PKCS11_MODULES=" +
           testsupport::SoftHsmToken::ModulePath() + " -e SOFTHSM2_CONF=" +
           Quoted(setup.token.confPath().string()) + " -e CHIPKEY_TSA_URL= -e CHIPKEY_FORCE_LISTEN= " +
           Quoted(console::testing::ChipkeyPath()));
  // The client connects only after the "Listening" line is on screen, so the port is known to be
  // open.
  ASSERT_TRUE(tmux.WaitFor("Listening " + addr, 30s)) << tmux.Capture();

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60s);
  const std::string token = LoginAndSelect(c);
  ASSERT_FALSE(token.empty());
  const std::string pdf = testpdfs::Make({.pageTree = {1}});
  auto ok = c.Post("/api/sign-pdf", Bearer(token),
                   httplib::MultipartFormDataItems{{"pdf", pdf, "raport.pdf", "application/pdf"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  auto failed = c.Post("/api/sign-pdf", Bearer(token),
                       httplib::MultipartFormDataItems{{"pdf", pdf, "anexa.pdf", "application/pdf"},
                                                       {"tsa_url", setup.services.URL("/tsa-down"), "", ""}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500) << failed->body;

  // The second file name showing up means both rows are drawn, so the single capture that follows
  // holds both of them.
  ASSERT_TRUE(tmux.WaitFor("anexa.pdf", 10s)) << tmux.Capture();
  const std::string screen = tmux.Capture();
  const std::string okRow = LineWith(screen, "raport.pdf");
  EXPECT_NE(okRow.find("Ion Popescu"), std::string::npos) << screen;
  EXPECT_NE(okRow.find(" ok"), std::string::npos) << screen;
  const std::string errRow = LineWith(screen, "anexa.pdf");
  EXPECT_NE(errRow.find("Ion Popescu"), std::string::npos) << screen;
  EXPECT_NE(errRow.find("err: "), std::string::npos) << screen;
  // The counter has to read 2 because the failed attempt is counted too, not only the signed
  // document.
  EXPECT_NE(screen.find("Events 2"), std::string::npos) << screen;

  // Sends q to the program in the session; nothing here checks that it actually exits.
  tmux.Run("send-keys -t t q");
}

}  // namespace
}  // namespace signpdftest
