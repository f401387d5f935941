/*
 * Reads request bodies for the web handlers: URL-encoded forms, multipart/form-data through a
 * streaming parser, and raw bodies under a byte cap. ReadForm picks the parser from the media type
 * and feeds each chunk as the reader delivers it. It classifies the body as too large, cut short
 * or malformed, and fills fields and files only for a complete body. MultipartParser goes from
 * preamble to delimiter line, headers and content, then back to the delimiter line per part, until
 * the closing delimiter.
 */
#include "web/form.h"

#include <string.h>

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace web {
namespace {

// Where the multipart Content-Type is kept once the library must no longer
// see it; a name no header from the wire can have.
constexpr const char* kTakenContentType = ":content-type";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' to a space and %XX to its byte, so "a%2Bb+c" becomes "a+b c". A '%' without two hex
// digits after it fails the whole string.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) { return common::ToLowerAscii(a) == common::ToLowerAscii(b); }

size_t Find(std::string_view hay, std::string_view needle) {
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// The parameters of a header value such as `form-data; name="pdf";
// filename="a.pdf"`, names lower-cased. Quoted values run to the next quote:
// browsers and curl percent-encode quotes in names rather than escaping
// them, so a backslash is an ordinary character.
std::map<std::string, std::string> Parameters(std::string_view value, std::string& first) {
  std::map<std::string, std::string> out;
  size_t semi = value.find(';');
  first = common::ToLowerAscii(common::TrimSpace(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    const size_t eq = value.find('=');
    const size_t nextSemi = value.find(';');
    // A segment with no '=' before the next ';' is skipped, such as a bare flag.
    if (eq == std::string_view::npos || (nextSemi != std::string_view::npos && nextSemi < eq)) {
      semi = nextSemi;
      continue;
    }
    std::string key = common::ToLowerAscii(common::TrimSpace(value.substr(0, eq)));
    value.remove_prefix(eq + 1);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      const size_t close = value.find('"', 1);
      if (close == std::string_view::npos) {
        v = value.substr(1);
        value = {};
      } else {
        v = value.substr(1, close - 1);
        value.remove_prefix(close + 1);
      }
      // The next separator is looked for only after the closing quote, so filename="a;b.pdf" keeps
      // its semicolon; text between that quote and the separator is dropped. Quoted values keep
      // their spaces, while unquoted ones are trimmed.
      semi = value.find(';');
    } else {
      semi = value.find(';');
      v = common::TrimSpace(value.substr(0, semi));
    }
    out.emplace(std::move(key), std::move(v));
  }
  return out;
}

}  // namespace

std::string Form::Value(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

std::map<std::string, std::string> ParseURLEncoded(std::string_view body) {
  std::map<std::string, std::string> out;
  // Pairs are split on '&' before unescaping, so an encoded %26 stays inside its value. Empty
  // pairs are skipped, a key without '=' gets an empty value, and a pair with a bad escape is
  // dropped.
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), value)) continue;
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// ---- multipart ----

MultipartParser::MultipartParser(std::string_view boundary, PartStarted onPart)
    : delimiter_("\r\n--" + std::string(boundary)), onPart_(std::move(onPart)) {
  // The first delimiter may open the body without a line break before it.
  pending_ = "\r\n";
  // An empty boundary fails the parser from the start, so every Feed returns false.
  if (boundary.empty()) state_ = State::kFailed;
}

bool MultipartParser::fail() {
  state_ = State::kFailed;
  pending_.clear();
  return false;
}

bool MultipartParser::Feed(std::string_view in) {
  while (!in.empty()) {
    switch (state_) {
      case State::kFailed:
        return false;
      case State::kEpilogue:
        return true;
      case State::kContent:
        consumeContent(in);
        continue;
      default:
        break;
    }
    // The delimiter line, a header block or the preamble: gather it in
    // pending_, at most a header block's worth, and take from `in` only what
    // belongs to it.
    const size_t before = pending_.size();
    // room caps pending_ at the header limit plus a delimiter and four bytes. The min keeps the
    // unsigned subtraction from wrapping once pending_ is already that long.
    const size_t room = kMaxHeaderBytes + delimiter_.size() + 4 - std::min(before, kMaxHeaderBytes + delimiter_.size() + 4);
    pending_.append(in.data(), std::min(in.size(), room));
    size_t end = std::string::npos;  // just past what this state reads
    if (state_ == State::kPreamble) {
      const size_t at = Find(pending_, delimiter_);
      if (at != std::string::npos) end = at + delimiter_.size();
    } else if (state_ == State::kAfterDelimiter) {
      // "--" right after a delimiter closes the body; whatever follows is epilogue and is ignored.
      if (pending_.size() >= 2 && pending_.compare(0, 2, "--") == 0) {
        state_ = State::kEpilogue;
        pending_.clear();
        return true;
      }
      const size_t crlf = pending_.find("\r\n");
      if (crlf != std::string::npos) {
        // Transport padding may follow a delimiter before its line break.
        if (pending_.find_first_not_of(" \t") < crlf) return fail();
        end = crlf + 2;
      } else if (pending_.find_first_not_of(" \t\r-") != std::string::npos) {
        return fail();
      }
    } else {  // kHeaders
      if (pending_.starts_with("\r\n")) {
        end = 2;
      } else {
        const size_t blank = pending_.find("\r\n\r\n");
        if (blank != std::string::npos) end = blank + 4;
      }
    }
    if (end == std::string::npos) {
      if (pending_.size() - before < in.size() || pending_.size() > kMaxHeaderBytes + delimiter_.size()) return fail();
      return true;  // all of `in` taken; wait for more
    }
    // end counts from the start of pending_, whose first `before` bytes came from earlier calls,
    // so before 3 and end 10 remove 7 bytes from `in`. Bytes appended past end stay in `in` and
    // are read again by the next state.
    in.remove_prefix(end - before);
    const std::string token = std::move(pending_);
    pending_.clear();
    if (state_ == State::kPreamble) {
      state_ = State::kAfterDelimiter;
    } else if (state_ == State::kAfterDelimiter) {
      state_ = State::kHeaders;
    } else if (!startPart(std::string_view(token).substr(0, end))) {
      return fail();
    }
  }
  return state_ != State::kFailed;
}

bool MultipartParser::startPart(std::string_view block) {
  // Refuses a block past kMaxParts, a line without a colon, or no form-data Content-Disposition
  // with a name; other headers are ignored.
  if (parts_.size() >= kMaxParts) return false;
  FormPart part;
  bool named = false;
  while (!block.empty()) {
    const size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view key = common::TrimSpace(line.substr(0, colon));
    const std::string_view value = common::TrimSpace(line.substr(colon + 1));
    if (EqualFold(key, "Content-Disposition")) {
      std::string type;
      auto params = Parameters(value, type);
      if (type != "form-data" || !params.contains("name")) return false;
      part.name = params["name"];
      if (auto f = params.find("filename"); f != params.end()) part.filename = f->second;
      named = true;
    } else if (EqualFold(key, "Content-Type")) {
      part.contentType = value;
    }
  }
  if (!named) return false;
  parts_.push_back(std::move(part));
  // onPart_ sees the name and filename before any content. partStart_ marks where the parser's own
  // bytes begin, so bytes the callback puts in content are never searched for a delimiter.
  if (onPart_) onPart_(parts_.back());
  partStart_ = parts_.back().content.size();
  state_ = State::kContent;
  return true;
}

void MultipartParser::consumeContent(std::string_view& in) {
  std::string& dst = parts_.back().content;
  const size_t k = delimiter_.size();
  // A delimiter that began in the last piece and ends in this one.
  const size_t tail = std::min(k - 1, dst.size() - partStart_);
  // Take delimiter "\r\n--XY" (k 6) and content ending "ab\r\n-": tail is 5, and the joint
  // "ab\r\n--XYre" finds the delimiter at 2. So content loses 3 bytes, and "-XY" leaves `in`.
  if (tail > 0) {
    std::string joint = dst.substr(dst.size() - tail);
    joint.append(in.data(), std::min(in.size(), k - 1));
    const size_t at = Find(joint, delimiter_);
    if (at != std::string::npos && at < tail) {
      dst.resize(dst.size() - tail + at);
      in.remove_prefix(k - (tail - at));
      state_ = State::kAfterDelimiter;
      return;
    }
  }
  const size_t at = Find(in, delimiter_);
  if (at == std::string_view::npos) {
    // Without a delimiter the whole chunk is content; a delimiter's start at its end is caught by
    // the next call.
    dst.append(in.data(), in.size());
    in = {};
    return;
  }
  dst.append(in.data(), at);
  in.remove_prefix(at + k);
  state_ = State::kAfterDelimiter;
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  std::string type;
  auto params = Parameters(contentType, type);
  auto it = params.find("boundary");
  // The boundary must have 1 to 70 characters; ReadForm checks the media type itself.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

// ---- requests ----

std::string ContentType(const httplib::Request& req) {
  if (req.has_header(kTakenContentType)) return req.get_header_value(kTakenContentType);
  return req.get_header_value("Content-Type");
}

std::string MediaType(const httplib::Request& req) {
  std::string ct = ContentType(req);
  ct = ct.substr(0, ct.find(';'));
  return common::ToLowerAscii(common::TrimSpace(ct));
}

void TakeOverMultipart(httplib::Request& req) {
  // Any value already under the taken name is dropped first. Only multipart requests change after
  // that: their Content-Type moves, value intact, under the taken name.
  req.headers.erase(kTakenContentType);
  if (!req.is_multipart_form_data()) return;
  std::string value = req.get_header_value("Content-Type");
  req.headers.erase("Content-Type");
  req.headers.emplace(kTakenContentType, std::move(value));
}

std::optional<uint64_t> ContentLength(const httplib::Request& req) {
  // Only exactly one header made of decimal digits counts; "", "+5", "12a" and values beyond
  // uint64_t give nullopt.
  if (req.get_header_value_count("Content-Length") != 1) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool ReadBody(const httplib::Request&, const httplib::ContentReader& reader, size_t maxBytes, std::string& out) {
  out.clear();
  // Reading stops once the total would pass maxBytes. false covers both that and a failed read,
  // and out then holds what came before.
  return reader([&](const char* data, size_t n) {
    if (out.size() + n > maxBytes) return false;
    out.append(data, n);
    return true;
  });
}

Form ReadForm(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxBytes,
              const MultipartParser::PartStarted& onPart) {
  Form form;
  const std::string media = MediaType(req);
  const std::optional<std::string> boundary =
      media == "multipart/form-data" ? MultipartBoundary(ContentType(req)) : std::nullopt;
  std::string urlEncoded;
  std::optional<MultipartParser> multipart;
  if (boundary) multipart.emplace(*boundary, onPart);
  bool tooLarge = false;
  // Every body is read to its end (within the cap), a malformed one too, so
  // that closing the connection afterwards does not reset it before the
  // answer arrives.
  const bool read = reader([&](const char* data, size_t n) {
    // Returning false stops the reader. The cap is tested before counting, so a body of exactly
    // maxBytes is accepted.
    if (form.received + n > maxBytes) {
      tooLarge = true;
      return false;
    }
    form.received += n;
    if (multipart) {
      // Feed's result is not checked here; Malformed and Complete are asked after the read. Bodies
      // of other media types are only counted.
      multipart->Feed(std::string_view(data, n));
    } else if (media == "application/x-www-form-urlencoded") {
      urlEncoded.append(data, n);
    }
    return true;
  });
  // Faults are ranked: too large, failed read, malformed multipart, multipart without its closing
  // delimiter, then a multipart type without a usable boundary.
  if (tooLarge) {
    form.fault = BodyFault::TooLarge;
  } else if (!read) {
    form.fault = BodyFault::CutShort;
  } else if (multipart && multipart->Malformed()) {
    form.fault = BodyFault::Malformed;
  } else if (multipart && !multipart->Complete()) {
    form.fault = BodyFault::CutShort;
  } else if (media == "multipart/form-data" && !multipart) {
    form.fault = BodyFault::Malformed;
  }
  form.complete = form.fault == BodyFault::None;
  // A body cut short or malformed is not acted on, even in part.
  if (!form.complete) return form;
  if (!multipart) {
    if (media == "application/x-www-form-urlencoded") form.fields = ParseURLEncoded(urlEncoded);
    return form;
  }
  for (auto& p : multipart->Parts()) {
    // A part with an empty or absent filename becomes a field; any other becomes a file with its
    // filename, type and content.
    if (p.filename.empty()) {
      form.fields.emplace(std::move(p.name), std::move(p.content));
    } else {
      form.files.emplace(std::move(p.name), FormFile{std::move(p.filename), std::move(p.contentType), std::move(p.content)});
    }
  }
  return form;
}

}  // namespace web
