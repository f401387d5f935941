// The multipart reader on its own: what browsers and curl send, read in
// pieces of every size, and the bodies it must refuse or call unfinished.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/form.h"

namespace web {
namespace {

// One expected part, in the order the parser returns them; an empty string stands for a missing
// filename or content type.
struct Want {
  std::string name, filename, contentType, content;
};

// What a parse yields: the malformed and complete flags and, when not malformed, the parts. They
// are compared field by field so that a mismatch prints through operator<<.
struct Outcome {
  bool malformed = false;
  bool complete = false;
  std::vector<Want> parts;
  bool operator==(const Outcome& o) const {
    if (malformed != o.malformed || complete != o.complete || parts.size() != o.parts.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto &a = parts[i], &b = o.parts[i];
      if (a.name != b.name || a.filename != b.filename || a.contentType != b.contentType || a.content != b.content)
        return false;
    }
    return true;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{malformed=" << o.malformed << " complete=" << o.complete;
  for (const auto& p : o.parts) os << " [" << p.name << "|" << p.filename << "|" << p.contentType << "|" << p.content << "]";
  return os << "}";
}

// Feeds body in pieces cut at the given offsets.
Outcome Parse(const std::string& boundary, const std::string& body, const std::vector<size_t>& cuts = {}) {
  MultipartParser p(boundary);
  size_t at = 0;
  // Each cut is an absolute offset, so cuts must be ascending and at most body.size(). A repeated
  // cut, or one at 0, feeds an empty piece, which the parser must accept.
  for (size_t cut : cuts) {
    p.Feed(std::string_view(body).substr(at, cut - at));
    at = cut;
  }
  // The rest after the last cut is always fed, even when it is empty.
  p.Feed(std::string_view(body).substr(at));
  Outcome o;
  o.malformed = p.Malformed();
  o.complete = p.Complete();
  // Parts are dropped from a malformed result, so the table need not say what the parser held when
  // it refused.
  if (!o.malformed) {
    for (auto& part : p.Parts()) o.parts.push_back({part.name, part.filename, part.contentType, part.content});
  }
  return o;
}

const std::string kCRLF = "\r\n";

// What Chromium 120 sends for a FormData with a file and a text field.
const std::string kChromiumBoundary = "----WebKitFormBoundaryx3Kq7wM2bTnR4pLd";
// The file content holds lines that begin like the delimiter but are not it, one of them ending in
// a bare LF. Only a CRLF, two dashes and the whole boundary may end a part.
const std::string kChromiumBody =
    "------WebKitFormBoundaryx3Kq7wM2bTnR4pLd\r\n"
    "Content-Disposition: form-data; name=\"pdf\"; filename=\"contract %22final%22.pdf\"\r\n"
    "Content-Type: application/pdf\r\n"
    "\r\n"
    "%PDF-1.7\r\n\r\n--not-the-boundary\r\n------WebKitFormBoundaryx3Kq7wM2bTnR4pL-a-prefix\n%%EOF\r\n"
    "------WebKitFormBoundaryx3Kq7wM2bTnR4pLd\r\n"
    "Content-Disposition: form-data; name=\"reason\"\r\n"
    "\r\n"
    "Aprobare — ședință\r\n"
    "------WebKitFormBoundaryx3Kq7wM2bTnR4pLd--\r\n";

// What curl 7.88 sends for -F pdf=@a.pdf -F page=2.
const std::string kCurlBoundary = "------------------------8f2c1d0a6b5e4c3d";
// Here the content mixes a lone LF, a lone CR and short dash runs right before CRLF, each of which
// a parser waiting for a delimiter must hand back as data.
const std::string kCurlBody =
    "--------------------------8f2c1d0a6b5e4c3d\r\n"
    "Content-Disposition: form-data; name=\"pdf\"; filename=\"a.pdf\"\r\n"
    "Content-Type: application/pdf\r\n"
    "\r\n"
    "%PDF-1.4\n\r\n\r\r\n-\r\n--\r\n%%EOF\n\r\n"
    "--------------------------8f2c1d0a6b5e4c3d\r\n"
    "Content-Disposition: form-data; name=\"page\"\r\n"
    "\r\n"
    "2\r\n"
    "--------------------------8f2c1d0a6b5e4c3d--\r\n";

TEST(MultipartParser, ReadsWhatBrowsersAndCurlSendInPiecesOfEverySize) {
  struct Case {
    const char* what;
    std::string boundary, body;
    Outcome want;
  };
  // The CRLF before each delimiter belongs to the delimiter, which is why no expected content ends
  // in it. Cut-short bodies are not malformed: complete stays false and the parts read so far are
  // kept. The 9000-byte cases go past the header and preamble limits.
  const Case cases[] = {
      {"chromium", kChromiumBoundary, kChromiumBody,
       {false, true,
        {{"pdf", "contract %22final%22.pdf", "application/pdf",
          "%PDF-1.7\r\n\r\n--not-the-boundary\r\n------WebKitFormBoundaryx3Kq7wM2bTnR4pL-a-prefix\n%%EOF"},
         {"reason", "", "", "Aprobare — ședință"}}}},
      {"curl", kCurlBoundary, kCurlBody,
       {false, true,
        {{"pdf", "a.pdf", "application/pdf", "%PDF-1.4\n\r\n\r\r\n-\r\n--\r\n%%EOF\n"}, {"page", "", "", "2"}}}},
      {"preamble, padding after a delimiter, epilogue, headers in any case and order",
       "b",
       "ignored preamble\r\n--b  \t\r\ncontent-type: text/plain\r\nCONTENT-DISPOSITION: Form-Data; filename=x; "
       "name=\"a;b\"\r\nX-Other: 1\r\n\r\nv\r\n--b--\r\nepilogue --b\r\n",
       {false, true, {{"a;b", "x", "text/plain", "v"}}}},
      {"empty parts and an empty file name", "b",
       "--b\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b\r\nContent-Disposition: form-data; "
       "name=\"f\"; filename=\"\"\r\n\r\n\r\n--b--",
       {false, true, {{"e", "", "", ""}, {"f", "", "", ""}}}},
      {"content that ends in a partial delimiter", "bb",
       "--bb\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n-\r\n--b\r\n--bb--",
       {false, true, {{"a", "", "", "x\r\n-\r\n--b"}}}},
      {"cut short inside a part", "b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf",
       {false, false, {{"a", "", "", "half"}}}},
      {"cut short inside the headers", "b", "--b\r\nContent-Disposition: form-da", {false, false, {}}},
      {"cut short after a delimiter", "b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b",
       {false, false, {{"a", "", "", "1"}}}},
      {"empty body", "b", "", {false, false, {}}},
      {"a part without a name", "b", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--", {true, false, {}}},
      {"a part without headers", "b", "--b\r\n\r\nx\r\n--b--", {true, false, {}}},
      {"not form-data", "b", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", {true, false, {}}},
      {"a header line without a colon", "b", "--b\r\nContent-Disposition: form-data; name=a\r\nbad\r\n\r\nx\r\n--b--",
       {true, false, {}}},
      {"text after a delimiter", "b", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--bc\r\n--b--",
       {true, false, {}}},
      {"a header block over the limit", "b",
       "--b\r\nContent-Disposition: form-data; name=a\r\nX: " + std::string(9000, 'h') + "\r\n\r\nx\r\n--b--",
       {true, false, {}}},
      {"a preamble over the limit", "b", std::string(9000, 'p') + "\r\n--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--b--",
       {true, false, {}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Parse(tc.boundary, tc.body), tc.want) << tc.what << ": whole";
    // Every cut in two, and one byte at a time: the same result.
    for (size_t cut = 0; cut <= tc.body.size(); ++cut) {
      ASSERT_EQ(Parse(tc.boundary, tc.body, {cut}), tc.want) << tc.what << ": cut at " << cut;
    }
    // Offsets 1 to size-1 cut the body into one-byte pieces.
    std::vector<size_t> bytes;
    for (size_t i = 1; i < tc.body.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(Parse(tc.boundary, tc.body, bytes), tc.want) << tc.what << ": byte by byte";
  }
}

TEST(MultipartParser, TooManyPartsIsMalformed) {
  std::string body;
  // The loop runs kMaxParts + 1 times, one part past the limit, each part empty and named a.
  for (size_t i = 0; i <= MultipartParser::kMaxParts; ++i) body += "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n";
  body += "--b--";
  EXPECT_TRUE(Parse("b", body).malformed);
}

// A file part is written into the buffer its caller reserved, and only
// there: the buffer is never reallocated while the file arrives.
TEST(MultipartParser, AFileLandsInTheBufferReservedForIt) {
  // The file is 1 MiB and arrives in 4096-byte pieces, so any reallocation during those appends
  // would move data() away from the pointer recorded below.
  const std::string file(1 << 20, 'x');
  const std::string body = "--b\r\nContent-Disposition: form-data; name=pdf; filename=a.pdf\r\n\r\n" + file + "\r\n--b--";
  const char* reserved = nullptr;
  // The callback gets the part before its content arrives, reserves room for the whole body and
  // records where that storage begins.
  MultipartParser p("b", [&](FormPart& part) {
    part.content.reserve(body.size());
    reserved = part.content.data();
  });
  for (size_t at = 0; at < body.size(); at += 4096) p.Feed(std::string_view(body).substr(at, 4096));
  ASSERT_TRUE(p.Complete());
  ASSERT_EQ(p.Parts().size(), 1u);
  EXPECT_EQ(p.Parts()[0].content, file);
  // Equal pointers show that the content never left the reserved storage.
  EXPECT_EQ(p.Parts()[0].content.data(), reserved);
}

TEST(MultipartBoundary, FromTheContentType) {
  struct Case {
    std::string contentType;
    std::optional<std::string> want;
  };
  // The parameter name matches in any case, and a quoted value keeps its space and semicolon. A
  // missing or empty value gives nullopt, and so does one of 71 characters, one past the 70 that
  // RFC 2046 allows.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC", "----WebKitFormBoundaryAbC"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(MultipartBoundary(tc.contentType), tc.want) << tc.contentType;
}

}  // namespace
}  // namespace web
