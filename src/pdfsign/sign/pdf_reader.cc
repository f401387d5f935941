#include "pdfsign/sign/pdf_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <set>
#include <vector>

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFXRefEntry.hh>

namespace pdfsign::sign {

namespace {

bool IsPdfSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// Reads a non-negative decimal number at data[pos...], moving pos past it.
bool ReadNumber(std::string_view data, size_t& pos, int64_t& out) {
  size_t start = pos;
  while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos])) && pos - start < 18) pos++;
  if (pos == start) return false;
  std::from_chars(data.data() + start, data.data() + pos, out);
  return true;
}

void SkipSpace(std::string_view data, size_t& pos) {
  while (pos < data.size() && IsPdfSpace(data[pos])) pos++;
}

// Every refusal of the reader is about the document the caller gave.
constexpr common::ErrorKind kBadInput = common::ErrorKind::InvalidArgument;

// Every page must be reached exactly once from the root: a tree that loops
// or lists a page twice has no page order a viewer agrees on, and a signed
// copy would inherit a document readers cannot enumerate. The walk keeps its
// own stack, so a deep tree cannot exhaust the call stack.
common::Status CheckPageTree(QPDFObjectHandle root) {
  struct Node {
    QPDFObjectHandle node;
    int next = 0;  // the next kid to visit
  };
  std::set<QPDFObjGen> seen;   // every indirect node reached so far
  std::set<QPDFObjGen> path;   // the indirect nodes above the current one
  std::vector<Node> stack;
  auto enter = [&](QPDFObjectHandle n) -> common::Status {
    if (n.isIndirect()) {
      QPDFObjGen og = n.getObjGen();
      if (path.count(og) != 0) {
        return common::Fail(kBadInput, fmt::format("the page tree loops back on itself at object {} {}", og.getObj(), og.getGen()));
      }
      if (!seen.insert(og).second) {
        return common::Fail(kBadInput, fmt::format("object {} {} is reached twice in the page tree", og.getObj(), og.getGen()));
      }
    }
    // Only intermediate nodes are descended; a leaf's own keys are not
    // part of the tree.
    if (n.isDictionary() && !n.getKey("/Type").isNameAndEquals("/Page") && n.getKey("/Kids").isArray()) {
      if (n.isIndirect()) path.insert(n.getObjGen());
      stack.push_back(Node{n, 0});
    }
    return common::Ok();
  };
  if (auto st = enter(root); !st) return st;
  while (!stack.empty()) {
    Node& top = stack.back();
    QPDFObjectHandle kids = top.node.getKey("/Kids");
    if (top.next >= kids.getArrayNItems()) {
      if (top.node.isIndirect()) path.erase(top.node.getObjGen());
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle kid = kids.getArrayItem(top.next++);
    if (auto st = enter(kid); !st) return st;  // may reallocate the stack: top is not used after this
  }
  return common::Ok();
}

}  // namespace

const char* XrefKindName(XrefKind k) { return k == XrefKind::Table ? "table" : "stream"; }

common::Result<std::shared_ptr<PdfReader>> PdfReader::Open(std::string data) {
  return Open(std::make_shared<const std::string>(std::move(data)));
}

common::Result<std::shared_ptr<PdfReader>> PdfReader::Open(std::shared_ptr<const std::string> data) {
  std::shared_ptr<PdfReader> r(new PdfReader());
  r->data_ = std::move(data);
  if (!r->data_) return common::Fail("no input document");
  if (auto st = r->ScanTail(); !st) return common::Fail(st.error());
  if (auto st = r->Parse(); !st) return common::Fail(st.error());
  return r;
}

// Our own reading of the file's end: an incremental update continues from the
// exact section a viewer would read first, so it must be found the same way a
// viewer finds it, without any repair.
common::Status PdfReader::ScanTail() {
  std::string_view d = *data_;
  if (d.size() < 8 || d.substr(0, 5) != "%PDF-") return common::Fail(kBadInput, "not a PDF document: missing %PDF- header");
  version_ = std::string(d.substr(5, 3));

  size_t sx = d.rfind("startxref");
  if (sx == std::string_view::npos) return common::Fail(kBadInput, "no startxref found: missing trailer");
  size_t pos = sx + 9;
  SkipSpace(d, pos);
  if (!ReadNumber(d, pos, xrefStart_)) return common::Fail(kBadInput, "startxref without an offset");
  SkipSpace(d, pos);
  if (d.substr(pos, 5) != "%%EOF") return common::Fail(kBadInput, "no %%EOF after startxref");
  pos += 5;
  for (; pos < d.size(); pos++) {
    if (!IsPdfSpace(d[pos])) return common::Fail(kBadInput, "unexpected data after the end-of-file marker");
  }
  if (xrefStart_ <= 0 || static_cast<uint64_t>(xrefStart_) >= d.size()) {
    return common::Fail(kBadInput, fmt::format("startxref offset {} is outside the file", xrefStart_));
  }

  size_t at = static_cast<size_t>(xrefStart_);
  if (d.substr(at, 4) == "xref") {
    kind_ = XrefKind::Table;
    size_t tr = d.find("trailer", at);
    if (tr == std::string_view::npos || tr > sx) return common::Fail(kBadInput, "cross-reference table without a trailer");
    size_t end = d.find("startxref", tr);
    // end is never npos: sx itself follows tr.
    trailerSpan_ = std::string(d.substr(tr, end + 9 + 1 - tr));
    return common::Ok();
  }
  size_t p = at;
  int64_t num = 0, gen = 0;
  if (!ReadNumber(d, p, num)) return common::Fail(kBadInput, "startxref does not point to a cross-reference section");
  SkipSpace(d, p);
  if (!ReadNumber(d, p, gen)) return common::Fail(kBadInput, "startxref does not point to a cross-reference section");
  SkipSpace(d, p);
  if (d.substr(p, 3) != "obj") return common::Fail(kBadInput, "startxref does not point to a cross-reference section");
  kind_ = XrefKind::Stream;
  return common::Ok();
}

common::Status PdfReader::Parse() {
  try {
    qpdf_ = std::make_unique<QPDF>();
    qpdf_->setAttemptRecovery(false);
    qpdf_->setSuppressWarnings(true);
    qpdf_->processMemoryFile("input.pdf", data_->data(), data_->size());
    if (qpdf_->isEncrypted()) return common::Fail(kBadInput, "encrypted documents are not supported");

    // qpdf resolves objects lazily and only warns about a bad offset, so
    // every object is resolved here and any warning refuses the input.
    uint32_t highest = 0;
    size_t inUse = 0;
    for (const auto& [og, entry] : qpdf_->getXRefTable()) {
      if (entry.getType() != 1 && entry.getType() != 2) continue;
      inUse++;
      highest = std::max<uint32_t>(highest, static_cast<uint32_t>(og.getObj()));
      // Asking for the type forces resolution; failures surface as warnings.
      (void)qpdf_->getObject(og).getTypeCode();
    }
    if (qpdf_->anyWarnings()) {
      auto warnings = qpdf_->getWarnings();
      std::string first = warnings.empty() ? std::string("damaged document") : warnings.front().what();
      return common::Fail(kBadInput, fmt::format("damaged document (it could only be read by repairing it): {}", first));
    }
    highest_ = highest;
    inUse_ = inUse;

    QPDFObjectHandle trailer = qpdf_->getTrailer();
    if (!trailer.isDictionary()) return common::Fail(kBadInput, "missing trailer");
    QPDFObjectHandle size = trailer.getKey("/Size");
    if (!size.isInteger() || size.getIntValue() <= 0) return common::Fail(kBadInput, "trailer has no valid /Size");
    itemCount_ = size.getIntValue();
    if (!trailer.getKey("/Root").isIndirect() || !trailer.getKey("/Root").isDictionary()) {
      return common::Fail(kBadInput, "trailer has no document catalog (/Root)");
    }
    bool qpdfSeesStream = trailer.getKey("/Type").isNameAndEquals("/XRef");
    if (qpdfSeesStream != (kind_ == XrefKind::Stream)) {
      return common::Fail(kBadInput, "the last cross-reference section is not where startxref points");
    }
    if (auto st = CheckPageTree(trailer.getKey("/Root").getKey("/Pages")); !st) return st;
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return common::Fail(kBadInput, "encrypted documents are not supported");
    return common::Fail(kBadInput, fmt::format("cannot read PDF: {}", e.what()));
  } catch (const std::exception& e) {
    return common::Fail(kBadInput, fmt::format("cannot read PDF: {}", e.what()));
  }
  return common::Ok();
}

}  // namespace pdfsign::sign
