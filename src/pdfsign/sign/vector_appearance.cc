/*
 * Builds the form XObject of a visible signature and the objects that embed its regular and bold
 * TrueType faces. A process-wide ProgramCache turns font bytes plus the glyphs used into a parsed
 * Face and a deflated subset, and reuses both for identical bytes and equal glyph tables. embedTTF
 * writes the font file, ToUnicode, the optional CIDSet, the descriptor, the CIDFont and the Type0
 * font through the SignContext, each one referring to objects written before it.
 * createVectorAppearance names the two Type0 fonts /F1 and /F2 in the form's resources.
 */
#include "pdfsign/sign/vector_appearance.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "appearance/subset.h"
#include "pdfsign/sign/context.h"

namespace pdfsign::sign {

namespace {

using appearance::Face;
using appearance::UsedGlyphs;

// Parsing a face, cutting a subset of its program and deflating it cost far
// more than the rest of a signature, and a signer's repeated signatures draw
// the same glyphs; both are kept, for programs whose bytes are identical and
// glyph tables that are equal, so output never changes.
struct EmbeddedSubset {
  // The tag before the plus comes from SubsetTag over the PostScript name and the glyph table, so
  // equal tables give equal names.
  std::string name;        // "ABCDEF+OpenSans"
  std::string compressed;  // the deflated subset program
  size_t length = 0;       // its length before compression (/Length1)
};

struct EmbeddedProgram {
  Face face;
  // Held by shared_ptr, so a subset the cache later evicts stays alive for any caller still using
  // it.
  std::shared_ptr<const EmbeddedSubset> subset;
};

class ProgramCache {
 public:
  // Looks up the program by its bytes and parses it on a miss, then looks up the subset by its
  // glyph table and cuts one on a miss. The lock is held only inside the four helpers, so parsing,
  // subsetting and deflating run without it.
  common::Result<EmbeddedProgram> Get(std::string_view ttf, const UsedGlyphs& used) {
    std::shared_ptr<Program> program = Find(ttf);
    if (!program) {
      auto face = Face::Parse(ttf);
      if (!face) return common::Fail(face.error());
      program = Add(std::make_shared<Program>(Program{*face, {}}));
    }
    if (auto subset = FindSubset(*program, used)) return EmbeddedProgram{program->face, subset};
    auto subset = MakeSubset(program->face, used);
    if (!subset) return common::Fail(subset.error());
    AddSubset(*program, used, *subset);
    return EmbeddedProgram{program->face, *subset};
  }

 private:
  struct Program {
    Face face;
    std::deque<std::pair<UsedGlyphs, std::shared_ptr<const EmbeddedSubset>>> subsets;  // newest first
  };

  static common::Result<std::shared_ptr<const EmbeddedSubset>> MakeSubset(const Face& face, const UsedGlyphs& used) {
    // The uncompressed size is recorded here because /Length1 must give the program's length
    // before the filter.
    auto program = appearance::SubsetProgram(face.Bytes(), used);
    if (!program) return common::Fail(program.error());
    auto compressed = Deflate(*program);
    if (!compressed) return common::Fail(compressed.error());
    return std::make_shared<const EmbeddedSubset>(EmbeddedSubset{
        fmt::format("{}+{}", appearance::SubsetTag(face.PostScriptName(), used), face.PostScriptName()),
        std::move(*compressed), program->size()});
  }

  std::shared_ptr<Program> Find(std::string_view ttf) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& p : programs_) {
      std::string_view have = p->face.Bytes();
      // Sizes are compared first, so memcmp runs only over buffers of equal length; a hit needs
      // every byte to be equal.
      if (have.size() == ttf.size() && std::memcmp(have.data(), ttf.data(), ttf.size()) == 0) return p;
    }
    return nullptr;
  }

  std::shared_ptr<Program> Add(std::shared_ptr<Program> p) {
    std::lock_guard<std::mutex> lock(mu_);
    // New programs are appended, so erasing the front drops the oldest once four are held.
    if (programs_.size() >= kMaxPrograms) programs_.erase(programs_.begin());
    programs_.push_back(p);
    return p;
  }

  std::shared_ptr<const EmbeddedSubset> FindSubset(Program& p, const UsedGlyphs& used) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [glyphs, subset] : p.subsets) {
      // The whole glyph table must be equal for a hit, so a single extra glyph means a new subset.
      if (glyphs == used) return subset;
    }
    return nullptr;
  }

  void AddSubset(Program& p, const UsedGlyphs& used, std::shared_ptr<const EmbeddedSubset> subset) {
    std::lock_guard<std::mutex> lock(mu_);
    // Once sixteen subsets are held, the oldest one at the back is dropped before the new one goes
    // to the front.
    if (p.subsets.size() >= kMaxSubsets) p.subsets.pop_back();
    p.subsets.emplace_front(used, std::move(subset));
  }

  static constexpr size_t kMaxPrograms = 4;
  // A compressed subset of one signature's glyphs weighs 3 to 6 KB.
  static constexpr size_t kMaxSubsets = 16;
  std::mutex mu_;  // guards programs_ and every program's subsets
  std::vector<std::shared_ptr<Program>> programs_;
};

ProgramCache& Cache() {
  // A function-local static is built once, with initialisation that C++ makes thread-safe, and is
  // shared by every signature in the process.
  static ProgramCache cache;
  return cache;
}

}  // namespace

int64_t unitToThousandths(int64_t m, int unitsPerEm) {
  // Zero units per em gives 0 instead of dividing by zero. For example, 1229 units at 2048 per em
  // gives 1229000 / 2048 = 600, and -434 gives -211.
  if (unitsPerEm == 0) return 0;
  return m * 1000 / unitsPerEm;
}

std::string utf16BEHex(char32_t code) {
  if (code <= 0xFFFF) return fmt::format("{:04x}", static_cast<uint32_t>(code));
  uint32_t v = static_cast<uint32_t>(code) - 0x10000;
  // For example, U+1F600 gives v = F600, (v >> 10) | D800 = D83D and (1F600 & 3FF) | DC00 = DE00,
  // so the result is d83dde00.
  return fmt::format("{:04x}{:04x}", (v >> 10) | 0xD800, (static_cast<uint32_t>(code) & 0x3FF) | 0xDC00);
}

std::string buildWArray(const Face& face, const UsedGlyphs& used, int unitsPerEm) {
  std::string w = "[";
  auto out = std::back_inserter(w);
  for (const auto& [glyph, ch] : used) {
    auto adv = face.Advance(glyph);
    // A glyph without a known advance is left out, so its width falls back to the CIDFont's /DW of
    // 1000.
    if (!adv) continue;
    fmt::format_to(out, " {} [{}]", glyph, unitToThousandths(*adv, unitsPerEm));
  }
  w += " ]";
  return w;
}

std::string buildToUnicodeCMap(const UsedGlyphs& used) {
  std::string blocks;
  auto out = std::back_inserter(blocks);
  std::vector<std::pair<uint16_t, char32_t>> pairs(used.begin(), used.end());
  // bfchar blocks are cut at 100 entries, the limit a CMap block allows; 250 pairs give blocks of
  // 100, 100 and 50.
  for (size_t i = 0; i < pairs.size(); i += 100) {
    size_t n = std::min<size_t>(100, pairs.size() - i);
    fmt::format_to(out, "{} beginbfchar\n", n);
    // Each line maps a two-byte code, which under Identity encoding is the glyph index, to its
    // code point.
    for (size_t k = i; k < i + n; k++) fmt::format_to(out, "<{:04x}> <{}>\n", pairs[k].first, utf16BEHex(pairs[k].second));
    blocks += "endbfchar\n";
  }
  std::string program =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\n"
      "endcodespacerange\n" +
      blocks + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return fmt::format("<< /Length {} >>\nstream\n{}\nendstream\n", program.size(), program);
}

std::string buildCIDSet(const UsedGlyphs& used) {
  // One bit per CID, the first in the high bit of the first byte; the
  // subset keeps glyph 0 (.notdef) and the used glyphs at their indices.
  uint16_t highest = 0;
  for (const auto& [glyph, ch] : used) highest = std::max(highest, glyph);
  // The highest glyph sets the size. For example, glyph 17 needs 17 / 8 + 1 = 3 bytes and sets bit
  // 0x40 of byte 2, while glyph 0 sets the top bit of byte 0.
  std::string bits(highest / 8 + 1, '\0');
  auto set = [&](uint16_t cid) { bits[cid / 8] = static_cast<char>(bits[cid / 8] | (0x80 >> (cid % 8))); };
  set(0);
  for (const auto& [glyph, ch] : used) set(glyph);
  return fmt::format("<< /Length {} >>\nstream\n", bits.size()) + bits + "\nendstream\n";
}

namespace {

// Returns the Type0 font's object number. Each addObject result is checked before its number is
// written into a later object.
common::Result<uint32_t> embedTTF(SignContext& ctx, const EmbeddedProgram& prog, const UsedGlyphs& used) {
  const Face& face = prog.face;
  const std::string& name = prog.subset->name;
  int upm = face.UnitsPerEm();
  // /Length is the deflated size and /Length1 the size before deflation, both taken from the
  // cached subset.
  std::string fontFile = fmt::format("<<\n  /Length {}\n  /Length1 {}\n  /Filter /FlateDecode\n>>\nstream\n",
                                     prog.subset->compressed.size(), prog.subset->length);
  fontFile += prog.subset->compressed;
  fontFile += "\nendstream\n";
  auto fileId = ctx.addObject(fontFile);
  if (!fileId) return fileId;
  auto toUnicodeId = ctx.addObject(buildToUnicodeCMap(used));
  if (!toUnicodeId) return toUnicodeId;
  // PDF/A-1 asks a subset CID font to list the glyphs its program holds.
  std::string cidSet;
  if (ctx.PDFA) {
    auto cidSetId = ctx.addObject(buildCIDSet(used));
    if (!cidSetId) return cidSetId;
    cidSet = fmt::format("  /CIDSet {} 0 R\n", *cidSetId);
  }
  auto bbox = face.BBox();
  // Every metric is scaled from font units to thousandths of an em, the same glyph space as the /W
  // widths.
  std::string descriptor = fmt::format(
      "<<\n  /Type /FontDescriptor\n  /FontName /{}\n  /Flags 32\n  /FontBBox [{} {} {} {}]\n  /ItalicAngle 0\n"
      "  /Ascent {}\n  /Descent {}\n  /CapHeight {}\n  /StemV 80\n  /FontFile2 {} 0 R\n{}>>\n",
      name, unitToThousandths(bbox.XMin, upm), unitToThousandths(bbox.YMin, upm), unitToThousandths(bbox.XMax, upm),
      unitToThousandths(bbox.YMax, upm), unitToThousandths(face.Ascender(), upm),
      unitToThousandths(face.Descender(), upm), unitToThousandths(face.CapHeight(), upm), *fileId, cidSet);
  auto descriptorId = ctx.addObject(descriptor);
  if (!descriptorId) return descriptorId;
  // With /CIDToGIDMap /Identity, each CID is used as the glyph index in the subset.
  std::string cid = fmt::format(
      "<<\n  /Type /Font\n  /Subtype /CIDFontType2\n  /BaseFont /{}\n"
      "  /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>\n  /FontDescriptor {} 0 R\n"
      "  /CIDToGIDMap /Identity\n  /DW 1000\n  /W {}\n>>\n",
      name, *descriptorId, buildWArray(face, used, upm));
  auto cidId = ctx.addObject(cid);
  if (!cidId) return cidId;
  return ctx.addObject(fmt::format(
      "<<\n  /Type /Font\n  /Subtype /Type0\n  /BaseFont /{}\n  /Encoding /Identity-H\n"
      "  /DescendantFonts [{} 0 R]\n  /ToUnicode {} 0 R\n>>\n",
      name, *cidId, *toUnicodeId));
}

}  // namespace

common::Result<std::string> SignContext::createVectorAppearance(double width, double height, int rotate) {
  const auto& app = SignData.Appearance;
  if (!app.VectorFonts) return common::Fail("vector appearance requires VectorFonts");
  const auto& fonts = *app.VectorFonts;
  // Both faces pass through the cache before anything is embedded, so a bad font fails before any
  // object is added.
  auto regular = Cache().Get(fonts.RegularTTF, fonts.UsedRegular);
  if (!regular) return common::Fail(common::Errorf("parse regular ttf: {}", common::W(regular.error())));
  auto bold = Cache().Get(fonts.BoldTTF, fonts.UsedBold);
  if (!bold) return common::Fail(common::Errorf("parse bold ttf: {}", common::W(bold.error())));
  // New font objects are written on every call; only the parse and the subset come from the cache.
  auto f1 = embedTTF(*this, *regular, fonts.UsedRegular);
  if (!f1) return common::Fail(common::Errorf("embed regular: {}", common::W(f1.error())));
  auto f2 = embedTTF(*this, *bold, fonts.UsedBold);
  if (!f2) return common::Fail(common::Errorf("embed bold: {}", common::W(f2.error())));
  // PDF/A: the drawing's colours in the output intent's own device space.
  const std::string content =
      PDFA ? ColoursForIntent(app.VectorContent, OutputIntentComponents(*PDFReader)) : app.VectorContent;
  // A drawing with its own positive size replaces the given one. For example, a VectorBBox of 200
  // by 50 gives /BBox [0 0 200 50], while a zero or negative component keeps the passed size.
  if (app.VectorBBox[0] > 0 && app.VectorBBox[1] > 0) {
    width = app.VectorBBox[0];
    height = app.VectorBBox[1];
  }
  // /Length counts the content after any PDF/A colour conversion, so it matches the bytes that are
  // appended.
  std::string body = fmt::format(
      "<<\n  /Type /XObject\n  /Subtype /Form\n  /FormType 1\n  /BBox [0 0 {:f} {:f}]\n  /Matrix {}\n"
      "  /Resources << /Font << /F1 {} 0 R /F2 {} 0 R >> >>\n  /Length {}\n>>\nstream\n",
      width, height, AppearanceMatrix(rotate, width, height), *f1, *f2, content.size());
  body += content;
  body += "\nendstream\n";
  return body;
}

}  // namespace pdfsign::sign
