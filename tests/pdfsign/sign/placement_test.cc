// Where a visible signature lands: the default box at the bottom right of
// the page as the reader sees it (visible box, rotation, inheritance), drawn
// upright, checked on the widget, on the appearance's /Matrix and on the
// page rendered by poppler; and a caller's rectangle off the page refused.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <cmath>

#include "helpers.h"
#include "pdfs/pdfs.h"
#include "pdfsign/sign/context.h"

namespace {

using pdfsign::sign::Rectangle;

// A grey image of the page's visible box as pdftoppm writes it (binary PGM).
struct Image {
  int width = 0, height = 0;
  std::string pixels;
  int At(int x, int y) const { return static_cast<unsigned char>(pixels[static_cast<size_t>(y * width + x)]); }
};

constexpr int kDpi = 36;  // half a pixel per PDF unit
constexpr double kPixelsPerUnit = kDpi / 72.0;

Image Render(const std::string& pdf) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "in.pdf", pdf);
  std::string out;
  int rc = testpdfs::Run({"pdftoppm", "-r", std::to_string(kDpi), "-gray", "-cropbox", "-f", "1", "-l", "1",
                          (dir.path() / "in.pdf").string(), (dir.path() / "page").string()},
                         &out);
  if (rc != 0) throw std::runtime_error("pdftoppm failed: " + out);
  std::string data = testsupport::ReadFile(dir.path() / "page-1.pgm");
  Image img;
  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  in >> magic >> img.width >> img.height >> maxval;
  if (magic != "P5" || maxval != 255) throw std::runtime_error("unexpected pdftoppm output");
  in.get();  // the single white space before the pixels
  size_t at = static_cast<size_t>(in.tellg());
  img.pixels = data.substr(at, static_cast<size_t>(img.width * img.height));
  return img;
}

// The pixel box (x0, y0 from the top-left, exclusive x1, y1) where two
// renders of the same page differ.
struct Ink {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  int count = 0;
};
Ink Difference(const Image& before, const Image& after) {
  Ink ink;
  for (int y = 0; y < after.height; y++) {
    for (int x = 0; x < after.width; x++) {
      if (std::abs(before.At(x, y) - after.At(x, y)) < 48) continue;
      ink.count++;
      ink.x0 = std::min(ink.x0, x);
      ink.y0 = std::min(ink.y0, y);
      ink.x1 = std::max(ink.x1, x + 1);
      ink.y1 = std::max(ink.y1, y + 1);
    }
  }
  return ink;
}

// The pixels of img inside the box of w × h at x, y.
std::string Crop(const Image& img, int x, int y, int w, int h) {
  std::string out;
  for (int row = y; row < y + h; row++) out += img.pixels.substr(static_cast<size_t>(row * img.width + x), static_cast<size_t>(w));
  return out;
}

// Mean over 5 × 5 blocks of the difference of their average darkness.
double BlockDistance(const std::string& a, const std::string& b, int w, int h) {
  double total = 0;
  int blocks = 0;
  for (int by = 0; by + 5 <= h; by += 5) {
    for (int bx = 0; bx + 5 <= w; bx += 5) {
      int sa = 0, sb = 0;
      for (int y = by; y < by + 5; y++) {
        for (int x = bx; x < bx + 5; x++) {
          sa += static_cast<unsigned char>(a[static_cast<size_t>(y * w + x)]);
          sb += static_cast<unsigned char>(b[static_cast<size_t>(y * w + x)]);
        }
      }
      total += std::abs(sa - sb) / 25.0;
      blocks++;
    }
  }
  return blocks == 0 ? 0 : total / blocks;
}

// The same pixels turned upside down: what a wrongly turned drawing shows.
std::string Turned(std::string pixels) {
  std::reverse(pixels.begin(), pixels.end());
  return pixels;
}

struct Widget {
  std::vector<double> rect;
  std::vector<double> matrix;
};

Widget FindWidget(const std::string& pdf) {
  QPDF q;
  q.processMemoryFile("signed.pdf", pdf.data(), pdf.size());
  Widget w;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto& a : annots.aitems()) {
      if (!a.getKey("/FT").isNameAndEquals("/Sig")) continue;
      for (auto& n : a.getKey("/Rect").aitems()) w.rect.push_back(n.getNumericValue());
      for (auto& n : a.getKey("/AP").getKey("/N").getDict().getKey("/Matrix").aitems()) w.matrix.push_back(n.getNumericValue());
    }
  }
  return w;
}

TEST(Placement, DefaultBoxIsAtTheBottomRightOfThePageAsSeenAndUpright) {
  struct Case {
    const char* name;
    testpdfs::Options options;
    std::vector<double> rect;    // the widget, in the page's own coordinates
    std::vector<double> matrix;  // the appearance's /Matrix
    double shownWidth, shownHeight;  // the page as the reader sees it
  };
  const std::string crop = "/CropBox [100 100 695 942]";
  const std::string media = "[0 0 800 1000]";
  const std::vector<double> upright = {1, 0, 0, 1, 0, 0};
  const std::vector<Case> cases = {
      // The first case is the reference the others' pixels are compared to.
      {"A4, the endpoint's old fixed rectangle", {}, {350, 50, 560, 120}, upright, 595, 842},
      {"MediaBox away from the origin", {.mediaBox = "[100 200 695 1042]"}, {450, 250, 660, 320}, upright, 595, 842},
      {"CropBox inside a larger MediaBox", {.mediaBox = media, .page1Extra = crop}, {450, 150, 660, 220}, upright, 595,
       842},
      {"CropBox larger than the MediaBox is clipped to it", {.page1Extra = "/CropBox [-100 -100 700 900]"},
       {350, 50, 560, 120}, upright, 595, 842},
      {"MediaBox inherited from the page tree", {.mediaBox = "", .pagesRootExtra = "/MediaBox [100 200 695 1042]"},
       {450, 250, 660, 320}, upright, 595, 842},
      {"/Rotate 90", {.mediaBox = media, .page1Extra = crop + " /Rotate 90"}, {575, 697, 645, 907},
       {0, 1, -1, 0, 70, 0}, 842, 595},
      {"/Rotate 180", {.mediaBox = media, .page1Extra = crop + " /Rotate 180"}, {135, 822, 345, 892},
       {-1, 0, 0, -1, 210, 70}, 595, 842},
      {"/Rotate 270 inherited from the page tree",
       {.mediaBox = media, .page1Extra = crop, .pagesRootExtra = "/Rotate 270"}, {150, 135, 220, 345},
       {0, -1, 1, 0, 0, 210}, 842, 595},
      {"/Rotate -90 is 270", {.mediaBox = media, .page1Extra = crop + " /Rotate -90"}, {150, 135, 220, 345},
       {0, -1, 1, 0, 0, 210}, 842, 595},
  };
  std::string reference;  // the first case's signature pixels
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = testpdfs::Make(c.options);
    auto d = signtest::VisibleData("Ion Popescu");
    d.Appearance.Rect.reset();
    auto signedPdf = signtest::SignBytes(input, d);
    ASSERT_TRUE(signedPdf) << signedPdf.error().text();
    EXPECT_EQ(signtest::Check().All(input, *signedPdf), "");

    Widget w = FindWidget(*signedPdf);
    EXPECT_EQ(w.rect, c.rect);
    EXPECT_EQ(w.matrix, c.matrix);

    // As rendered: every changed pixel lies in the box the reader should
    // see, 35 units from the right edge and 50 from the bottom, 210 × 70.
    Image before = Render(input);
    Image after = Render(*signedPdf);
    ASSERT_EQ(after.width, static_cast<int>(std::lround(c.shownWidth * kPixelsPerUnit)));
    ASSERT_EQ(after.height, static_cast<int>(std::lround(c.shownHeight * kPixelsPerUnit)));
    const int x = static_cast<int>(std::lround((c.shownWidth - 35 - 210) * kPixelsPerUnit));
    const int y = static_cast<int>(std::lround((c.shownHeight - 50 - 70) * kPixelsPerUnit));
    const int bw = static_cast<int>(std::lround(210 * kPixelsPerUnit));
    const int bh = static_cast<int>(std::lround(70 * kPixelsPerUnit));
    Ink ink = Difference(before, after);
    ASSERT_GT(ink.count, 100) << "no signature drawn";
    EXPECT_GE(ink.x0, x - 1);
    EXPECT_GE(ink.y0, y - 1);
    EXPECT_LE(ink.x1, x + bw + 1);
    EXPECT_LE(ink.y1, y + bh + 1);
    // Upright: the same pixels as on the plain upright page.
    std::string pixels = Crop(after, x, y, bw, bh);
    if (reference.empty()) {
      reference = pixels;
      continue;
    }
    // Compared in blocks of 5 × 5 pixels, which glyphs rasterised at
    // another position or angle do not change much, while a drawing turned
    // on its side or upside down moves its ink to other blocks.
    EXPECT_LT(BlockDistance(pixels, reference, bw, bh), 0.25 * BlockDistance(Turned(reference), reference, bw, bh))
        << "the signature is not drawn as on an upright page";
  }
}

TEST(Placement, CallersRectangleIsUsedAsGivenAndRefusedOffThePage) {
  testpdfs::Options o{.mediaBox = "[0 0 800 1000]", .page1Extra = "/CropBox [100 100 695 942] /Rotate 90"};
  std::string input = testpdfs::Make(o);
  struct Case {
    const char* name;
    Rectangle rect;
    std::string error;  // "" = signed
  };
  const std::vector<Case> cases = {
      {"inside, in the page's own coordinates", {300, 400, 370, 610}, ""},
      {"partly outside", {650, 900, 860, 970}, ""},
      {"left of the CropBox, inside the MediaBox", {0, 400, 70, 610}, "the signature rectangle [0 400 70 610] lies "
                                                                        "outside the visible area [100 100 695 942] of page 1"},
      {"above the page", {300, 1100, 510, 1170}, "lies outside the visible area"},
      {"touching the edge only", {30, 400, 100, 610}, "lies outside the visible area"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = signtest::VisibleData("Ion Popescu");
    d.Appearance.Rect = c.rect;
    auto signedPdf = signtest::SignBytes(input, d);
    if (!c.error.empty()) {
      ASSERT_FALSE(signedPdf);
      EXPECT_NE(signedPdf.error().text().find(c.error), std::string::npos) << signedPdf.error().text();
      continue;
    }
    ASSERT_TRUE(signedPdf) << signedPdf.error().text();
    Widget w = FindWidget(*signedPdf);
    EXPECT_EQ(w.rect, (std::vector<double>{c.rect.LowerLeftX, c.rect.LowerLeftY, c.rect.UpperRightX, c.rect.UpperRightY}));
    // Still upright for the reader: the box's height on the page is its
    // width as seen.
    EXPECT_EQ(w.matrix, (std::vector<double>{0, 1, -1, 0, 70, 0}));
  }
}

}  // namespace
