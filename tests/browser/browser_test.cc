// The portal's view: the real chipkey program on a SoftHSM2 token, driven by
// a page in headless Chromium. From an allowed origin the page logs in,
// chooses the certificate and gets its PDF back signed; from a foreign one
// its POSTs are refused and no answer reaches it. The portal is a public
// https site: once the user lets it reach this computer (Local Network
// Access), it signs the same way; a page under a DNS name rebound to this
// computer reads nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/child.h"
#include "pdfs/pdfs.h"
#include "signcheck/signcheck.h"
#include "token_setup.h"

namespace signpdftest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* const kCORSHeaders[] = {
    "access-control-allow-origin",  "vary",
    "access-control-allow-credentials", "access-control-allow-methods",
    "access-control-allow-headers", "access-control-max-age",
};

class BrowserPortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup = new TokenSetup();
    port = console::testing::FreePort();
    agent = new console::testing::Child(
        {"-addr", "127.0.0.1:" + std::to_string(port)},
        {{"CHIPKEY_PKCS11_MODULES", testsupport::SoftHsmToken::ModulePath()},
         {"SOFTHSM2_CONF", setup->token.confPath().string()},
         {"CHIPKEY_TSA_URL", setup->TSAURL()}});
    started = agent->WaitForStderr("(headless)\n", 30s);
  }
  static void TearDownTestSuite() {
    agent->Terminate();
    agent->Wait();
    delete agent;
    delete setup;
  }
  void SetUp() override {
    if (!started) GTEST_FAIL() << "the agent did not start: " << agent->err();
    if (std::system("command -v node >/dev/null && test -x /usr/bin/chromium") != 0) {
      GTEST_SKIP() << "node or chromium is not installed";
    }
  }

  // Runs one flow of the driver; its JSON report.
  json Drive(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"node", std::string(CHIPKEY_SOURCE_DIR) + "/tests/browser/drive.mjs", "--api",
                                     "http://127.0.0.1:" + std::to_string(port), "--timeout", "90"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    int rc = testpdfs::Run(argv, &out, 120);
    // The report is the last line that is a JSON object; the browser may
    // write warnings of its own before it.
    size_t at = out.rfind("\n{");
    std::string line = out.substr(at == std::string::npos ? 0 : at + 1);
    json j = json::parse(line, nullptr, false);
    if (rc != 0 || j.is_discarded()) {
      ADD_FAILURE() << "driver exit " << rc << ":\n" << out;
      return json::object();
    }
    return j;
  }

  static std::vector<json> Requests(const json& report, const std::string& method, const std::string& path) {
    std::vector<json> out;
    for (const auto& r : report.value("network", json::array())) {
      if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  static TokenSetup* setup;
  static console::testing::Child* agent;
  static int port;
  static bool started;
};

TokenSetup* BrowserPortal::setup = nullptr;
console::testing::Child* BrowserPortal::agent = nullptr;
int BrowserPortal::port = 0;
bool BrowserPortal::started = false;

TEST_F(BrowserPortal, AllowedPageSignsAPDF) {
  testsupport::TempDir dir;
  const std::string input = testpdfs::Make({.pageTree = {1}});
  testsupport::WriteFile(dir.path() / "contract.pdf", input);
  const auto out = dir.path() / "signed.pdf";
  const int tsaBefore = setup->services.Hits("/tsa");

  json report = Drive({"--host", "localhost", "--flow", "sign", "--pin", kPIN, "--pdf",
                       (dir.path() / "contract.pdf").string(), "--out", out.string()});
  ASSERT_FALSE(report.contains("error")) << report.dump(1);
  const json& page = report["page"];
  EXPECT_EQ(page["steps"], json({{"slots", 200}, {"authenticate", 200}, {"certificates", 200}, {"select", 200},
                                 {"signPdf", 200}}))
      << report.dump(1);
  ASSERT_TRUE(std::filesystem::exists(out)) << report.dump(1);
  const std::string signedPdf = testsupport::ReadFile(out);
  EXPECT_EQ(setup->check.All(input, signedPdf), "");
  EXPECT_EQ(setup->services.Hits("/tsa"), tsaBefore + 1) << "CHIPKEY_TSA_URL of the agent was used";
  EXPECT_NE(signcheck::PrintCMS(signedPdf).find("id-smime-aa-timeStampToken"), std::string::npos);

  // What crossed the wire for the upload: 200 with the download headers and
  // the CORS headers for the page's origin.
  const std::string pageURL = report["pageURL"];
  const std::string origin = pageURL.substr(0, pageURL.find('/', 7));  // scheme, host and port
  auto posts = Requests(report, "POST", "/api/sign-pdf");
  ASSERT_EQ(posts.size(), 1u) << report.dump(1);
  EXPECT_EQ(posts[0]["status"], 200);
  EXPECT_EQ(posts[0]["headers"].value("content-disposition", ""), R"(attachment; filename="signed_contract.pdf")");
  EXPECT_EQ(posts[0]["headers"].value("access-control-allow-origin", ""), origin);
  EXPECT_EQ(page["disposition"], R"(attachment; filename="signed_contract.pdf")")
      << "the page reads the signed file's name";

  // Calls with a bearer token are not simple requests: each went through a
  // preflight, and the answers were what the browser needs to go on.
  // Chromium 120+ reports preflights through the protocol; should a build
  // not, the bearer-token calls above could only have succeeded after
  // correct preflight answers.
  auto preflights = Requests(report, "OPTIONS", "/api/sign-pdf");
  if (!preflights.empty()) {
    EXPECT_EQ(Requests(report, "OPTIONS", "/api/certificates").size(), 1u) << report.dump(1);
  }
  for (const auto& p : report["network"]) {
    if (p.value("method", "") != "OPTIONS") continue;
    EXPECT_EQ(p["status"], 204) << p.dump();
    const json& h = p["headers"];
    for (const char* name : kCORSHeaders) EXPECT_TRUE(h.contains(name)) << name << " missing: " << p.dump();
    EXPECT_EQ(h.value("access-control-allow-origin", ""), origin);
    EXPECT_EQ(h.value("access-control-allow-methods", ""), "GET, POST, OPTIONS");
    EXPECT_EQ(h.value("access-control-allow-headers", ""), "Content-Type, Authorization");
    EXPECT_EQ(h.value("access-control-allow-credentials", ""), "true");
    EXPECT_EQ(h.value("access-control-max-age", ""), "600");
    EXPECT_EQ(h.value("vary", ""), "Origin");
  }
  RecordProperty("preflights_seen", static_cast<int>(preflights.size()));
}

TEST_F(BrowserPortal, ForeignPageIsRefusedAndReadsNothing) {
  json report = Drive({"--host", "127.0.0.2", "--flow", "refused"});
  ASSERT_FALSE(report.contains("error")) << report.dump(1);
  const json& page = report["page"];
  for (const char* call : {"health", "slots", "authenticate", "signPdf"}) {
    EXPECT_EQ(page[call].value("readable", true), false) << call << ": " << report.dump(1);
  }
  // The POSTs were stopped by the agent; the GETs were answered, without
  // CORS headers, so the browser kept the answers from the page.
  for (const char* path : {"/api/authenticate", "/api/sign-pdf"}) {
    auto posts = Requests(report, "POST", path);
    ASSERT_EQ(posts.size(), 1u) << path << ": " << report.dump(1);
    EXPECT_EQ(posts[0]["status"], 403) << path;
    EXPECT_FALSE(posts[0]["headers"].contains("access-control-allow-origin")) << path;
  }
  for (const char* path : {"/api/health", "/api/slots"}) {
    auto gets = Requests(report, "GET", path);
    ASSERT_EQ(gets.size(), 1u) << path << ": " << report.dump(1);
    EXPECT_EQ(gets[0]["status"], 200) << path;
    EXPECT_FALSE(gets[0]["headers"].contains("access-control-allow-origin")) << path;
  }
  agent->WaitForStderr("no such line", 500ms);  // collects what the agent logged so far
  EXPECT_EQ(agent->err().find("file name=\"x.pdf\""), std::string::npos) << "the refused upload reached the endpoint";
}

const char* const kMisdirected =
    "misdirected request: the Host header must name this agent as 127.0.0.1, localhost or [::1] with its port";

TEST_F(BrowserPortal, HttpsPortalSignsOnceLoopbackAccessIsGranted) {
  testsupport::TempDir dir;
  const std::string input = testpdfs::Make({.pageTree = {1}});
  testsupport::WriteFile(dir.path() / "contract.pdf", input);
  const auto out = dir.path() / "signed.pdf";

  json report = Drive({"--https", "app.tindral.ro", "--loopback", "grant", "--flow", "sign", "--pin", kPIN, "--pdf",
                       (dir.path() / "contract.pdf").string(), "--out", out.string()});
  ASSERT_FALSE(report.contains("error")) << report.dump(1);
  RecordProperty("loopback_permission", report.value("granted", ""));
  const std::string pageURL = report["pageURL"];
  ASSERT_TRUE(pageURL.starts_with("https://app.tindral.ro:")) << pageURL;
  const json& page = report["page"];
  EXPECT_EQ(page["steps"], json({{"slots", 200}, {"authenticate", 200}, {"certificates", 200}, {"select", 200},
                                 {"signPdf", 200}}))
      << report.dump(1);
  EXPECT_EQ(page["disposition"], R"(attachment; filename="signed_contract.pdf")") << report.dump(1);
  ASSERT_TRUE(std::filesystem::exists(out)) << report.dump(1);
  EXPECT_EQ(setup->check.All(input, testsupport::ReadFile(out)), "");
  const std::string origin = pageURL.substr(0, pageURL.find('/', 8));
  auto posts = Requests(report, "POST", "/api/sign-pdf");
  ASSERT_EQ(posts.size(), 1u) << report.dump(1);
  EXPECT_EQ(posts[0]["headers"].value("access-control-allow-origin", ""), origin);
  EXPECT_EQ(posts[0]["headers"].value("access-control-expose-headers", ""),
            "Content-Disposition, X-Signature-Level, X-Signature-Warning, X-PDFA-Kept");
}

TEST_F(BrowserPortal, PublicPagesReadNothingWithoutPermissionOrFromForeignOrigins) {
  // The portal itself, before the user allowed it: the browser stops every
  // call before it reaches the agent.
  json denied = Drive({"--https", "app.tindral.ro", "--loopback", "ask", "--flow", "refused"});
  ASSERT_FALSE(denied.contains("error")) << denied.dump(1);
  for (const char* call : {"health", "slots", "authenticate", "signPdf"}) {
    EXPECT_EQ(denied["page"][call].value("readable", true), false) << call << ": " << denied.dump(1);
  }
  ASSERT_EQ(denied["network"].size(), 4u) << denied.dump(1);
  for (const auto& r : denied["network"]) {
    EXPECT_FALSE(r.contains("status")) << "no answer came back: " << r.dump();
    EXPECT_NE(r.value("cors", "").find("LocalNetworkAccess"), std::string::npos)
        << "stopped by the permission: " << r.dump();
  }

  // A foreign public https site that the user did let through: the agent's
  // origin check still withholds every answer and refuses its POSTs.
  json foreign = Drive({"--https", "tindral.ro.evil.test", "--loopback", "grant", "--flow", "refused"});
  ASSERT_FALSE(foreign.contains("error")) << foreign.dump(1);
  for (const char* call : {"health", "slots", "authenticate", "signPdf"}) {
    EXPECT_EQ(foreign["page"][call].value("readable", true), false) << call << ": " << foreign.dump(1);
  }
  for (const char* path : {"/api/authenticate", "/api/sign-pdf"}) {
    auto posts = Requests(foreign, "POST", path);
    ASSERT_EQ(posts.size(), 1u) << path << ": " << foreign.dump(1);
    EXPECT_EQ(posts[0]["status"], 403) << "the agent itself refused it: " << foreign.dump(1);
  }
  auto gets = Requests(foreign, "GET", "/api/health");
  ASSERT_EQ(gets.size(), 1u) << foreign.dump(1);
  EXPECT_EQ(gets[0]["status"], 200) << "the permission let it through to the agent";
  EXPECT_FALSE(gets[0]["headers"].contains("access-control-allow-origin"));
}

TEST_F(BrowserPortal, ReboundNameReadsNothing) {
  // The page's name resolves to this computer, so the browser takes the
  // agent for the page's own origin and would let it read every answer.
  json report = Drive({"--flow", "rebind", "--rebind", "rebind.evil.test"});
  ASSERT_FALSE(report.contains("error")) << report.dump(1);
  const json& page = report["page"];
  const json refusal = json({{"error", kMisdirected}});
  for (const char* what : {"about", "health", "slots"}) {
    EXPECT_EQ(page[what].value("status", 0), 421) << what << ": " << report.dump(1);
    EXPECT_EQ(json::parse(page[what].value("body", ""), nullptr, false), refusal) << what << ": " << report.dump(1);
  }
  for (const auto& r : report["network"]) {
    EXPECT_EQ(r.value("host", ""), "rebind.evil.test:" + std::to_string(port)) << r.dump();
  }
}

}  // namespace
}  // namespace signpdftest
