#include "web/form.h"

#include "common/text.h"

namespace web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string MediaType(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  return common::ToLowerAscii(common::TrimSpace(ct));
}

}  // namespace

std::string Form::Value(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

std::map<std::string, std::string> ParseURLEncoded(std::string_view body) {
  std::map<std::string, std::string> out;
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

bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxBytes,
              std::string& out) {
  out.clear();
  if (req.is_multipart_form_data()) return false;
  return reader([&](const char* data, size_t n) {
    if (out.size() + n > maxBytes) return false;
    out.append(data, n);
    return true;
  });
}

Form ReadForm(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxBytes) {
  Form form;
  const std::string media = MediaType(req);
  if (media == "application/x-www-form-urlencoded") {
    std::string body;
    form.complete = ReadBody(req, reader, maxBytes, body);
    if (form.complete) form.fields = ParseURLEncoded(body);  // a cut body is not acted on
    return form;
  }
  if (media != "multipart/form-data" || !req.is_multipart_form_data()) {
    // Not a form: no fields. The body is still read, so that closing the
    // connection does not reset it before the answer arrives.
    std::string ignored;
    form.complete = ReadBody(req, reader, maxBytes, ignored);
    return form;
  }
  struct Part {
    std::string name, filename, contentType, content;
  };
  std::vector<Part> parts;
  size_t total = 0;
  form.complete = reader(
      [&](const httplib::MultipartFormData& header) {
        parts.push_back(Part{header.name, header.filename, header.content_type, {}});
        return true;
      },
      [&](const char* data, size_t n) {
        total += n;
        if (total > maxBytes || parts.empty()) return false;
        parts.back().content.append(data, n);
        return true;
      });
  // A body cut short or malformed is not acted on, even in part.
  if (!form.complete) return form;
  for (auto& p : parts) {
    if (p.filename.empty()) {
      form.fields.emplace(p.name, std::move(p.content));
    } else {
      form.files.emplace(p.name, FormFile{p.filename, p.contentType, std::move(p.content)});
    }
  }
  return form;
}

}  // namespace web
