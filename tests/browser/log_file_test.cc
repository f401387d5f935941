// The console agent's log file after a whole signing session over HTTP: the
// lines it printed are there, in a private file, and none of the secrets
// that passed through the agent is.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "console/child.h"
#include "pdfs/pdfs.h"
#include "token_setup.h"

namespace signpdftest {
namespace {

using namespace std::chrono_literals;

// XDG_STATE_HOME points at a temporary directory, so the log file lands in
// state/chipkey/chipkey.log; CHIPKEY_DEBUG_PKCS11 turns on the token layer's debug lines, which
// the file must then also hold.
TEST(ConsoleLogFile, HoldsTheSessionButNoSecret) {
  TokenSetup setup;
  testsupport::TempDir state;
  const int port = console::testing::FreePort();
  console::testing::Child agent({"-addr", "127.0.0.1:" + std::to_string(port)},
                                {{"CHIPKEY_PKCS11_MODULES", testsupport::SoftHsmToken::ModulePath()},
                                 {"SOFTHSM2_CONF", setup.token.confPath().string()},
                                 {"CHIPKEY_TSA_URL", ""},
                                 {"CHIPKEY_DEBUG_PKCS11", "1"},
                                 {"XDG_STATE_HOME", state.path().string()}});
  ASSERT_TRUE(agent.WaitForStderr("(headless)\n", 30s)) << agent.err();

  // Each secret is a distinct marked string, so any find in the log can only match that secret;
  // the wrong PIN is used once, in a refused login before the real one.
  const std::string wrongPIN = "97531864";
  const std::string tsaPassword = "tsa-parola-5e1c";
  const std::string urlPassword = "url-parola-9d2b";
  const std::string documentText = "Contract confidential 7F3A91";
  const std::string rawData = "date brute 4C8E20";
  // The title carries documentText into the PDF bytes; the assertion proves it is really there, so
  // its absence from the log later means something.
  const std::string pdf = testpdfs::Make({.title = documentText});
  ASSERT_NE(pdf.find(documentText), std::string::npos);

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60s);
  // The refused login only needs a status other than 200; all that matters is that the rejected
  // PIN passed through the agent.
  auto refused = c.Post("/api/authenticate", httplib::Params{{"pin", wrongPIN}, {"slot_id", "0"}});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200);
  const std::string bearer = LoginAndSelect(c);
  ASSERT_FALSE(bearer.empty());
  // This signing sends a TSA username and password as form fields, so the password passes through
  // the agent on a successful timestamp.
  auto stamped = c.Post("/api/sign-pdf", Bearer(bearer),
                        httplib::MultipartFormDataItems{{"pdf", pdf, "contract.pdf", "application/pdf"},
                                                        {"tsa_url", setup.TSAURL(), "", ""},
                                                        {"tsa_username", "firma", "", ""},
                                                        {"tsa_password", tsaPassword, "", ""}});
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->status, 200) << stamped->body;
  // An authority that fails, named with its credentials in the address: the
  // failure is logged, the password is not.
  setup.services.Set("/tsa-down", 503, "maintenance");
  std::string downURL = setup.services.URL("/tsa-down");
  downURL.insert(std::string("http://").size(), "firma:" + urlPassword + "@");
  auto failed = c.Post("/api/sign-pdf", Bearer(bearer),
                       httplib::MultipartFormDataItems{{"pdf", pdf, "anexa.pdf", "application/pdf"},
                                                       {"tsa_url", downURL, "", ""}});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->status, 200);
  // A raw-data signature, so the signed bytes in rawData also pass through the agent.
  auto raw = c.Post("/api/sign", Bearer(bearer), httplib::Params{{"data", rawData}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200) << raw->body;
  c.Post("/api/logout", Bearer(bearer), "", "application/x-www-form-urlencoded");

  // The agent is stopped and waited for before the file is read, so nothing more can be written to
  // it afterwards.
  agent.Terminate();
  agent.Wait();

  const auto path = state.path() / "chipkey" / "chipkey.log";
  auto log = common::ReadFile(path);
  ASSERT_TRUE(log) << log.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 0777 mask drops the file-type bits; the remaining mode must be owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file has what standard error had: the start, the signatures, the
  // failure, the token layer's debug lines.
  for (const char* line : {"(headless)", "[SignPDF] sign success file=\"contract.pdf\"",
                                  "[SignPDF] sign failed file=\"anexa.pdf\"", "[pkcs11] "}) {
    EXPECT_NE(log->find(line), std::string::npos) << line << "\n" << *log;
  }
  struct Secret {
    const char* what;
    std::string text;
  } secrets[] = {
      {"PIN", kPIN},
      {"rejected PIN", wrongPIN},
      {"bearer token", bearer},
      {"TSA password", tsaPassword},
      {"password in the TSA address", urlPassword},
      {"document content", documentText},
      {"signed data", rawData},
  };
  // Every secret is checked twice, in the log file and in what the agent wrote to standard error.
  for (const auto& s : secrets) {
    EXPECT_EQ(log->find(s.text), std::string::npos) << s.what << " in the log:\n" << *log;
    EXPECT_EQ(agent.err().find(s.text), std::string::npos) << s.what << " on standard error";
  }
}

}  // namespace
}  // namespace signpdftest
