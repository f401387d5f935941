// Form bodies of POST requests, URL-encoded or multipart, read through a
// content reader so large URL-encoded bodies are not refused by the server.
// Multipart bodies are parsed here, as they arrive, rather than by the HTTP
// library: a file part lands straight in a buffer of the caller's choosing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace web {

struct FormFile {
  std::string filename;
  std::string contentType;
  std::string content;
};

// Why a body was not read in full.
enum class BodyFault {
  None,
  TooLarge,   // over the cap; reading stopped there
  CutShort,   // the connection ended (or went silent) before the body did,
              // or a multipart body ended before its closing boundary
  Malformed,  // not the form its content type announced
};

struct Form {
  std::map<std::string, std::string> fields;  // first value of each name
  std::map<std::string, FormFile> files;      // first file of each name
  // False when the body could not be read or parsed in full; the fields
  // read so far are kept, and the connection should not be reused.
  bool complete = true;
  BodyFault fault = BodyFault::None;
  uint64_t received = 0;  // body bytes read

  // The field's value, or "" when absent.
  std::string Value(const std::string& name) const;
  bool Has(const std::string& name) const { return fields.contains(name); }
};

// One part of a multipart body.
struct FormPart {
  std::string name, filename, contentType, content;
};

// A multipart/form-data body parsed as it arrives, in pieces of any size.
// A part's content is appended to its own buffer as it comes, never through
// a buffer of the parser's, so a file that is given a buffer reserved for it
// is written once.
class MultipartParser {
 public:
  // Runs when a part's headers have been read, before its content; it may
  // reserve the part's buffer.
  using PartStarted = std::function<void(FormPart&)>;

  explicit MultipartParser(std::string_view boundary, PartStarted onPart = {});

  // Takes the next piece of the body. False once the body is malformed;
  // pieces after that are ignored. Bytes after the closing boundary are
  // ignored too.
  bool Feed(std::string_view data);
  // Whether the closing boundary has been read.
  bool Complete() const { return state_ == State::kEpilogue; }
  bool Malformed() const { return state_ == State::kFailed; }
  std::vector<FormPart>& Parts() { return parts_; }

  // A body may hold this many parts, and a part's header block this many
  // bytes (the HTTP library's own limits for the same things).
  static constexpr size_t kMaxParts = 1024;
  static constexpr size_t kMaxHeaderBytes = 8192;

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kEpilogue, kFailed };
  void consumeContent(std::string_view& in);
  bool startPart(std::string_view headers);
  bool fail();

  std::string delimiter_;  // CRLF "--" boundary
  PartStarted onPart_;
  State state_ = State::kPreamble;
  std::string pending_;  // the delimiter line or header block being read
  size_t partStart_ = 0;  // where the current part's content begins in its buffer
  std::vector<FormPart> parts_;
};

// The boundary parameter of a multipart Content-Type, or nothing when it is
// missing or not a valid boundary (1 to 70 characters).
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// The request's media type, lower-cased, without parameters.
std::string MediaType(const httplib::Request& req);
// The request's Content-Type as sent.
std::string ContentType(const httplib::Request& req);

// The HTTP library parses every multipart body it reads by itself, a few
// KiB at a time, and offers no way to read one raw. Run before routing:
// it moves a multipart Content-Type out of the library's sight (where no
// header from the wire can be), so the content reader hands over the bytes
// as they are and ReadForm parses them. ContentType sees it still.
void TakeOverMultipart(httplib::Request& req);

// Reads a form body of at most maxBytes. Other content types give an empty
// form, as does a body that is not a form at all. onPart, when given,
// sees each multipart part before its content.
Form ReadForm(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxBytes,
              const MultipartParser::PartStarted& onPart = {});

// Reads a raw body of at most maxBytes; false when it could not be read.
bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxBytes,
              std::string& out);

// The request's Content-Length, when it has exactly one that is a number.
std::optional<uint64_t> ContentLength(const httplib::Request& req);

// Decodes an application/x-www-form-urlencoded text. Pairs with a bad
// escape are skipped.
std::map<std::string, std::string> ParseURLEncoded(std::string_view body);

// The cap on form bodies other than an uploaded PDF: far above any form of
// fields, small enough that a stray upload cannot eat the agent's memory.
inline constexpr size_t kMaxFormBytes = 64 << 20;

}  // namespace web
