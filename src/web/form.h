// Form bodies of POST requests, URL-encoded or multipart, read through a
// content reader so large URL-encoded bodies are not refused by the server.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <httplib.h>

namespace web {

struct FormFile {
  std::string filename;
  std::string contentType;
  std::string content;
};

struct Form {
  std::map<std::string, std::string> fields;  // first value of each name
  std::map<std::string, FormFile> files;      // first file of each name
  // False when the body could not be read or parsed in full; the fields
  // read so far are kept, and the connection should not be reused.
  bool complete = true;

  // The field's value, or "" when absent.
  std::string Value(const std::string& name) const;
  bool Has(const std::string& name) const { return fields.contains(name); }
};

// Reads a form body of at most maxBytes. Other content types give an empty
// form, as does a body that is not a form at all.
Form ReadForm(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxBytes);

// Reads a raw body of at most maxBytes; false when it could not be read
// (a multipart body is never raw: the server insists on parsing it).
bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t maxBytes,
              std::string& out);

// Decodes an application/x-www-form-urlencoded text. Pairs with a bad
// escape are skipped.
std::map<std::string, std::string> ParseURLEncoded(std::string_view body);

inline constexpr size_t kMaxFormBytes = 64 << 20;

}  // namespace web
