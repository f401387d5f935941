// The form readers of the local API on arbitrary bodies. The input is a
// Content-Type line followed by the body. The body is read by ReadForm in
// pieces whose sizes come from the input (as the server hands them over)
// and by the multipart parser whole; both must agree, and neither may crash,
// leak or read out of bounds. URL-encoded bodies go to their decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "web/form.h"

namespace {

// The parts a whole-body parse gives, as one comparable text.
std::string Describe(web::MultipartParser& p) {
  std::string out = p.Malformed() ? "malformed" : p.Complete() ? "complete" : "unfinished";
  if (p.Malformed()) return out;
  for (auto& part : p.Parts()) {
    out += "|" + part.name + "|" + part.filename + "|" + part.contentType + "|" + std::to_string(part.content.size()) +
           ":" + part.content;
  }
  return out;
}

std::string Describe(const web::Form& form) {
  std::string out = std::to_string(static_cast<int>(form.fault));
  for (auto& [k, v] : form.fields) out += "|f|" + k + "|" + v;
  for (auto& [k, f] : form.files) out += "|F|" + k + "|" + f.filename + "|" + f.contentType + "|" + f.content;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos || eol > 200) return 0;
  const std::string contentType(input.substr(0, eol));
  const std::string_view body = input.substr(eol + 1);
  // Piece sizes: 1 to 64 bytes, from the content type's bytes, so the same
  // body is also cut in different places.
  size_t seed = 0;
  for (char c : contentType) seed = seed * 31 + static_cast<unsigned char>(c);

  httplib::Request req;
  req.headers.emplace(":content-type", contentType);
  httplib::ContentReader reader(
      [&](httplib::ContentReceiver receiver) {
        size_t at = 0, s = seed;
        while (at < body.size()) {
          s = s * 6364136223846793005u + 1442695040888963407u;
          const size_t n = std::min<size_t>(body.size() - at, 1 + (s >> 58));
          if (!receiver(body.data() + at, n)) return false;
          at += n;
        }
        return true;
      },
      [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
  const web::Form form = web::ReadForm(req, reader, 1 << 20);

  // The header as the server reads it (the HTTP library stops a value at a
  // NUL byte), not the raw line.
  if (auto boundary = web::MultipartBoundary(web::ContentType(req));
      boundary && web::MediaType(req) == "multipart/form-data") {
    web::MultipartParser whole(*boundary);
    whole.Feed(body);
    // The same body read whole and in pieces gives the same form.
    web::Form again;
    if (whole.Malformed()) {
      again.fault = web::BodyFault::Malformed;
    } else if (!whole.Complete()) {
      again.fault = web::BodyFault::CutShort;
    } else {
      for (auto& p : whole.Parts()) {
        if (p.filename.empty()) {
          again.fields.emplace(p.name, p.content);
        } else {
          again.files.emplace(p.name, web::FormFile{p.filename, p.contentType, p.content});
        }
      }
    }
    if (body.size() <= (1 << 20) && Describe(again) != Describe(form)) __builtin_trap();
    (void)Describe(whole);
  } else {
    (void)web::ParseURLEncoded(body);
  }
  return 0;
}
