// The signature widget (which is also the field) and the page that lists it.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>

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

namespace {

// A page without a usable /MediaBox is shown by readers as US Letter.
constexpr Rectangle kLetter{0, 0, 612, 792};

// A hostile /Parent chain can loop; the inheritance walk stops after this
// many nodes, like the page walk.
constexpr int kMaxInheritance = 256;

// The value of key on the page or, when the page has none, on the nearest
// ancestor that has it (the attributes a page inherits).
QPDFObjectHandle Inherited(QPDFObjectHandle node, const std::string& key) {
  std::set<QPDFObjGen> seen;
  for (int i = 0; i < kMaxInheritance && node.isDictionary(); i++) {
    QPDFObjectHandle v = node.getKey(key);
    if (!v.isNull()) return v;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    node = node.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

// A rectangle array with its corners in either order; nothing when it is
// not four numbers or has no area.
std::optional<Rectangle> ReadRectangle(QPDFObjectHandle a) {
  if (!a.isArray() || a.getArrayNItems() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; i++) {
    QPDFObjectHandle n = a.getArrayItem(i);
    if (!n.isNumber()) return std::nullopt;
    v[i] = n.getNumericValue();
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  Rectangle r{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
  if (r.UpperRightX <= r.LowerLeftX || r.UpperRightY <= r.LowerLeftY) return std::nullopt;
  return r;
}

std::optional<Rectangle> Intersect(const Rectangle& a, const Rectangle& b) {
  Rectangle r{std::max(a.LowerLeftX, b.LowerLeftX), std::max(a.LowerLeftY, b.LowerLeftY),
              std::min(a.UpperRightX, b.UpperRightX), std::min(a.UpperRightY, b.UpperRightY)};
  if (r.UpperRightX <= r.LowerLeftX || r.UpperRightY <= r.LowerLeftY) return std::nullopt;
  return r;
}

std::string FormatRectangle(const Rectangle& r) {
  return fmt::format("[{:g} {:g} {:g} {:g}]", r.LowerLeftX, r.LowerLeftY, r.UpperRightX, r.UpperRightY);
}

}  // namespace

PageView VisiblePage(QPDFObjectHandle page) {
  PageView v;
  Rectangle media = ReadRectangle(Inherited(page, "/MediaBox")).value_or(kLetter);
  v.Box = media;
  if (auto crop = ReadRectangle(Inherited(page, "/CropBox"))) {
    if (auto clipped = Intersect(*crop, media)) v.Box = *clipped;
  }
  QPDFObjectHandle rotate = Inherited(page, "/Rotate");
  if (rotate.isInteger()) {
    long long r = rotate.getIntValue() % 360;
    if (r < 0) r += 360;
    // Readers ignore a rotation that is not a multiple of 90.
    if (r % 90 == 0) v.Rotate = static_cast<int>(r);
  }
  return v;
}

Rectangle DefaultPlacement(const PageView& v, double width, double height) {
  const Rectangle& b = v.Box;
  bool sideways = v.Rotate == 90 || v.Rotate == 270;
  double shownWidth = sideways ? b.UpperRightY - b.LowerLeftY : b.UpperRightX - b.LowerLeftX;
  double shownHeight = sideways ? b.UpperRightX - b.LowerLeftX : b.UpperRightY - b.LowerLeftY;
  // The box as seen, from the shown page's lower-left corner; a page too
  // small for the margins keeps the box on the page as far as it fits.
  double x0 = std::max(0.0, shownWidth - kDefaultRightMargin - width);
  double y0 = std::min(kDefaultBottomMargin, std::max(0.0, shownHeight - height));
  double x1 = x0 + width, y1 = y0 + height;
  // Back from the shown page (turned clockwise by Rotate) to the page's own
  // coordinates.
  auto toPage = [&](double x, double y) -> std::pair<double, double> {
    switch (v.Rotate) {
      case 90:
        return {b.UpperRightX - y, b.LowerLeftY + x};
      case 180:
        return {b.UpperRightX - x, b.UpperRightY - y};
      case 270:
        return {b.LowerLeftX + y, b.UpperRightY - x};
      default:
        return {b.LowerLeftX + x, b.LowerLeftY + y};
    }
  };
  auto [ax, ay] = toPage(x0, y0);
  auto [cx, cy] = toPage(x1, y1);
  return Rectangle{std::min(ax, cx), std::min(ay, cy), std::max(ax, cx), std::max(ay, cy)};
}

std::string AppearanceMatrix(int rotate, double width, double height) {
  // The form is turned against the page's clockwise /Rotate, and shifted
  // back into the positive quadrant, so the reader shows it upright.
  switch (rotate) {
    case 90:
      return fmt::format("[0 1 -1 0 {:f} 0]", height);
    case 180:
      return fmt::format("[-1 0 0 -1 {:f} {:f}]", width, height);
    case 270:
      return fmt::format("[0 -1 1 0 0 {:f}]", width);
    default:
      return "[1 0 0 1 0 0]";
  }
}

common::Result<std::string> SignContext::createVisualSignature(bool visible, uint32_t pageNumber,
                                                               const std::optional<Rectangle>& rect) {
  std::string b = "<<\n  /Type /Annot\n  /Subtype /Widget\n";
  auto out = std::back_inserter(b);
  if (visible) {
    PageView view;
    try {
      auto page = findPageByNumber(PDFReader->Trailer().getKey("/Root").getKey("/Pages"), pageNumber);
      if (!page) return common::Fail(page.error());
      view = VisiblePage(*page);
    } catch (const std::exception& e) {
      return common::Fail(fmt::format("cannot read the page: {}", e.what()));
    }
    Rectangle r = rect ? *rect : DefaultPlacement(view, SignData.Appearance.DefaultSize[0],
                                                  SignData.Appearance.DefaultSize[1]);
    double llx = r.LowerLeftX, lly = r.LowerLeftY, urx = r.UpperRightX, ury = r.UpperRightY;
    fmt::format_to(out, "  /Rect [{:f} {:f} {:f} {:f}]\n", llx, lly, urx, ury);
    auto ap = createAppearance(llx, lly, urx, ury, view.Rotate);
    if (!ap) return common::Fail(common::Errorf("failed to create appearance: {}", common::W(ap.error())));
    // Checked after the size, whose error names the width and height.
    if (rect && !Intersect(Rectangle{std::min(llx, urx), std::min(lly, ury), std::max(llx, urx), std::max(lly, ury)},
                           view.Box)) {
      return common::Fail(common::ErrorKind::InvalidArgument,
                          fmt::format("the signature rectangle {} lies outside the visible area {} of page {}",
                                      FormatRectangle(r), FormatRectangle(view.Box), pageNumber));
    }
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
  fmt::format_to(out, "  /V {} 0 R\n", SignatureObjectId);
  b += ">>\n";
  return b;
}

common::Result<std::string> SignContext::createAppearance(double llx, double lly, double urx, double ury,
                                                          int rotate) {
  double width = urx - llx;
  double height = ury - lly;
  if (width < 1 || height < 1) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("invalid rectangle dimensions: width {:.2f} and height {:.2f} must be greater than 0",
                                    width, height));
  }
  // On a page shown turned by a quarter, the rectangle's width is what the
  // reader sees as its height.
  if (rotate == 90 || rotate == 270) std::swap(width, height);
  return createVectorAppearance(width, height, rotate);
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
