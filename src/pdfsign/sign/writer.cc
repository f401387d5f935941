// Object numbering, object writing, the cross-reference section in the
// input's own style, the trailer and the byte-range fix-up.
#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <zlib.h>

#include "common/text.h"
#include "pdfsign/sign/context.h"

namespace pdfsign::sign {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string_view TrimWhite(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

// Matches key, white space and then each of parts in turn ("d" = digits,
// "R" = the letter R), with white space between them, at pos; returns the
// end of the match or npos.
size_t MatchKeyAt(const std::string& s, size_t pos, std::string_view key, std::string_view parts) {
  if (s.compare(pos, key.size(), key) != 0) return std::string::npos;
  size_t p = pos + key.size();
  for (char part : parts) {
    size_t ws = p;
    while (p < s.size() && IsWhite(s[p])) p++;
    if (p == ws) return std::string::npos;
    size_t start = p;
    if (part == 'd') {
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
    } else if (p < s.size() && s[p] == part) {
      p++;
    }
    if (p == start) return std::string::npos;
  }
  return p;
}

// Replaces the first "key <parts>" spelled with any white space by
// replacement. A plain scan rather than a regular expression: the trailer
// text comes from the input and may be long.
bool ReplaceLoose(std::string& s, std::string_view key, std::string_view parts, std::string_view replacement) {
  for (size_t pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos + 1)) {
    size_t end = MatchKeyAt(s, pos, key, parts);
    if (end == std::string::npos) continue;
    s.replace(pos, end - pos, replacement);
    return true;
  }
  return false;
}

}  // namespace

common::Result<std::string> Deflate(std::string_view data) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return common::Fail(fmt::format("zlib error {}", rc));
  out.resize(len);
  return out;
}

common::Result<uint32_t> SignContext::getLastObjectIDFromXref() {
  if (PDFReader->InUseCount() == 0) return common::Fail("no xref entries found");
  return PDFReader->HighestObjectNumber() + 1;
}

common::Result<uint32_t> SignContext::addObject(std::string_view body) {
  if (lastXrefID == 0) {
    auto last = getLastObjectIDFromXref();
    if (!last) return common::Fail(common::Errorf("failed to get last object ID: {}", common::W(last.error())));
    lastXrefID = *last;
  }
  uint32_t id = lastXrefID + static_cast<uint32_t>(newXrefEntries.size()) + 1;
  newXrefEntries.push_back(xrefEntry{id, offset() + 1, 0, false});
  if (auto st = writeObject(id, 0, body); !st) {
    return common::Fail(common::Errorf("failed to write object: {}", common::W(st.error())));
  }
  return id;
}

// An existing object keeps its own generation: a reference elsewhere in the
// document names it, and an entry under another generation would not match.
common::Status SignContext::updateObject(uint32_t id, int generation, std::string_view body) {
  updatedXrefEntries.push_back(xrefEntry{id, offset() + 1, generation, false});
  if (auto st = writeObject(id, generation, body); !st) {
    return common::Fail(common::Errorf("failed to write object: {}", common::W(st.error())));
  }
  return common::Ok();
}

common::Status SignContext::writeObject(uint32_t id, int generation, std::string_view body) {
  // Appending to an in-memory buffer cannot fail short of running out of
  // memory, which ends the process anyway; the error texts stay for callers.
  fmt::format_to(std::back_inserter(OutputBuffer), "\n{} {} obj\n", id, generation);
  OutputBuffer += TrimWhite(body);
  OutputBuffer += "\nendobj\n";
  return common::Ok();
}

int64_t SignContext::newSize() const {
  int64_t base = std::max<int64_t>(PDFReader->ItemCount(), lastXrefID);
  return base + static_cast<int64_t>(newXrefEntries.size()) + 1;
}

common::Status SignContext::writeXref() {
  OutputBuffer += "\n";
  NewXrefStart = offset();
  switch (updateXrefKind()) {
    case XrefKind::Table:
      return writeIncrXrefTable();
    case XrefKind::Stream:
      return writeXrefStream();
  }
  return common::Fail(common::Errorf("unknown xref type: {}", static_cast<int>(PDFReader->Kind())));
}

common::Status SignContext::writeIncrXrefTable() {
  auto out = std::back_inserter(OutputBuffer);
  OutputBuffer += "xref\n";
  for (const auto& e : updatedXrefEntries) {
    fmt::format_to(out, "{} {}\n", e.ID, 1);
    fmt::format_to(out, "{:010d} {:05d} n\r\n", e.Offset, e.Generation);
  }
  fmt::format_to(out, "{} {}\n", lastXrefID + 1, newXrefEntries.size());
  for (const auto& e : newXrefEntries) fmt::format_to(out, "{:010d} 00000 n\r\n", e.Offset);
  return common::Ok();
}

// A reader takes /Info and any other document-level key from the newest
// trailer only, so the new stream dictionary must repeat them or the
// document's title, author and dates are lost. The keys the update writes
// itself and those that describe the input's own stream are left out;
// /Encrypt cannot occur (encrypted input is refused).
common::Status SignContext::copyTrailerKeys(std::string& dict) {
  static const std::set<std::string> kOwn = {"/Root", "/Prev",   "/Size",   "/ID",     "/Type",       "/W",
                                             "/Index", "/Length", "/Filter", "/DecodeParms", "/Encrypt"};
  try {
    QPDFObjectHandle trailer = PDFReader->Trailer();
    for (const auto& key : trailer.getKeys()) {
      if (kOwn.count(key) != 0) continue;
      auto value = serializeCatalogEntry(trailer.getKey(key));
      if (!value) return common::Fail(common::Errorf("failed to copy trailer key {}: {}", key, common::W(value.error())));
      fmt::format_to(std::back_inserter(dict), "  {} {}\n", QPDFObjectHandle::newName(key).unparse(), *value);
    }
  } catch (const std::exception& e) {
    return common::Fail(fmt::format("cannot read the trailer: {}", e.what()));
  }
  return common::Ok();
}

common::Status SignContext::writeXrefStream() {
  // A generation above 255 does not fit the one-byte field; such inputs get
  // a two-byte field instead of a silently truncated number.
  int genWidth = 1;
  for (const auto& e : updatedXrefEntries) {
    if (e.Generation > 255) genWidth = 2;
  }
  std::string entries;
  auto line = [&](const xrefEntry& e) -> common::Status {
    if (e.Offset > 0xFFFFFFFFLL) return common::Fail("object offset does not fit the cross-reference stream");
    entries.push_back(1);
    for (int shift = 24; shift >= 0; shift -= 8) entries.push_back(static_cast<char>((e.Offset >> shift) & 0xFF));
    if (genWidth == 2) entries.push_back(static_cast<char>((e.Generation >> 8) & 0xFF));
    entries.push_back(static_cast<char>(e.Generation & 0xFF));
    return common::Ok();
  };
  for (const auto& e : updatedXrefEntries) {
    if (auto st = line(e); !st) return common::Fail(common::Errorf("failed to write xref stream entries: {}", common::W(st.error())));
  }
  for (const auto& e : newXrefEntries) {
    if (auto st = line(e); !st) return common::Fail(common::Errorf("failed to write xref stream entries: {}", common::W(st.error())));
  }
  auto compressed = Deflate(entries);
  if (!compressed) return common::Fail(common::Errorf("failed to encode xref stream: {}", common::W(compressed.error())));

  std::string dict;
  auto out = std::back_inserter(dict);
  dict += "<< /Type /XRef\n";
  fmt::format_to(out, "  /Length {}\n", compressed->size());
  dict += "  /Filter /FlateDecode\n";
  fmt::format_to(out, "  /W [ 1 4 {} ]\n", genWidth);
  fmt::format_to(out, "  /Prev {}\n", PDFReader->XrefStart());
  fmt::format_to(out, "  /Size {}\n", newSize());
  if (!updatedXrefEntries.empty() || !newXrefEntries.empty()) {
    dict += "  /Index [";
    for (const auto& e : updatedXrefEntries) fmt::format_to(out, " {} {}", e.ID, 1);
    fmt::format_to(out, " {} {}", lastXrefID + 1, newXrefEntries.size());
    dict += " ]\n";
  }
  fmt::format_to(out, "  /Root {} 0 R\n", CatalogData.ObjectId);
  if (std::string id = trailerID(); !id.empty()) fmt::format_to(out, "  /ID {}\n", id);
  if (auto st = copyTrailerKeys(dict); !st) return st;
  dict += ">>\n";

  std::string body = dict + "stream\n" + *compressed + "\nendstream\n";
  auto added = addObject(body);
  if (!added) return common::Fail(common::Errorf("failed to add xref stream object: {}", common::W(added.error())));
  return common::Ok();
}

XrefKind SignContext::updateXrefKind() const {
  if (PDFA && PDFA->Part == 1) return XrefKind::Table;
  return PDFReader->Kind();
}

std::string SignContext::trailerID() const {
  QPDFObjectHandle id = PDFReader->Trailer().getKey("/ID");
  std::string a, b;
  if (id.isArray() && id.getArrayNItems() >= 2 && id.getArrayItem(0).isString() && id.getArrayItem(1).isString()) {
    a = common::HexLower(id.getArrayItem(0).getStringValue());
    b = common::HexLower(id.getArrayItem(1).getStringValue());
  }
  if (PDFA) {
    // A document without identifiers gets its permanent one now, the same
    // in both places as for a newly written file; an empty changing one is
    // filled from the same digest.
    if (a.empty() || b.empty()) {
      const std::string made = common::HexLower(common::Digest(common::Hash::SHA256, InputFile).substr(0, 16));
      if (a.empty()) a = made;
      if (b.empty()) b = made;
    }
    return fmt::format("[<{}><{}>]", a, b);
  }
  if (!id.isArray()) return "";
  return fmt::format("[<{}><{}>]", a, b);
}

common::Status SignContext::writeClassicTrailer() {
  auto out = std::back_inserter(OutputBuffer);
  OutputBuffer += "trailer\n<<\n";
  fmt::format_to(out, "  /Size {}\n", newSize());
  fmt::format_to(out, "  /Root {} 0 R\n", CatalogData.ObjectId);
  fmt::format_to(out, "  /Prev {}\n", PDFReader->XrefStart());
  if (std::string id = trailerID(); !id.empty()) fmt::format_to(out, "  /ID {}\n", id);
  if (auto st = copyTrailerKeys(OutputBuffer); !st) return st;
  OutputBuffer += ">>\nstartxref\n";
  fmt::format_to(out, "{}\n", NewXrefStart);
  OutputBuffer += "%%EOF\n";
  return common::Ok();
}

common::Status SignContext::writeTrailer() {
  auto out = std::back_inserter(OutputBuffer);
  if (updateXrefKind() == XrefKind::Table && PDFReader->Kind() == XrefKind::Stream) return writeClassicTrailer();
  if (PDFReader->Kind() == XrefKind::Table) {
    std::string text = PDFReader->TrailerSpan();
    std::string newRoot = fmt::format("Root {} 0 R", CatalogData.ObjectId);
    ReplaceAll(text, "Root " + CatalogData.RootString, newRoot);
    if (text.find(newRoot) == std::string::npos) {
      // The trailer spells the reference another way ("/Root 3  0 R",
      // "/Root\n3 0 R"); leaving it would point at the old catalog and lose
      // the new signature field.
      ReplaceLoose(text, "Root", "ddR", newRoot);
    }
    std::string newSizeText = fmt::format("Size {}", newSize());
    std::string oldSize = fmt::format("Size {}", PDFReader->ItemCount());
    if (text.find(oldSize) != std::string::npos) {
      ReplaceAll(text, oldSize, newSizeText);
    } else {
      ReplaceLoose(text, "Size", "d", newSizeText);
    }
    std::string newPrev = fmt::format("Prev {}", PDFReader->XrefStart());
    QPDFObjectHandle prev = PDFReader->Trailer().getKey("/Prev");
    std::string oldPrev = prev.isInteger() ? fmt::format("Prev {}", prev.getIntValue()) : std::string();
    if (!oldPrev.empty() && text.find(oldPrev) != std::string::npos) {
      ReplaceAll(text, oldPrev, newPrev);
    } else if (prev.isInitialized() && !prev.isNull()) {
      if (!ReplaceLoose(text, "Prev", "d", newPrev)) ReplaceAll(text, newRoot, newRoot + "\n  /" + newPrev);
    } else {
      ReplaceAll(text, newRoot, newRoot + "\n  /" + newPrev);
    }
    if (PDFA) {
      // PDF/A needs identifiers in the last trailer: a trailer without any
      // gets them beside its root.
      QPDFObjectHandle id = PDFReader->Trailer().getKey("/ID");
      if (!id.isArray()) ReplaceAll(text, newRoot, newRoot + "\n  /ID " + trailerID());
    }

    std::string reindented;
    size_t start = 0;
    bool first = true;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!first) reindented += "\n";
      first = false;
      if (!line.empty() && line.front() == ' ') {
        reindented += "    ";
        reindented += TrimWhite(line);
      } else {
        reindented += line;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    OutputBuffer += reindented;
    OutputBuffer += "\n";
    fmt::format_to(out, "{}\n", NewXrefStart);
  } else {
    OutputBuffer += "startxref\n";
    // The stream object begins with its own line feed.
    fmt::format_to(out, "{}\n", NewXrefStart + 1);
  }
  OutputBuffer += "%%EOF\n";
  return common::Ok();
}

common::Status SignContext::updateByteRange() {
  // Positions in the update are counted after the input, which precedes it
  // in the signed document.
  const int64_t base = static_cast<int64_t>(InputFile.size());
  std::string zeros(SignatureMaxLength, '0');
  size_t i = OutputBuffer.find(zeros);
  if (i == std::string::npos || SignatureMaxLength == 0) return common::Fail("failed to find contents placeholder");
  int64_t L = SignatureMaxLength;
  int64_t pos = base + static_cast<int64_t>(i);
  int64_t total = offset();
  ByteRangeValues = {0, pos - 1, pos + L + 1, total - (pos + L + 1)};
  std::string text = fmt::format("/ByteRange [{} {} {} {}]", ByteRangeValues[0], ByteRangeValues[1],
                                 ByteRangeValues[2], ByteRangeValues[3]);
  if (text.size() > kByteRangePlaceholderLength) {
    return common::Fail(fmt::format("byte range {} does not fit in {} characters", text, kByteRangePlaceholderLength));
  }
  text.resize(kByteRangePlaceholderLength, ' ');
  size_t at = OutputBuffer.find(kByteRangePlaceholder);
  if (at == std::string::npos) return common::Fail("failed to find ByteRange placeholder");
  OutputBuffer.replace(at, kByteRangePlaceholderLength, text);
  return common::Ok();
}

}  // namespace pdfsign::sign
