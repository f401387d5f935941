/*
 * Reads a document's PDF/A claim from its XMP packet by plain text scanning, rewrites RGB colour
 * operators into the output intent's device space, and checks what an incremental update appended
 * against the claimed part's rules. ParsePDFAClaim first collects the prefixes bound to the
 * identification namespace, then reads part and conformance under each prefix until one gives a
 * valid part. CheckPDFAUpdate opens the whole signed document and drives UpdateChecker in a fixed
 * order: cross-reference sections, the last trailer, the output intent, and then each object
 * stored past the input. The output intent must be read before any object, because the colour
 * check compares against it. Each broken rule adds one deduplicated text to the caller's list.
 */
#include "pdfsign/sign/pdfa.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <qpdf/QPDFObjectHandle.hh>

namespace pdfsign::sign {

namespace {

// Compared exactly against each xmlns value, so a URI that differs by any character, such as a
// missing trailing slash, binds no prefix.
constexpr std::string_view kIdentificationNamespace = "http://www.aiim.org/pdfa/ns/id/";

// XML whitespace only; no other character is skipped by Trim or by the scanners below.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The prefixes the packet binds to the identification namespace. Writers
// almost always use "pdfaid", which is also tried when the packet binds
// none (a packet cut out of a larger one).
std::vector<std::string> IdentificationPrefixes(std::string_view xmp) {
  std::vector<std::string> out;
  // Restarting at pos + 1 visits every "xmlns:" in the packet, including ones inside other text,
  // which are then filtered by the checks below.
  for (size_t pos = xmp.find("xmlns:"); pos != std::string_view::npos; pos = xmp.find("xmlns:", pos + 1)) {
    const size_t name = pos + 6;
    const size_t eq = xmp.find('=', name);
    // Without an '=' anywhere further on, no later declaration can be complete either, so the scan
    // ends instead of continuing.
    if (eq == std::string_view::npos) break;
    size_t q = eq + 1;
    while (q < xmp.size() && IsSpace(xmp[q])) q++;
    // An unquoted value skips only this declaration; the scan goes on with the next one.
    if (q >= xmp.size() || (xmp[q] != '"' && xmp[q] != '\'')) continue;
    // The closing quote must be the same character as the opening one, so a value in single quotes
    // may contain double quotes.
    const size_t end = xmp.find(xmp[q], q + 1);
    if (end == std::string_view::npos) break;
    // The prefix is the text between "xmlns:" and '=', trimmed: "xmlns:id = '…'" yields "id".
    if (xmp.substr(q + 1, end - q - 1) == kIdentificationNamespace) out.emplace_back(Trim(xmp.substr(name, eq - name)));
  }
  // Without this fallback, a packet with no binding would never be searched at all.
  if (out.empty()) out.emplace_back("pdfaid");
  return out;
}

// The value of prefix:name, as an element (<pdfaid:part>1</pdfaid:part>)
// or as an attribute (pdfaid:part="1").
std::optional<std::string> Property(std::string_view xmp, const std::string& prefix, std::string_view name) {
  // Found by plain substring search, so "pdfaid:partx" or "xpdfaid:part" also hit; the characters
  // on either side decide whether a hit counts.
  const std::string qualified = prefix + ":" + std::string(name);
  for (size_t pos = xmp.find(qualified); pos != std::string_view::npos; pos = xmp.find(qualified, pos + 1)) {
    const size_t after = pos + qualified.size();
    // A hit at the very start has no preceding character, and one at the very end has no following
    // one; neither can be an element or an attribute.
    if (after >= xmp.size() || pos == 0) continue;
    const char before = xmp[pos - 1];
    const char next = xmp[after];
    // Element form: '<' before and '>' or whitespace after. The closing tag "</pdfaid:part>" has
    // '/' before the name and is never taken.
    if (before == '<' && (next == '>' || IsSpace(next))) {
      const size_t close = xmp.find('>', after);
      // A self-closing "<pdfaid:part/>" holds no text; it is skipped and the search goes on.
      if (close == std::string_view::npos || xmp[close - 1] == '/') continue;
      // The value is all text up to the next '<', trimmed: "<pdfaid:part> 2 </pdfaid:part>" gives
      // "2".
      const size_t end = xmp.find('<', close + 1);
      if (end == std::string_view::npos) continue;
      return std::string(Trim(xmp.substr(close + 1, end - close - 1)));
    }
    // Attribute form: whitespace before the name, then optional whitespace, then '='.
    if (IsSpace(before) && (next == '=' || IsSpace(next))) {
      size_t q = after;
      while (q < xmp.size() && IsSpace(xmp[q])) q++;
      if (q >= xmp.size() || xmp[q] != '=') continue;
      q++;
      while (q < xmp.size() && IsSpace(xmp[q])) q++;
      if (q >= xmp.size() || (xmp[q] != '"' && xmp[q] != '\'')) continue;
      // The value ends at the next quote of the same kind as the opening one, and is trimmed.
      const size_t end = xmp.find(xmp[q], q + 1);
      if (end == std::string_view::npos) continue;
      return std::string(Trim(xmp.substr(q + 1, end - q - 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

// Part and conformance are joined directly: Part 2 with "U" gives "PDF/A-2U"; an empty conformance
// gives "PDF/A-4".
std::string PDFAClaim::Name() const { return fmt::format("PDF/A-{}{}", Part, Conformance); }

std::optional<PDFAClaim> ParsePDFAClaim(std::string_view xmp) {
  // Prefixes are tried in the order they are declared. The first one with a valid part wins, and
  // its conformance is read under that same prefix.
  for (const std::string& prefix : IdentificationPrefixes(xmp)) {
    auto part = Property(xmp, prefix, "part");
    if (!part) continue;
    int n = 0;
    // The whole trimmed text must be consumed: "2" passes, while "2a", "+2" and "" fail. Values
    // outside 1 to 4 also fail, and the next prefix is tried.
    auto [end, ec] = std::from_chars(part->data(), part->data() + part->size(), n);
    if (ec != std::errc() || end != part->data() + part->size() || n < 1 || n > 4) continue;
    PDFAClaim claim;
    claim.Part = n;
    if (auto conformance = Property(xmp, prefix, "conformance")) {
      // Each character is uppercased on its own ("b" becomes "B"). The unsigned char cast keeps
      // toupper defined for bytes above 127. A missing conformance leaves the field empty.
      for (char c : *conformance) claim.Conformance += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return claim;
  }
  return std::nullopt;
}

std::optional<PDFAClaim> DeclaredPDFA(PdfReader& reader) {
  try {
    QPDFObjectHandle metadata = reader.Trailer().getKey("/Root").getKey("/Metadata");
    // Anything other than a stream, including an absent /Root or /Metadata, declares nothing.
    if (!metadata.isStream()) return std::nullopt;
    // qpdf_dl_generalized decodes the common filters, so a Flate-compressed packet is scanned as
    // plain text.
    auto data = metadata.getStreamData(qpdf_dl_generalized);
    return ParsePDFAClaim(std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()));
  } catch (const std::exception&) {
    // Metadata that cannot be read declares nothing the engine could keep.
    return std::nullopt;
  }
}

// Every part other than 1, including 0 or an out-of-range value, gets the 32767 limit.
size_t PDFAStringLimit(int part) { return part == 1 ? 65535 : 32767; }

namespace {

// The first intent dictionary whose /DestOutputProfile is a stream with an integer /N decides;
// later intents are not looked at. Returns 0 when there is no array or no such intent.
int IntentComponents(QPDFObjectHandle root) {
  QPDFObjectHandle intents = root.getKey("/OutputIntents");
  if (!intents.isArray()) return 0;
  for (auto& intent : intents.aitems()) {
    if (!intent.isDictionary()) continue;
    QPDFObjectHandle profile = intent.getKey("/DestOutputProfile");
    if (profile.isStream() && profile.getDict().getKey("/N").isInteger()) {
      return static_cast<int>(profile.getDict().getKey("/N").getIntValue());
    }
  }
  return 0;
}

// The whole text must be a number, so a token such as "1rg" or "0.5x" is rejected.
bool ParseReal(std::string_view s, double& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int OutputIntentComponents(PdfReader& reader) {
  try {
    return IntentComponents(reader.Trailer().getKey("/Root"));
  } catch (const std::exception&) {
    // A document whose catalog cannot be read counts as having no intent.
    return 0;
  }
}

std::string ColoursForIntent(std::string_view content, int components) {
  // For 3 or any other count, the content comes back byte for byte.
  if (components != 1 && components != 4) return std::string(content);
  std::string out;
  out.reserve(content.size() + 64);
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    const size_t end = nl == std::string_view::npos ? content.size() : nl;
    const std::string_view line = content.substr(start, end - start);
    // The appearance writes each colour on a line of its own.
    std::vector<std::string_view> t;
    // Splits on single spaces only: "1  0 0 rg" gives five tokens, one of them empty, and the line
    // is copied unchanged.
    for (size_t p = 0; p < line.size();) {
      const size_t q = line.find(' ', p);
      t.push_back(line.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
      if (q == std::string_view::npos) break;
      p = q + 1;
    }
    double rgb[3];
    // Only a line of exactly three numbers followed by rg or RG is rewritten; "0 0 1 rg f" stays
    // as is.
    if (t.size() == 4 && (t[3] == "rg" || t[3] == "RG") && ParseReal(t[0], rgb[0]) && ParseReal(t[1], rgb[1]) &&
        ParseReal(t[2], rgb[2])) {
      const bool stroke = t[3] == "RG";
      if (components == 1) {
        // Luminance weights: "1 0 0 rg" becomes "0.2990 g", and "1 1 1 RG" becomes "1.0000 G".
        out += fmt::format("{:.4f} {}", 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2], stroke ? "G" : "g");
      } else {
        // k is 1 minus the largest component. For "1 0.5 0 rg", k = 0 and d = 1, which gives
        // "0.0000 0.5000 1.0000 0.0000 k". For black, k = 1; d is then set to 1 and the other
        // three components to 0, which avoids a division by zero.
        const double k = 1 - std::max({rgb[0], rgb[1], rgb[2]});
        const double d = k < 1 ? 1 - k : 1;
        out += fmt::format("{:.4f} {:.4f} {:.4f} {:.4f} {}", k < 1 ? (1 - rgb[0] - k) / d : 0,
                           k < 1 ? (1 - rgb[1] - k) / d : 0, k < 1 ? (1 - rgb[2] - k) / d : 0, k, stroke ? "K" : "k");
      }
    } else {
      out += line;
    }
    if (nl != std::string_view::npos) out += '\n';
    // On the last line end equals the content size, so start moves past it and the loop ends.
    start = end + 1;
  }
  return out;
}

namespace {

// Annotation flags a PDF/A document's annotations must not carry:
// Invisible, Hidden, NoView and ToggleNoView.
constexpr int64_t kForbiddenAnnotationFlags = 1 | 2 | 32 | 256;
// The Print flag, value 4 (the third bit); an annotation without it is reported.
constexpr int64_t kPrintFlag = 4;
// Bounds the recursion of Strings into nested direct arrays and dictionaries; anything deeper is
// not checked.
constexpr int kMaxDepth = 64;
// Bounds the walk along /Prev pointers, so a long or circular chain cannot run forever.
constexpr int kMaxSections = 256;

// Collects broken rules into the vector the caller owns and reads the claim by reference, so both
// must outlive the checker. OutputIntents must run before Object: until then intentComponents_ is
// 0, and every RGB or CMYK appearance would be reported.
class UpdateChecker {
 public:
  UpdateChecker(const PDFAClaim& claim, std::vector<std::string>& broken) : claim_(claim), broken_(broken) {}

  // Starts at the last "startxref" and follows /Prev only while the offset lies in the appended
  // bytes, [inputSize, pdf.size()). The input's own sections are therefore never judged.
  void Sections(std::string_view pdf, size_t inputSize) {
    const size_t sx = pdf.rfind("startxref");
    if (sx == std::string_view::npos) return Break("no startxref at the end of the document");
    // Number returns -1 when no digits follow, and that fails the loop's range condition at once.
    int64_t off = Number(pdf, sx + 9);
    bool streamSeen = false;
    for (int i = 0; i < kMaxSections && off >= static_cast<int64_t>(inputSize) &&
                    off < static_cast<int64_t>(pdf.size());
         i++) {
      const std::string_view at = pdf.substr(static_cast<size_t>(off));
      // The section kind is taken from the "xref" keyword at its offset; anything else is treated
      // as a cross-reference stream object.
      const bool table = at.substr(0, 4) == "xref";
      // The dictionary of this section: the trailer up to its startxref, or
      // the stream's dictionary up to its data.
      const size_t end = pdf.find(table ? "startxref" : "stream", static_cast<size_t>(off));
      // The dictionary is the text up to the next "startxref" or "stream", so "/Prev" is found by
      // a plain substring search within it.
      if (end == std::string_view::npos) break;
      const std::string_view dict = pdf.substr(static_cast<size_t>(off), end - static_cast<size_t>(off));
      // streamSeen keeps this to one report, however many stream sections the update has.
      if (!table && claim_.Part == 1 && !streamSeen) {
        streamSeen = true;
        Break("a cross-reference stream in the update (PDF/A-1 needs a classic table)");
      }
      const size_t prev = dict.find("/Prev");
      if (prev == std::string_view::npos) break;
      const int64_t next = Number(dict, prev + 5);
      // /Prev must point strictly backwards, so a self-reference, a forward pointer or a negative
      // value ends the walk.
      if (next < 0 || next >= off) break;
      off = next;
    }
  }

  void Trailer(QPDFObjectHandle trailer) {
    QPDFObjectHandle id = trailer.getKey("/ID");
    // Exactly two items, and each must be a non-empty string; for instance, an /ID that is a
    // single string fails.
    bool ok = id.isArray() && id.getArrayNItems() == 2;
    for (int i = 0; ok && i < 2; i++) {
      QPDFObjectHandle s = id.getArrayItem(i);
      ok = s.isString() && !s.getStringValue().empty();
    }
    if (!ok) Break("no /ID with two non-empty strings in the last trailer");
  }

  void OutputIntents(QPDFObjectHandle root) { intentComponents_ = IntentComponents(root); }

  void Object(QPDFObjectHandle obj) {
    // The label holds only the object number, which is how every message from this object names
    // it.
    const std::string label = fmt::format("object {}", obj.getObjGen().getObj());
    QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
    // The items of a top-level array and a top-level string are held to the part's limit, just as
    // dictionary values are.
    if (obj.isArray()) {
      for (auto& item : obj.aitems()) Strings(item, label, PDFAStringLimit(claim_.Part), 0);
    }
    if (obj.isString()) Length(obj, label, PDFAStringLimit(claim_.Part));
    if (!dict.isDictionary()) return;
    const bool signature = dict.getKey("/Type").isNameAndEquals("/Sig") ||
                           dict.getKey("/Type").isNameAndEquals("/DocTimeStamp");
    for (const auto& key : dict.getKeys()) {
      // A signature's /Contents is held to the tightest limit in every part.
      const size_t limit = signature && key == "/Contents" ? kPDFAMaxContentsHex / 2 : PDFAStringLimit(claim_.Part);
      Strings(dict.getKey(key), label + " " + key, limit, 0);
    }
    if (obj.isStream()) Stream(dict, label);
    // Also matches by /Subtype /Widget, because a widget dictionary need not carry /Type /Annot.
    if (dict.getKey("/Type").isNameAndEquals("/Annot") || dict.getKey("/Subtype").isNameAndEquals("/Widget")) {
      Annotation(dict, label);
    }
    // Only form XObject streams get the transparency, soft mask and colour checks of Form.
    if (obj.isStream() && dict.getKey("/Subtype").isNameAndEquals("/Form")) Form(obj, label);
    if (dict.getKey("/Type").isNameAndEquals("/ExtGState")) GraphicsState(dict, label);
    if (dict.getKey("/Type").isNameAndEquals("/Font")) Font(dict, label);
    if (dict.getKey("/Type").isNameAndEquals("/Catalog")) {
      QPDFObjectHandle form = dict.getKey("/AcroForm");
      if (form.isDictionary() && form.getKey("/NeedAppearances").isBool() &&
          form.getKey("/NeedAppearances").getBoolValue()) {
        Break("the form asks viewers to draw its appearances (/NeedAppearances true)");
      }
    }
  }

 private:
  // seen_ keeps each text once and the list in first-seen order; a rule broken by many objects
  // still names each object, since the label makes the text differ.
  void Break(std::string text) {
    if (seen_.insert(text).second) broken_.push_back(std::move(text));
  }

  // Skips leading whitespace: "startxref\n1234" read from just after the keyword gives 1234. A '-'
  // sign is accepted, and it then fails the callers' range checks.
  static int64_t Number(std::string_view s, size_t from) {
    while (from < s.size() && IsSpace(s[from])) from++;
    int64_t v = -1;
    std::from_chars(s.data() + from, s.data() + s.size(), v);
    return v;
  }

  void Length(QPDFObjectHandle s, const std::string& where, size_t limit) {
    // The length is of the string's value in bytes, so a hexadecimal string counts half its
    // digits.
    const size_t n = s.getStringValue().size();
    if (n > limit) Break(fmt::format("a string of {} bytes in {} (the limit is {})", n, where, limit));
  }

  // The strings held directly in v; a referenced object is judged as an
  // object of its own (when the update wrote it).
  void Strings(QPDFObjectHandle v, const std::string& where, size_t limit, int depth) {
    // A reference is not followed: the referenced object is judged only if the update wrote it,
    // through the main loop. Anything past kMaxDepth is silently dropped.
    if (depth > kMaxDepth || v.isIndirect()) return;
    if (v.isString()) {
      Length(v, where, limit);
    } else if (v.isArray()) {
      for (auto& item : v.aitems()) Strings(item, where, limit, depth + 1);
    } else if (v.isDictionary()) {
      for (const auto& key : v.getKeys()) Strings(v.getKey(key), where, limit, depth + 1);
    }
  }

  void Stream(QPDFObjectHandle dict, const std::string& label) {
    for (const char* key : {"/F", "/FFilter", "/FDecodeParms"}) {
      // Each of the three keys is reported on its own.
      if (dict.hasKey(key)) Break(fmt::format("{} keeps its data in an external file ({})", label, key));
    }
    QPDFObjectHandle filter = dict.getKey("/Filter");
    auto lzw = [](QPDFObjectHandle f) { return f.isNameAndEquals("/LZWDecode"); };
    bool usesLZW = lzw(filter);
    if (filter.isArray()) {
      // /Filter may be a single name or an array; LZW anywhere in the array counts.
      for (auto& f : filter.aitems()) usesLZW = usesLZW || lzw(f);
    }
    if (usesLZW) Break(fmt::format("{} is LZW-compressed", label));
  }

  void Annotation(QPDFObjectHandle a, const std::string& label) {
    QPDFObjectHandle f = a.getKey("/F");
    // A missing or non-integer /F counts as 0, so it breaks the print rule. For example, /F 4
    // passes and /F 6 (Hidden plus Print) is reported as hidden.
    const int64_t flags = f.isInteger() ? f.getIntValue() : 0;
    if ((flags & kPrintFlag) == 0) Break(fmt::format("annotation {} is not printed (no print flag)", label));
    if ((flags & kForbiddenAnnotationFlags) != 0) {
      Break(fmt::format("annotation {} is hidden (flags {})", label, flags));
    }
    for (const char* key : {"/A", "/AA"}) {
      if (a.hasKey(key)) Break(fmt::format("annotation {} carries an action ({})", label, key));
    }
    QPDFObjectHandle ap = a.getKey("/AP");
    if (ap.isDictionary()) {
      for (const auto& key : ap.getKeys()) {
        // Any appearance key other than /N, such as /D or /R, is reported once per key.
        if (key != "/N") Break(fmt::format("annotation {} has an appearance other than /N ({})", label, key));
      }
    } else if (claim_.Part >= 2 && HasArea(a.getKey("/Rect"))) {
      Break(fmt::format("annotation {} is visible but has no appearance", label));
    }
    QPDFObjectHandle ca = a.getKey("/CA");
    // /CA is checked only when it is a number; any value other than exactly 1.0 is reported.
    if (ca.isNumber() && ca.getNumericValue() != 1.0) Break(fmt::format("annotation {} is transparent (/CA)", label));
  }

  // Needs four numbers with both width and height non-zero: [0 0 0 0] or [10 10 10 50] has no
  // area, and so does a malformed /Rect.
  static bool HasArea(QPDFObjectHandle rect) {
    if (!rect.isArray() || rect.getArrayNItems() != 4) return false;
    double v[4];
    for (int i = 0; i < 4; i++) {
      if (!rect.getArrayItem(i).isNumber()) return false;
      v[i] = rect.getArrayItem(i).getNumericValue();
    }
    return v[0] != v[2] && v[1] != v[3];
  }

  // Checks the form's group and soft mask, then the soft masks of its direct ExtGState and XObject
  // resources, then the colour operators in its content.
  void Form(QPDFObjectHandle form, const std::string& label) {
    QPDFObjectHandle dict = form.getDict();
    QPDFObjectHandle group = dict.getKey("/Group");
    if (group.isDictionary() && group.getKey("/S").isNameAndEquals("/Transparency")) {
      Break(fmt::format("appearance {} is a transparency group", label));
    }
    SoftMask(dict, label);
    QPDFObjectHandle resources = dict.getKey("/Resources");
    if (!resources.isDictionary()) return;
    QPDFObjectHandle states = resources.getKey("/ExtGState");
    if (states.isDictionary()) {
      for (const auto& key : states.getKeys()) GraphicsState(states.getKey(key), label + " " + key);
    }
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (xobjects.isDictionary()) {
      for (const auto& key : xobjects.getKeys()) {
        QPDFObjectHandle x = xobjects.getKey(key);
        if (x.isStream()) SoftMask(x.getDict(), label + " " + key);
      }
    }
    Colours(form, label);
  }

  void SoftMask(QPDFObjectHandle dict, const std::string& label) {
    QPDFObjectHandle mask = dict.getKey("/SMask");
    // An absent /SMask (null) or /None passes; any other value, including a non-name, is reported.
    if (!mask.isNull() && !mask.isNameAndEquals("/None")) Break(fmt::format("{} has a soft mask", label));
  }

  void GraphicsState(QPDFObjectHandle gs, const std::string& label) {
    if (!gs.isDictionary()) return;
    SoftMask(gs, label);
    for (const char* key : {"/CA", "/ca"}) {
      QPDFObjectHandle v = gs.getKey(key);
      if (v.isNumber() && v.getNumericValue() != 1.0) Break(fmt::format("{} sets a transparency ({})", label, key));
    }
    QPDFObjectHandle bm = gs.getKey("/BM");
    // Only /Normal and /Compatible, or no /BM at all, pass; an array of blend modes is reported.
    if (!bm.isNull() && !bm.isNameAndEquals("/Normal") && !bm.isNameAndEquals("/Compatible")) {
      Break(fmt::format("{} sets a blend mode", label));
    }
  }

  // The device colours an appearance paints with must match the output
  // intent's: RGB needs an RGB intent, CMYK a CMYK one (gray fits any).
  class ColourOperators : public QPDFObjectHandle::ParserCallbacks {
   public:
    // Every operator name met in the content, each stored once.
    std::set<std::string> seen;
    void handleObject(QPDFObjectHandle obj) override {
      if (obj.isOperator()) seen.insert(obj.getOperatorValue());
    }
    void handleEOF() override {}
  };

  void Colours(QPDFObjectHandle form, const std::string& label) {
    ColourOperators ops;
    try {
      QPDFObjectHandle::parseContentStream(form, &ops);
    } catch (const std::exception&) {
      // A content stream qpdf cannot parse is itself reported as a broken rule, and no colour
      // check follows.
      return Break(fmt::format("appearance {} cannot be read", label));
    }
    // Gray operators (g, G) are not checked, since gray fits any intent. With no intent (0), any
    // RGB or CMYK use is reported.
    const bool rgb = ops.seen.count("rg") + ops.seen.count("RG") > 0;
    const bool cmyk = ops.seen.count("k") + ops.seen.count("K") > 0;
    if (rgb && intentComponents_ != 3) Break(fmt::format("appearance {} paints in RGB but the output intent is not RGB", label));
    if (cmyk && intentComponents_ != 4) Break(fmt::format("appearance {} paints in CMYK but the output intent is not CMYK", label));
  }

  static bool Subset(QPDFObjectHandle name) {
    if (!name.isName()) return false;
    const std::string n = name.getName();  // with its leading slash
    // A subset name looks like "/ABCDEFG+Name": after the slash come six uppercase letters at
    // indices 1 to 6, then '+' at index 7.
    if (n.size() < 8 || n[7] != '+') return false;
    for (size_t i = 1; i < 7; i++) {
      if (n[i] < 'A' || n[i] > 'Z') return false;
    }
    return true;
  }

  void Font(QPDFObjectHandle font, const std::string& label) {
    QPDFObjectHandle subtype = font.getKey("/Subtype");
    // Type3 fonts are exempt from every check here.
    if (subtype.isNameAndEquals("/Type3")) return;
    if (subtype.isNameAndEquals("/Type0")) {
      if (!font.getKey("/ToUnicode").isStream()) Break(fmt::format("font {} has no ToUnicode map", label));
      return;  // its descendant is an object of its own
    }
    // CID fonts need /W, and CIDFontType2 also needs /CIDToGIDMap; simple fonts need /Widths and a
    // ToUnicode stream.
    const bool cid = subtype.isNameAndEquals("/CIDFontType0") || subtype.isNameAndEquals("/CIDFontType2");
    if (cid) {
      if (!font.getKey("/W").isArray()) Break(fmt::format("font {} has no widths (/W)", label));
      if (subtype.isNameAndEquals("/CIDFontType2") && font.getKey("/CIDToGIDMap").isNull()) {
        Break(fmt::format("font {} has no CIDToGIDMap", label));
      }
    } else {
      if (!font.getKey("/Widths").isArray()) Break(fmt::format("font {} has no widths (/Widths)", label));
      if (!font.getKey("/ToUnicode").isStream()) Break(fmt::format("font {} has no ToUnicode map", label));
    }
    QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
    // Any one of the three font file keys, holding a stream in a descriptor dictionary, counts as
    // embedded.
    const bool embedded = descriptor.isDictionary() && (descriptor.getKey("/FontFile").isStream() ||
                                                        descriptor.getKey("/FontFile2").isStream() ||
                                                        descriptor.getKey("/FontFile3").isStream());
    // An unembedded font ends the check, so the CIDSet rule is not reached.
    if (!embedded) return Break(fmt::format("font {} is not embedded", label));
    // A CIDSet is demanded only for subset CID fonts under PDF/A-1.
    if (cid && claim_.Part == 1 && Subset(font.getKey("/BaseFont")) && !descriptor.getKey("/CIDSet").isStream()) {
      Break(fmt::format("font {} is a subset without a CIDSet", label));
    }
  }

  const PDFAClaim& claim_;
  std::vector<std::string>& broken_;
  std::set<std::string> seen_;
  int64_t intentComponents_ = 0;
};

}  // namespace

common::Result<std::vector<std::string>> CheckPDFAUpdate(std::string_view pdf, size_t inputSize,
                                                         const PDFAClaim& claim) {
  std::vector<std::string> broken;
  // Nothing appended means nothing to judge: an empty list is returned without opening the
  // document.
  if (inputSize >= pdf.size()) return broken;
  auto reader = PdfReader::Open(std::string(pdf));
  if (!reader) return common::Fail(reader.error());
  UpdateChecker check(claim, broken);
  try {
    QPDF& doc = (*reader)->Doc();
    check.Sections(pdf, inputSize);
    QPDFObjectHandle trailer = (*reader)->Trailer();
    check.Trailer(trailer);
    check.OutputIntents(trailer.getKey("/Root"));
    for (const auto& [og, entry] : doc.getXRefTable()) {
      // Only entries of type 1, which are objects at a file offset, at or past inputSize are
      // judged. Other entry types, such as objects inside object streams, are skipped.
      if (entry.getType() != 1 || entry.getOffset() < static_cast<qpdf_offset_t>(inputSize)) continue;
      check.Object(doc.getObjectByObjGen(og));
    }
  } catch (const std::exception& e) {
    // Any exception from reading becomes an InvalidArgument failure; rules already collected are
    // discarded.
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the document: {}", e.what()));
  }
  return broken;
}

}  // namespace pdfsign::sign
