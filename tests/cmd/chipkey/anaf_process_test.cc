// The anaf subcommand as a process: usage and flag errors, where the PIN
// comes from, and both commands against Apache with mod_ssl, the key on a
// SoftHSM2 token.
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apache_server.h"
#include "console/child.h"
#include "common/text.h"
#include "relay_broker/broker_process.h"
#include "relay/stores.h"
#include "scripts.h"
#include "testpki/testpki.h"

namespace console::testing {
namespace {

using namespace std::chrono_literals;
// The user PIN of the test token. Tests pipe it on stdin or save it in the store.
constexpr char kPIN[] = "246802";

// The usage text the anaf subcommand prints on stderr for a missing or unknown subcommand, or for
// a descarca call without both -id and -out.
const std::string kUsage =
    "folosire:\n  chipkey anaf lista [-zile N] [-pin-stdin]\n"
    "  chipkey anaf descarca -id <id> -out <fișier> [-pin-stdin]\n";
// The stderr text for a run without -pin-stdin when the store holds no PIN.
const std::string kNoStoredPIN =
    "PIN indisponibil în store: deblochează tokenul din tray (sau folosește -pin-stdin)\n";

// The flag help that -h prints and that follows each flag error, with the subcommand's name in its
// first line.
std::string Flags(const std::string& name) {
  return "Usage of " + name +
         ":\n"
         "  -id string\n    \tid-ul mesajului de descărcat\n"
         "  -out string\n    \tfișierul de ieșire pentru descărcare\n"
         "  -pin-stdin\n    \tcitește PIN-ul de pe stdin în loc de DPAPI store\n"
         "  -zile int\n    \tcâte zile în urmă pentru listaMesaje (default 60)\n";
}

// What a finished child left behind: its exit status, and everything it wrote to stdout and
// stderr.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

// The token, the service and a private home, shared by the tests.
struct World {
  // A private home directory, so the children's config, data and PIN store stay out of the real
  // user's.
  testsupport::TempDir home;
  testsupport::TestPKI pki = testsupport::TestPKI::Create();
  testsupport::CertKey server =
      testsupport::Issue({.commonName = "localhost", .extendedKeyUsage = "serverAuth"}, &pki.intermediate);
  testsupport::SoftHsmToken token{"ANAF Consola", kPIN};
  // The HTTPS service requires a client certificate issued under the test root, and it runs the
  // scripts that answer the subcommand's requests.
  anaftest::ApacheServer apache{{
      .serverChainPEM = server.certPEM + pki.intermediate.certPEM,
      .serverKeyPEM = server.keyPEM,
      .clientCAPEM = pki.root.certPEM,
      .cgiScript = anaftest::kServiceScript,
      .nphScript = anaftest::kRawScript,
  }};

  // The leaf certificate goes in with its private key and object ID 0x01. The intermediate goes in
  // as a certificate only, with ID 0x02, so the chain can be built from the token. The root is
  // written to the home for SSL_CERT_FILE, so the child trusts the service.
  World() {
    token.Import(pki.leaf, "Certificat calificat", "\x01");
    const testsupport::ImportParts certOnly{.certificate = true, .privateKey = false};
    token.Import(pki.intermediate, "Emitent", "\x02", certOnly);
    testsupport::WriteFile(home.path() / "root.pem", pki.root.certPEM);
  }
};

// The token and the service start once for the whole suite and are shared by every test, since
// building them is slow.
class AnafProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // The child's environment: config and data under the private home, the token's module and
  // configuration, the local service as the ANAF host, and the relay slot and certificate index
  // variables set empty.
  static std::map<std::string, std::string> Env() {
    const auto& h = world_->home.path();
    return {{"XDG_CONFIG_HOME", (h / "config").string()},
            {"XDG_DATA_HOME", (h / "data").string()},
            {"CHIPKEY_PKCS11_MODULES", testsupport::SoftHsmToken::ModulePath()},
            {"SOFTHSM2_CONF", world_->token.confPath().string()},
            {"SSL_CERT_FILE", (h / "root.pem").string()},
            {"CHIPKEY_ANAF_HOST", world_->apache.HostPort()},
            {"CHIPKEY_RELAY_SLOT_INDEX", ""},
            {"CHIPKEY_RELAY_CERT_INDEX", ""}};
  }
  // Each run is a fresh process with the suite's environment, given up to 60 s to end.
  static Outcome Run(const std::vector<std::string>& args, const ChildInput& input = {}) {
    Child child(args, Env(), input);
    auto status = child.Wait(60s);
    return {status, child.out(), child.err()};
  }
  // Feeds the given bytes to the child's stdin through a pipe; an empty string gives an immediate
  // end of file.
  static ChildInput Piped(const std::string& data) { return {ChildInput::kPipe, data}; }

  static World* world_;
};
World* AnafProcessTest::world_ = nullptr;

TEST_F(AnafProcessTest, UsageAndFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"anaf"}, 2, kUsage},
      {{"anaf", "verifica"}, 2, kUsage},
      // Refused before any PIN is read (one is piped in).
      {{"anaf", "descarca", "-id", "123"}, 2, kUsage},
      {{"anaf", "descarca", "-out", "x.zip"}, 2, kUsage},
      {{"anaf", "lista", "-h"}, 0, Flags("anaf lista")},
      {{"anaf", "descarca", "--help"}, 0, Flags("anaf descarca")},
      {{"anaf", "lista", "-zile", "x"}, 2, "invalid value \"x\" for flag -zile: parse error\n" + Flags("anaf lista")},
      {{"anaf", "lista", "-zile"}, 2, "flag needs an argument: -zile\n" + Flags("anaf lista")},
      {{"anaf", "lista", "-nope"}, 2, "flag provided but not defined: -nope\n" + Flags("anaf lista")},
      {{"anaf", "lista", "-pin-stdin=da"}, 2,
       "invalid boolean value \"da\" for -pin-stdin: parse error\n" + Flags("anaf lista")},
  };
  // A PIN is piped in every case, so each refusal shown comes from argument checks and not from a
  // missing PIN. Nothing may reach stdout.
  for (const auto& c : cases) {
    auto r = Run(c.args, Piped(std::string(kPIN) + "\n"));
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
}

TEST_F(AnafProcessTest, WithoutAPINNothingReachesTheToken) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {"nothing stored", {"anaf", "lista"}, "", kNoStoredPIN},
      {"nothing piped", {"anaf", "lista", "-pin-stdin"}, "", "nu am putut citi PIN-ul de pe stdin: EOF\n"},
      // An empty PIN would be a failed login on the token, which counts
      // towards locking it.
      {"empty line", {"anaf", "lista", "-pin-stdin"}, "\n", "nu am putut citi PIN-ul de pe stdin: PIN gol\n"},
      {"blanks", {"anaf", "lista", "-pin-stdin"}, " \t \r\n", "nu am putut citi PIN-ul de pe stdin: PIN gol\n"},
  };
  // Exit status 3 means no usable PIN was obtained, so the token was never asked to log in.
  for (const auto& c : cases) {
    auto r = Run(c.args, Piped(c.input));
    EXPECT_EQ(r.status, 3) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // A PIN the token rejects ends with status 4, and the token's error appears on its own line of
  // stderr.
  auto wrong = Run({"anaf", "lista", "-pin-stdin"}, Piped("000000\n"));
  EXPECT_EQ(wrong.status, 4);
  EXPECT_NE(wrong.err.find("\ntoken: PIN respins de token: "), std::string::npos) << wrong.err;
}

TEST_F(AnafProcessTest, ListsWithThePINPipedWithOrWithoutALineFeed) {
  // The PIN is accepted with a trailing LF, with no line end at all, and with blanks and CRLF
  // around it, so surrounding whitespace is trimmed. The service's body, leading whitespace
  // included, is printed unchanged with one LF added.
  for (const std::string& input : {std::string(kPIN) + "\n", std::string(kPIN), "  " + std::string(kPIN) + " \r\n"}) {
    auto r = Run({"anaf", "lista", "-zile", "7", "-pin-stdin"}, Piped(input));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, " \r\n\t\n{\"mesaje\":[],\"cerere\":\"zile=7\"}\n");
    // Among the process log's lines.
    EXPECT_NE(r.err.find("\ntoken: ANAF Consola | cert: Ion Popescu\n"), std::string::npos) << r.err;
  }
  // The count is passed on as given, even when it is not positive.
  auto zero = Run({"anaf", "lista", "-zile=0", "-pin-stdin"}, Piped(kPIN));
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_EQ(zero.out, " \r\n\t\n{\"mesaje\":[],\"cerere\":\"zile=0\"}\n");
}

// The variables are set in this process too, so SavePIN writes the same store the child reads.
TEST_F(AnafProcessTest, ListsWithTheStoredPIN) {
  // The store is read by the child with the same home.
  for (const auto& [k, v] : Env()) setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(relay::SavePIN(kPIN));
  auto r = Run({"anaf", "lista"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " \r\n\t\n{\"mesaje\":[],\"cerere\":\"zile=60\"}\n");
  EXPECT_TRUE(relay::ForgetPIN());
  // Afterwards every variable except SOFTHSM2_CONF is unset again.
  for (const auto& [k, v] : Env()) {
    if (k != "SOFTHSM2_CONF") unsetenv(k.c_str());
  }
}

// A rejected stored PIN is erased from the store, so scheduled runs do not keep spending the
// token's tries.
TEST_F(AnafProcessTest, AStoredPINTheTokenRejectsIsErased) {
  for (const auto& [k, v] : Env()) setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(relay::SavePIN("135791"));
  auto r = Run({"anaf", "lista"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("\ntoken: PIN respins de token: "), std::string::npos) << r.err;
  // Sent again by every scheduled run, it would spend one of the token's
  // tries each time.
  EXPECT_FALSE(relay::HasStoredPIN());
  // A PIN typed on standard input was never stored; nothing is erased for it.
  ASSERT_TRUE(relay::SavePIN(kPIN));
  // A fresh PIN is stored first, then a wrong one is typed on stdin. The status is still 4, but
  // the stored PIN survives.
  auto typed = Run({"anaf", "lista", "-pin-stdin"}, Piped("135791\n"));
  EXPECT_EQ(typed.status, 4) << typed.err;
  EXPECT_TRUE(relay::HasStoredPIN());
  EXPECT_TRUE(relay::ForgetPIN());
  for (const auto& [k, v] : Env()) {
    if (k != "SOFTHSM2_CONF") unsetenv(k.c_str());
  }
}

// An existing file with mode 0644 is replaced. The result must have mode 0600 and leave no ".tmp"
// file behind.
TEST_F(AnafProcessTest, DownloadsIntoAFileOnlyTheUserReads) {
  auto out = world_->home.path() / "mesaj.zip";
  testsupport::WriteFile(out, "an older file, replaced");
  chmod(out.c_str(), 0644);
  auto r = Run({"anaf", "descarca", "-id", "12&34", "-out", out.string(), "-pin-stdin"}, Piped(kPIN));
  ASSERT_EQ(r.status, 0) << r.err;
  // The "&" in the id reaches the service percent-encoded as "%26", and the script's reply shows
  // the id it received.
  const std::string body = std::string("PK\x03\x04") + " document id=12%2634";
  EXPECT_EQ(r.out, "scris " + out.string() + " (" + std::to_string(body.size()) + " bytes, application/zip)\n");
  EXPECT_EQ(testsupport::ReadFile(out), body);
  struct stat st{};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(out.string() + ".tmp"));
}

// Status 5 covers the service answering HTML instead of JSON or a document, and an output path
// whose directory does not exist. In neither case is anything printed on stdout.
TEST_F(AnafProcessTest, ServiceAndFileFailuresEndWithFive) {
  struct Case {
    std::vector<std::string> args;
    std::string errStart;
  } cases[] = {
      {{"anaf", "lista", "-zile", "2", "-pin-stdin"},
       "listaMesaje: răspuns ne-JSON de la ANAF (autentificarea certificatului nu s-a făcut): <html>"},
      {{"anaf", "descarca", "-id", "html", "-out", (world_->home.path() / "x.zip").string(), "-pin-stdin"},
       "descarcare: răspuns HTML în loc de document (autentificarea certificatului nu s-a făcut): <html>"},
      {{"anaf", "descarca", "-id", "1", "-out", (world_->home.path() / "nu-exista" / "x.zip").string(), "-pin-stdin"},
       "scrierea fișierului a eșuat: "},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, Piped(kPIN));
    EXPECT_EQ(r.status, 5) << c.args[1];
    EXPECT_NE(r.err.find("\n" + c.errStart), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  // A failed download creates no output file.
  EXPECT_FALSE(std::filesystem::exists(world_->home.path() / "x.zip"));
}

// `relay run` with the signer on the token answers the portal's ANAF
// requests through the tunnel with the same token's certificate.
TEST_F(AnafProcessTest, RelayRunAnswersANAFRequestsThroughTheTunnel) {
  // A broker and a home of the test's own, separate from the suite's, so enrolment state does not
  // leak into other tests.
  testsupport::RelayBroker broker;
  testsupport::TempDir home;
  // One trust file for the broker's CA and the service's.
  testsupport::WriteFile(home.path() / "roots.pem",
                         testsupport::ReadFile(broker.caFile()) + world_->pki.root.certPEM);
  auto env = Env();
  env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  env["XDG_DATA_HOME"] = (home.path() / "data").string();
  env["SSL_CERT_FILE"] = (home.path() / "roots.pem").string();
  env["RELAY_BROKER_URL"] = broker.URL();
  env["CHIPKEY_RELAY_REAL_SIGNER"] = "1";
  {
    // Enrolment runs to its end in its own scope before the long-running "relay run" starts.
    Child enroll({"relay", "enroll", "CODE-1"}, env);
    ASSERT_EQ(enroll.Wait(), 0) << enroll.err();
  }
  Child run({"relay", "run"}, env, Piped(std::string(kPIN) + "\n"));
  // The broker reports auth_ok once the running relay has logged in. The PIN it needs for the
  // token is read from stdin.
  ASSERT_TRUE(broker.Next("auth_ok", 30s)) << run.err();
  // The broker sends an anaf-request frame. The relay must answer with an anaf-result frame that
  // has the same id, and a payload carrying the service's body in base64 and its content type.
  broker.Command({{"cmd", "send"},
                  {"frame", {{"t", "anaf-request"}, {"id", "a1"}, {"payload", {{"cmd", "lista"}, {"zile", 5}}}}}});
  auto ev = broker.NextFrame("anaf-result", 30s);
  ASSERT_TRUE(ev) << run.err();
  const std::string body = " \r\n\t\n{\"mesaje\":[],\"cerere\":\"zile=5\"}";
  EXPECT_EQ((*ev)["frame"], nlohmann::json({{"t", "anaf-result"},
                                            {"id", "a1"},
                                            {"payload", {{"body_b64", common::Base64Encode(body)},
                                                         {"content_type", "application/json"}}}}));
  // SIGTERM ends the relay with status 0.
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
}

// A service that takes connections on loopback and never answers.
class SilentService {
 public:
  // The port is left as zero, so bind picks a free loopback port, which getsockname then reads
  // back.
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(a.sin_port);
    // Connections are accepted and kept open without ever being read or answered, so a client
    // waits for a reply that never comes.
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Shutting down the listening socket in the destructor makes accept fail, which ends this
        // loop.
        if (c < 0) return;
        held_.push_back(c);
        ++accepted;
      }
    });
  }
  // The thread is joined before the held sockets are closed, so the destructor never touches held_
  // while the thread still can.
  ~SilentService() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  // Read by the accepting thread and then by the destructor, but only after the join.
  std::vector<int> held_;  // touched by the accepting thread, then by the destructor
  std::thread accepter_;
};

// Ctrl+C ends `relay run` at once even while the portal's ANAF queries wait
// on a service that never answers: one in its exchange (which alone could
// take a minute per hop), two queued behind it.
TEST_F(AnafProcessTest, RelayRunStopsAtOnceWhileANAFQueriesWait) {
  // The ANAF host points at the silent service, so any query hangs in its exchange until the relay
  // stops it.
  testsupport::RelayBroker broker;
  testsupport::TempDir home;
  SilentService silent;
  testsupport::WriteFile(home.path() / "roots.pem",
                         testsupport::ReadFile(broker.caFile()) + world_->pki.root.certPEM);
  auto env = Env();
  env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  env["XDG_DATA_HOME"] = (home.path() / "data").string();
  env["SSL_CERT_FILE"] = (home.path() / "roots.pem").string();
  env["RELAY_BROKER_URL"] = broker.URL();
  env["CHIPKEY_RELAY_REAL_SIGNER"] = "1";
  env["CHIPKEY_ANAF_HOST"] = silent.HostPort();
  {
    Child enroll({"relay", "enroll", "CODE-1"}, env);
    ASSERT_EQ(enroll.Wait(), 0) << enroll.err();
  }
  Child run({"relay", "run"}, env, Piped(std::string(kPIN) + "\n"));
  ASSERT_TRUE(broker.Next("auth_ok", 30s)) << run.err();
  // Three queries are sent in a row.
  for (const char* id : {"a1", "a2", "a3"}) {
    broker.Command({{"cmd", "send"}, {"frame", {{"t", "anaf-request"}, {"id", id}, {"payload", {{"cmd", "lista"}}}}}});
  }
  // The loop waits up to about 10 s, in 10 ms steps, for the first query to connect.
  for (int i = 0; i < 1000 && silent.accepted == 0; i++) std::this_thread::sleep_for(10ms);
  // Exactly one connection shows the queries run one at a time: the other two wait in a queue.
  ASSERT_EQ(silent.accepted, 1) << run.err();
  run.Signal(SIGINT);
  // Well within one exchange's limit (60 s) on a loaded machine; the stop
  // itself takes a few polling slices of 20 to 50 ms.
  EXPECT_EQ(run.Wait(3s), 0) << run.err();
  // The count must still be one after the stop, so no queued query started once the relay was told
  // to end.
  EXPECT_EQ(silent.accepted, 1) << "a query went on after the stop";
}

}  // namespace
}  // namespace console::testing
