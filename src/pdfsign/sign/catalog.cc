// The rewritten catalog and the writing of values copied from the input.
#include <charconv>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "pdfsign/sign/context.h"

namespace pdfsign::sign {

namespace {

// Deeply nested direct values are legal but a hostile input can nest them
// far enough to exhaust the stack; qpdf itself stops well below this.
constexpr int kMaxDepth = 200;

// Writes v as PDF syntax. Indirect objects become "n g R" references, while direct dictionaries
// and arrays are written out recursively. Depth counts from the top call, so a value nested more
// than kMaxDepth levels fails instead of recursing further. Reals use fixed notation with six
// decimals, so 0.5 becomes "0.500000". A kind not tested here, such as null, is written as null.
common::Result<std::string> Serialize(QPDFObjectHandle v, int depth, bool top) {
  if (depth > kMaxDepth) return common::Fail(common::ErrorKind::InvalidArgument, "object nesting too deep");
  if (!top && v.isIndirect()) return Reference(v);
  if (top && v.isIndirect()) return Reference(v);
  if (v.isBool()) return std::string(v.getBoolValue() ? "true" : "false");
  if (v.isInteger()) return fmt::format("{}", v.getIntValue());
  if (v.isReal()) return fmt::format("{:f}", v.getNumericValue());
  if (v.isString()) return pdfStringLiteral(v.getStringValue());
  if (v.isName()) return v.unparse();
  if (v.isDictionary()) {
    std::string out = "<<";
    bool firstKey = true;
    for (const auto& key : v.getKeys()) {
      auto inner = Serialize(v.getKey(key), depth + 1, false);
      if (!inner) return inner;
      if (!firstKey) out += " ";
      firstKey = false;
      out += QPDFObjectHandle::newName(key).unparse();
      out += " ";
      out += *inner;
    }
    return out + ">>";
  }
  if (v.isArray()) {
    std::string out = "[";
    int n = v.getArrayNItems();
    for (int i = 0; i < n; i++) {
      auto inner = Serialize(v.getArrayItem(i), depth + 1, false);
      if (!inner) return inner;
      if (i > 0) out += " ";
      out += *inner;
    }
    return out + "]";
  }
  // A direct stream cannot be written inline, so it fails the whole entry it sits in.
  if (v.isStream()) return common::Fail(common::ErrorKind::InvalidArgument, "stream cannot be a direct object");
  return std::string("null");
}

// Succeeds only when the whole text is a number: "1.4" gives true with 1.4, while "1.4x" or an
// empty text gives false.
bool ParseVersion(std::string_view text, double& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

std::string Reference(QPDFObjectHandle h) {
  QPDFObjGen og = h.getObjGen();
  return fmt::format("{} {} R", og.getObj(), og.getGen());
}

// Any exception thrown while reading the value becomes an InvalidArgument failure carrying its
// message.
common::Result<std::string> serializeCatalogEntry(QPDFObjectHandle value) {
  try {
    return Serialize(value, 0, true);
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read value: {}", e.what()));
  }
}

// Returns 0 when the input has no certification, that is, when /Perms /DocMDP is not a dictionary.
// Otherwise it returns a permission from 1 to 3. Only the first reference whose /TransformMethod
// is /DocMDP is read, and a missing or out-of-range /P there, such as 0 or 4, keeps the default.
common::Result<uint32_t> CertificationPermission(PdfReader& reader) {
  try {
    QPDFObjectHandle root = reader.Trailer().getKey("/Root");
    QPDFObjectHandle perms = root.isDictionary() ? root.getKey("/Perms") : QPDFObjectHandle::newNull();
    QPDFObjectHandle sig = perms.isDictionary() ? perms.getKey("/DocMDP") : QPDFObjectHandle::newNull();
    if (!sig.isDictionary()) return 0u;
    // A certification whose permission cannot be read counts as the
    // default, which allows form filling and signing.
    uint32_t permission = AllowFillingExistingFormFieldsAndSignaturesPerms;
    QPDFObjectHandle refs = sig.getKey("/Reference");
    if (!refs.isArray()) return permission;
    for (int i = 0; i < refs.getArrayNItems(); i++) {
      QPDFObjectHandle ref = refs.getArrayItem(i);
      if (!ref.isDictionary()) continue;
      QPDFObjectHandle method = ref.getKey("/TransformMethod");
      if (!method.isName() || method.getName() != "/DocMDP") continue;
      QPDFObjectHandle params = ref.getKey("/TransformParams");
      QPDFObjectHandle p = params.isDictionary() ? params.getKey("/P") : QPDFObjectHandle::newNull();
      if (p.isInteger() && p.getIntValue() >= 1 && p.getIntValue() <= 3) {
        permission = static_cast<uint32_t>(p.getIntValue());
      }
      break;
    }
    return permission;
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the catalog: {}", e.what()));
  }
}

// Builds the replacement catalog's body as text. The input's root entries are copied, while
// /Version, /Perms and /AcroForm are rewritten and /Fields gains the new signature field.
// SignatureObjectId and VisualSignData.objectId must already be set, since they are written as
// generation 0 references.
common::Result<std::string> SignContext::createCatalog() {
  try {
    QPDFObjectHandle rootRef = PDFReader->Trailer().getKey("/Root");
    QPDFObjectHandle root = rootRef;
    std::string body = "<<\n  /Type /Catalog\n";

    double version = 0;
    // Example: a 1.4 header with a catalog /Version /1.7 needs no change, while a 1.4 header with
    // no catalog /Version gets /Version /1.5 added. An unreadable header version leaves lowVersion
    // false.
    bool lowVersion = ParseVersion(PDFReader->Version(), version) && version < 1.5;
    double catalogVersion = 0;
    QPDFObjectHandle cv = root.getKey("/Version");
    // substr(1) drops the name's leading slash, so /1.6 is read as 1.6.
    if (cv.isName() && ParseVersion(cv.getName().substr(1), catalogVersion) && catalogVersion >= 1.5) {
      lowVersion = false;  // the catalog already raises the version
    }
    if (lowVersion) body += "  /Version /1.5\n";

    CatalogData.RootString = Reference(rootRef);

    // A certification is found by readers through /Perms /DocMDP, which must
    // name the new signature; other permissions the input had are kept.
    const bool certifies = SignData.Signature.CertType == CertificationSignature;
    for (const auto& key : root.getKeys()) {
      // /Type is already written above and /AcroForm is rebuilt below, so copying them here would
      // repeat those keys.
      if (key == "/Type" || key == "/AcroForm") continue;
      if (key == "/Perms" && certifies) continue;
      if (key == "/Version" && lowVersion) continue;  // one /Version only
      auto value = serializeCatalogEntry(root.getKey(key));
      if (!value) return common::Fail(value.error());
      body += fmt::format("  {} {}\n", QPDFObjectHandle::newName(key).unparse(), *value);
    }

    if (certifies) {
      body += "  /Perms <<";
      QPDFObjectHandle perms = root.getKey("/Perms");
      if (perms.isDictionary()) {
        for (const auto& key : perms.getKeys()) {
          // The input's own /DocMDP is left out because the new one, written after this loop, must
          // be the only value for that key.
          if (key == "/DocMDP") continue;
          auto value = serializeCatalogEntry(perms.getKey(key));
          if (!value) return common::Fail(value.error());
          body += fmt::format(" {} {}", QPDFObjectHandle::newName(key).unparse(), *value);
        }
      }
      body += fmt::format(" /DocMDP {} 0 R >>\n", SignatureObjectId);
    }

    // The form is carried over whole: dropping the input's own fields or
    // form settings would lose what the user filled in.
    body += "  /AcroForm <<\n";
    QPDFObjectHandle form = root.getKey("/AcroForm");
    if (form.isDictionary()) {
      for (const auto& key : form.getKeys()) {
        // Both keys are written afresh after this loop, with the new field appended.
        if (key == "/Fields" || key == "/SigFlags") continue;
        auto value = serializeCatalogEntry(form.getKey(key));
        if (!value) return common::Fail(value.error());
        body += fmt::format("    {} {}\n", QPDFObjectHandle::newName(key).unparse(), *value);
      }
    }
    body += "    /Fields [";
    bool any = false;
    // Existing entries are serialized as given, so indirect fields stay references. The new
    // field's reference comes last, for example "[5 0 R 9 0 R 31 0 R]", or "[31 0 R]" when the
    // input had no fields.
    QPDFObjectHandle fields = form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle::newNull();
    if (fields.isArray()) {
      int n = fields.getArrayNItems();
      for (int i = 0; i < n; i++) {
        auto value = serializeCatalogEntry(fields.getArrayItem(i));
        if (!value) return common::Fail(value.error());
        if (any) body += " ";
        body += *value;
        any = true;
      }
    }
    if (any) body += " ";
    body += fmt::format("{} 0 R]\n", VisualSignData.objectId);
    uint32_t kind = SignData.Signature.CertType;
    // In PDF, /SigFlags 1 sets only SignaturesExist, and 3 also sets AppendOnly, which tells
    // readers to save later changes as incremental updates.
    body += kind == UsageRightsSignature ? "    /SigFlags 1\n" : "    /SigFlags 3\n";
    body += "  >>\n>>\n";
    return body;
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the catalog: {}", e.what()));
  }
}

}  // namespace pdfsign::sign
