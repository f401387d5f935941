// The signature widget (which is also the field) and the page that lists it.
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "pdfsign/sign/context.h"

namespace pdfsign::sign {

namespace {

// A hostile page tree can be deep or loop back on itself.
constexpr int kMaxTreeDepth = 256;

bool Walk(QPDFObjectHandle node, uint32_t n, uint32_t& count, std::set<QPDFObjGen>& seen, int depth,
          QPDFObjectHandle& found) {
  if (depth > kMaxTreeDepth || !node.isDictionary()) return false;
  if (node.isIndirect()) {
    if (!seen.insert(node.getObjGen()).second) return false;
  }
  QPDFObjectHandle type = node.getKey("/Type");
  if (type.isNameAndEquals("/Pages")) {
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) return false;
    int k = kids.getArrayNItems();
    for (int i = 0; i < k; i++) {
      if (Walk(kids.getArrayItem(i), n, count, seen, depth + 1, found)) return true;
    }
    return false;
  }
  if (type.isNameAndEquals("/Page")) {
    count++;
    if (count == n) {
      found = node;
      return true;
    }
  }
  return false;
}

}  // namespace

common::Result<QPDFObjectHandle> findPageByNumber(QPDFObjectHandle pages, uint32_t n) {
  try {
    uint32_t count = 0;
    std::set<QPDFObjGen> seen;
    QPDFObjectHandle found;
    if (n > 0 && Walk(pages, n, count, seen, 0, found)) {
      if (!found.isIndirect()) return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("page number {} is not an indirect object", n));
      return found;
    }
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the page tree: {}", e.what()));
  }
  return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("page number {} not found", n));
}

common::Result<std::string> SignContext::createVisualSignature(bool visible, uint32_t pageNumber, double llx,
                                                               double lly, double urx, double ury) {
  std::string b = "<<\n  /Type /Annot\n  /Subtype /Widget\n";
  auto out = std::back_inserter(b);
  if (visible) {
    fmt::format_to(out, "  /Rect [{:f} {:f} {:f} {:f}]\n", llx, lly, urx, ury);
    auto ap = createAppearance(llx, lly, urx, ury);
    if (!ap) return common::Fail(common::Errorf("failed to create appearance: {}", common::W(ap.error())));
    auto apId = addObject(*ap);
    if (!apId) return common::Fail(common::Errorf("failed to add appearance object: {}", common::W(apId.error())));
    fmt::format_to(out, "  /AP << /N {} 0 R >>\n", *apId);
  } else {
    b += "  /Rect [0 0 0 0]\n";
  }
  try {
    QPDFObjectHandle rootRef = PDFReader->Trailer().getKey("/Root");
    CatalogData.RootString = Reference(rootRef);
    if (rootRef.hasKey("/Pages")) {
      auto page = findPageByNumber(rootRef.getKey("/Pages"), pageNumber);
      if (!page) return common::Fail(page.error());
      QPDFObjGen og = page->getObjGen();
      VisualSignData.pageObjectId = static_cast<uint32_t>(og.getObj());
      VisualSignData.pageGeneration = og.getGen();
      fmt::format_to(out, "  /P {} {} R\n", og.getObj(), og.getGen());
    }
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the catalog: {}", e.what()));
  }
  fmt::format_to(out, "  /F {}\n", AnnotationFlagPrint + AnnotationFlagLocked);
  b += "  /FT /Sig\n";
  fmt::format_to(out, "  /T {}\n", pdfString(fmt::format("Signature {}", existingSignatures.size() + 1)));
  fmt::format_to(out, "  /V {} 0 R\n", SignData.objectId);
  b += ">>\n";
  return b;
}

common::Result<std::string> SignContext::createAppearance(double llx, double lly, double urx, double ury) {
  double width = urx - llx;
  double height = ury - lly;
  if (width < 1 || height < 1) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("invalid rectangle dimensions: width {:.2f} and height {:.2f} must be greater than 0",
                                    width, height));
  }
  return createVectorAppearance(width, height);
}

common::Result<std::string> SignContext::createIncPageUpdate(uint32_t pageNumber, uint32_t annotationId) {
  try {
    auto pageResult = findPageByNumber(PDFReader->Trailer().getKey("/Root").getKey("/Pages"), pageNumber);
    if (!pageResult) return common::Fail(pageResult.error());
    QPDFObjectHandle page = *pageResult;
    std::string b = "<<\n";
    auto out = std::back_inserter(b);
    bool annotsWritten = false;
    for (const auto& key : page.getKeys()) {
      QPDFObjectHandle v = page.getKey(key);
      if (key == "/Annots") {
        b += "  /Annots [\n";
        if (v.isArray()) {
          int n = v.getArrayNItems();
          for (int i = 0; i < n; i++) {
            // References stay references; an annotation written directly in
            // the array has no object of its own and is copied as it is.
            auto item = serializeCatalogEntry(v.getArrayItem(i));
            if (!item) return common::Fail(item.error());
            fmt::format_to(out, "    {}\n", *item);
          }
        }
        fmt::format_to(out, "    {} 0 R\n", annotationId);
        b += "  ]\n";
        annotsWritten = true;
        continue;
      }
      if (key == "/Contents" && v.isArray() && !v.isIndirect()) {
        b += "  /Contents [";
        int n = v.getArrayNItems();
        for (int i = 0; i < n; i++) {
          auto item = serializeCatalogEntry(v.getArrayItem(i));
          if (!item) return common::Fail(item.error());
          fmt::format_to(out, " {}", *item);
        }
        b += " ]\n";
        continue;
      }
      auto value = serializeCatalogEntry(v);
      if (!value) return common::Fail(value.error());
      fmt::format_to(out, "  {} {}\n", QPDFObjectHandle::newName(key).unparse(), *value);
    }
    if (!annotsWritten) fmt::format_to(out, "  /Annots [{} 0 R]\n", annotationId);
    b += ">>\n";
    return b;
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the page: {}", e.what()));
  }
}

}  // namespace pdfsign::sign
