// How /api/sign-pdf and /api/extend-pdf take their uploads: a document of
// 100 MB signs, a body over the limit is refused before it is read, a body
// cut short says so, and only a few uploads are held in memory at once,
// counted across both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "pdfs/pdfs.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"
#include "web/form.h"
#include "web/sign_pdf.h"

namespace web {
namespace {

using nlohmann::json;

// One page drawing a large image, the shape of a scanned contract.
std::string ScannedPDF(size_t imageBytes) {
  std::string image(imageBytes, '\0');
  uint64_t x = 88172645463325252u;  // xorshift: bytes that do not compress
  for (size_t i = 0; i < image.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&image[i], &x, std::min<size_t>(8, image.size() - i));
  }
  const size_t side = 1000;
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                  "/BitsPerComponent 8 /Length {} >>\nstream\n",
                  side, imageBytes / side, image.size()) +
          image + "\nendstream",
      "<< /Length 34 >>\nstream\nq 400 0 0 400 100 300 cm /Im1 Do Q\nendstream",
  };
  image.clear();
  image.shrink_to_fit();
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n", i + 1) + objs[i] + "\nendobj\n";
    objs[i].clear();
    objs[i].shrink_to_fit();
  }
  const size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

// A small document padded to exactly n bytes: the padding goes into the
// catalog, adjusted until the offsets' own digits settle.
std::string PDFOfSize(size_t n) {
  size_t pad = 0;
  std::string pdf;
  for (int i = 0; i < 4; ++i) {
    pdf = testpdfs::Make({.catalogExtra = "/Pad (" + std::string(pad, 'p') + ")"});
    if (pdf.size() == n) break;
    pad = pad + n - pdf.size();
  }
  return pdf;
}

constexpr const char* kBoundary = "----WebKitFormBoundaryu7Xq2LmR9cT4vZpA";

// The multipart body a browser sends for the file alone.
std::string UploadBody(const std::string& pdf) {
  return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"pdf\"; filename=\"scan.pdf\"\r\n"
                     "Content-Type: application/pdf\r\n\r\n",
                     kBoundary) +
         pdf + fmt::format("\r\n--{}--\r\n", kBoundary);
}

// The routes that take a PDF upload.
constexpr const char* kUploadPaths[] = {"/api/sign-pdf", "/api/extend-pdf"};

std::string UploadHead(const std::string& host, const std::string& token, const std::string& length,
                       const std::string& more = "", const std::string& path = "/api/sign-pdf") {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\n" +
         (length.empty() ? "" : "Content-Length: " + length + "\r\n") + more + "\r\n";
}

// A client socket that sends what the test says and reads one answer.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (connected_ && sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return connected_;
  }
  // The answer received within the time given (the whole of it when the
  // server announces its length or closes).
  std::string Answer(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      const size_t end = out.find("\r\n\r\n");
      const size_t length = out.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos && length < end &&
          out.size() >= end + 4 + std::stoul(out.substr(length + 16))) {
        break;
      }
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

json AnswerBody(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  json j = end == std::string::npos ? json() : json::parse(answer.substr(end + 4), nullptr, false);
  return j.is_object() ? j : json::object();
}

// A token that gives its issuer with the certificate, as real ones do, so
// the validators can build the chain to the test root.
class TokenWithIssuer : public webtest::FakeClient {
 public:
  std::vector<common::Certificate> GetCertificateChain() override {
    return {webtest::Certs().leaf, webtest::Certs().intermediate};
  }
};

class Upload : public ::testing::Test {
 protected:
  // The handler reads CHIPKEY_MAX_PDF_BYTES when it is made.
  void Serve(const char* maxPDFBytes = nullptr) {
    if (maxPDFBytes) setenv("CHIPKEY_MAX_PDF_BYTES", maxPDFBytes, 1);
    handler = NewChipkeyHandlerWithClient(fake);
    unsetenv("CHIPKEY_MAX_PDF_BYTES");
    server = std::make_unique<webtest::ApiServer>(handler);
    c = server->Client();
    c->set_read_timeout(std::chrono::seconds(120));
    c->set_write_timeout(std::chrono::seconds(120));
    token = webtest::Login(*c);
  }
  void SetUp() override {
    fake->selected = webtest::Certs().leaf;
    fake->signer = webtest::Certs().leafSigner;
  }

  std::shared_ptr<webtest::FakeClient> fake = std::make_shared<TokenWithIssuer>();
  std::shared_ptr<ChipkeyHandler> handler;
  std::unique_ptr<webtest::ApiServer> server;
  std::unique_ptr<httplib::Client> c;
  std::string token;
};

TEST_F(Upload, AHundredMegabyteDocumentSignsAndValidates) {
  Serve();
  const std::string input = ScannedPDF(100'000'000);
  auto r = c->Post("/api/sign-pdf", webtest::Bearer(token),
                   httplib::MultipartFormDataItems{{"pdf", input, "scan.pdf", "application/pdf"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
  ASSERT_GT(r->body.size(), input.size());
  EXPECT_EQ(r->body.compare(0, input.size(), input), 0) << "an incremental update keeps the input's bytes";
  const signcheck::Validators check(testsupport::ToPEM(webtest::Certs().root), false);
  // qpdf --check is left out: it reads the whole image stream, which takes
  // longer than all the rest of the test.
  EXPECT_EQ(check.OpenSSL(r->body), "");
  EXPECT_EQ(check.Pdfsig(r->body), "");
  EXPECT_EQ(check.Mutool(r->body), "");
}

// The process's resident memory now, in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Once a large document's answer is sent, the agent gives its memory back:
// left to itself, the allocator would keep the second document's buffers
// in its heaps after the first one taught it that such sizes recur.
TEST_F(Upload, TheAgentGivesALargeDocumentsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  Serve();
  const std::string input = ScannedPDF(30'000'000);
  auto sign = [&] {
    auto r = c->Post("/api/sign-pdf", webtest::Bearer(token),
                     httplib::MultipartFormDataItems{{"pdf", input, "scan.pdf", "application/pdf"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
  };
  sign();
  const long before = ResidentKiB();
  sign();
  // The server lets go of the document just after its last byte is sent,
  // which may be after the client has it all.
  long after = ResidentKiB();
  for (int i = 0; i < 100 && after - before >= 16 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = ResidentKiB();
  }
  EXPECT_LT(after - before, 16 * 1024) << "KiB resident before " << before << ", after " << after;
}

TEST(UploadSetting, MaxPDFBytesFromTheEnvironment) {
  struct Case {
    const char* setting;
    size_t want;
  };
  const Case cases[] = {
      {nullptr, kDefaultMaxPDFBytes}, {"", kDefaultMaxPDFBytes},    {"1048576", 1048576},
      {"0", kDefaultMaxPDFBytes},     {"12MB", kDefaultMaxPDFBytes}, {"-5", kDefaultMaxPDFBytes},
      {"1073741824", size_t(1) << 30},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaxPDFBytesFrom(tc.setting), tc.want) << (tc.setting ? tc.setting : "unset");
  EXPECT_EQ(kDefaultMaxPDFBytes, size_t(512) << 20);
}

// Refused with the limit named, and before the body is read: the client
// here never sends the body it announced. Both upload routes have the same
// limit and the same answer.
TEST_F(Upload, OverTheLimitIs413WithTheLimitAndNothingIsRead) {
  Serve("1048576");
  const std::string pdfLimit =
      "the PDF is larger than the limit of 1048576 bytes (1 MiB); the limit is set with CHIPKEY_MAX_PDF_BYTES";
  const std::string host = server->Host();
  const std::string over = std::to_string(1048576 + kUploadFieldsBytes + 1);
  struct Case {
    std::string what;
    std::string head;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"another form over its own limit",
       "POST /api/authenticate HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(kMaxFormBytes + 1) +
           "\r\n\r\n",
       "", "request body too large: the limit is 67108864 bytes"},
  };
  for (const std::string path : kUploadPaths) {
    cases.push_back({path + ": announced length", UploadHead(host, token, over, "", path), "", pdfLimit});
    cases.push_back({path + ": announced length, asking first",
                     UploadHead(host, token, over, "Expect: 100-continue\r\n", path), "", pdfLimit});
  }
  for (const auto& tc : cases) {
    RawConn conn(server->Port());
    ASSERT_TRUE(conn.Send(tc.head + tc.body)) << tc.what;
    const std::string answer = conn.Answer();
    EXPECT_EQ(webtest::RawStatus(answer), 413) << tc.what << "\n" << answer;
    EXPECT_EQ(AnswerBody(answer).value("error", ""), tc.want) << tc.what << "\n" << answer;
  }

  // A file over the limit in a body that is not: read to the limit, then
  // refused the same way; so is a body without a length.
  const std::string big = UploadBody(std::string(1048577, 'x'));
  for (const std::string path : kUploadPaths) {
    for (const bool chunked : {false, true}) {
      const std::string what = path + (chunked ? ", chunked" : "");
      auto r = chunked ? c->Post(path, webtest::Bearer(token),
                                 [&](size_t offset, httplib::DataSink& sink) {
                                   if (offset < big.size()) {
                                     sink.write(big.data() + offset, std::min<size_t>(65536, big.size() - offset));
                                   } else {
                                     sink.done();
                                   }
                                   return true;
                                 },
                                 std::string("multipart/form-data; boundary=") + kBoundary)
                       : c->Post(path, webtest::Bearer(token), big,
                                 std::string("multipart/form-data; boundary=") + kBoundary);
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, 413) << what << ": " << r->body;
      EXPECT_EQ(webtest::Body(r).value("error", ""), pdfLimit) << what;
    }
  }
  // At the limit it is signed; extending it reads it in full and gets to
  // the level's own checks.
  const std::string atLimit = PDFOfSize(1048576);
  ASSERT_EQ(atLimit.size(), 1048576u);
  auto r = c->Post("/api/sign-pdf", webtest::Bearer(token),
                   httplib::MultipartFormDataItems{{"pdf", atLimit, "a.pdf", "application/pdf"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  r = c->Post("/api/extend-pdf", webtest::Bearer(token),
              httplib::MultipartFormDataItems{{"pdf", atLimit, "a.pdf", "application/pdf"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(webtest::Body(r).value("error", ""), "Level must be B-LT or B-LTA");
}

// A client that stops sending is answered once the server stops waiting
// (after its read timeout, short here); a body that is all there but ends
// inside the form is answered at once. Neither is a missing field.
TEST(UploadCutShort, IsAnsweredAsCutShort) {
  auto fake = std::make_shared<webtest::FakeClient>();
  fake->selected = webtest::Certs().leaf;
  fake->signer = webtest::Certs().leafSigner;
  auto handler = NewChipkeyHandlerWithClient(fake);
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  (*listener)->server().set_read_timeout(std::chrono::milliseconds(300));
  std::thread serving([&] { (void)ServeQuiet(handler, **listener); });
  struct Stop {
    Listener& l;
    std::thread& t;
    ~Stop() {
      l.Close();
      t.join();
    }
  } stop{**listener, serving};
  const int port = (*listener)->Port();
  httplib::Client c("127.0.0.1", port);
  const std::string token = webtest::Login(c);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  const std::string body = UploadBody(testpdfs::Make());
  for (const std::string path : kUploadPaths) {
    struct Case {
      const char* what;
      std::string request;
      std::string want;
    };
    const Case cases[] = {
        {"the client stops sending", UploadHead(host, token, std::to_string(body.size()), "", path) + body.substr(0, 100),
         fmt::format("the upload was cut short: 100 of {} bytes arrived", body.size())},
        {"the form ends early",
         UploadHead(host, token, std::to_string(body.size() - 10), "", path) + body.substr(0, body.size() - 10),
         "the upload was cut short: the body ends before the form's closing boundary"},
    };
    for (const auto& tc : cases) {
      RawConn conn(port);
      ASSERT_TRUE(conn.Send(tc.request)) << path << ": " << tc.what;
      const std::string answer = conn.Answer();
      EXPECT_EQ(webtest::RawStatus(answer), 400) << path << ": " << tc.what << "\n" << answer;
      EXPECT_EQ(AnswerBody(answer).value("error", ""), tc.want) << path << ": " << tc.what << "\n" << answer;
    }
  }
}

// Four uploads on their way hold their slots; a fifth, to either route, is
// refused at once with 503, before a byte of its body is read (one that
// announces 400 MB and sends none still gets its answer), and once they
// end, uploads are taken again.
TEST_F(Upload, AFifthConcurrentUploadIsRefused) {
  Serve();
  const std::string body = UploadBody(testpdfs::Make());
  const std::string head = UploadHead(server->Host(), token, std::to_string(body.size()));
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kMaxUploadsInFlight; ++i) {
    held.push_back(std::make_unique<RawConn>(server->Port()));
    ASSERT_TRUE(held.back()->Send(UploadHead(server->Host(), token, std::to_string(body.size()), "",
                                             kUploadPaths[i % 2]) +
                                  body.substr(0, 50)));
  }
  // The four reach their workers in their own time: ask until one answer
  // is the refusal.
  std::string answer;
  for (int attempt = 0; attempt < 200 && webtest::RawStatus(answer) != 503; ++attempt) {
    answer = webtest::RawExchange(server->Port(), head + body);
  }
  EXPECT_EQ(webtest::RawStatus(answer), 503) << answer;
  EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  EXPECT_EQ(AnswerBody(answer).value("error", ""),
            "too many documents are being uploaded at once; try again when one of them is done");
  for (const std::string path : kUploadPaths) {
    RawConn fifth(server->Port());
    ASSERT_TRUE(fifth.Send(UploadHead(server->Host(), token, "400000000", "", path)));
    const std::string refused = fifth.Answer();
    EXPECT_EQ(webtest::RawStatus(refused), 503) << path << "\n" << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << path << "\n" << refused;
  }

  held.clear();
  for (int attempt = 0; attempt < 200 && webtest::RawStatus(answer) != 200; ++attempt) {
    answer = webtest::RawExchange(server->Port(), head + body);
  }
  EXPECT_EQ(webtest::RawStatus(answer), 200) << answer.substr(0, 300);
}

}  // namespace
}  // namespace web
