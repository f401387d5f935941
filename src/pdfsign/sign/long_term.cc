// The long-term levels: a DSS update that stores every signature's
// validation data in the document (B-LT), then a document timestamp over
// that revision (B-LTA). Existing signatures are never touched: each step
// is one more incremental update.
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "pdfsign/sign/context.h"
#include "pdfsign/sign/signatures.h"

namespace pdfsign::sign {

namespace {

// One stream of the store, raw DER as its content.
std::string StreamBody(std::string_view data) {
  // /Length counts only data, with no filter, so the stored DER reads back byte for byte. The
  // newlines around it are outside that count.
  return fmt::format("<< /Length {} >>\nstream\n", data.size()) + std::string(data) + "\nendstream";
}

// qpdf_dl_generalized decodes the stream, so existing items are hashed on their decoded bytes, the
// same form Store hashes new data in; this lets a new item match one the input already holds.
std::string StreamData(QPDFObjectHandle s) {
  auto data = s.getStreamData(qpdf_dl_generalized);
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// Writes the DSS update of ctx's input: new items are stored once (and not
// at all when the input's store already holds them), the input's store is
// kept whole.
class DSSWriter {
 public:
  explicit DSSWriter(SignContext& ctx) : ctx_(ctx) {}

  // Must run before any Add. It fills lists_ with the references of existing indirect streams and
  // refs_ with their SHA-256, so Store can find duplicates and Dictionary writes the old items
  // again. A missing /DSS leaves everything empty. Direct or non-stream array items are skipped
  // and so are absent from the rewritten store.
  common::Status ReadExisting() {
    QPDFObjectHandle dss = ctx_.PDFReader->Trailer().getKey("/Root").getKey("/DSS");
    if (!dss.isDictionary()) return common::Ok();
    for (const char* key : {"/Certs", "/OCSPs", "/CRLs"}) {
      QPDFObjectHandle a = dss.getKey(key);
      if (!a.isArray()) continue;
      for (int i = 0; i < a.getArrayNItems(); i++) {
        QPDFObjectHandle s = a.getArrayItem(i);
        if (!s.isStream() || !s.isIndirect()) continue;
        const std::string ref = Reference(s);
        lists_[key].push_back(ref);
        refs_[common::Digest(common::Hash::SHA256, StreamData(s))] = ref;
      }
    }
    // Each existing VRI entry is kept as serialized text under its original key. An Add for the
    // same signature later replaces it.
    QPDFObjectHandle vri = dss.getKey("/VRI");
    if (vri.isDictionary()) {
      for (const auto& key : vri.getKeys()) {
        auto value = serializeCatalogEntry(vri.getKey(key));
        if (!value) return common::Fail(value.error());
        vri_[key] = *value;
      }
    }
    return common::Ok();
  }

  // Stores data once and lists it under key; its reference.
  common::Result<std::string> Store(const char* key, std::string_view data) {
    // Duplicates are found by content across all three lists. Data seen in the input or earlier in
    // this update returns its old reference and is not listed again, even under a different key.
    const std::string hash = common::Digest(common::Hash::SHA256, data);
    auto it = refs_.find(hash);
    if (it != refs_.end()) return it->second;
    auto id = ctx_.addObject(StreamBody(data));
    if (!id) return common::Fail(id.error());
    // The new object number becomes a generation-0 reference, so id 57 gives "57 0 R".
    const std::string ref = fmt::format("{} 0 R", *id);
    refs_[hash] = ref;
    lists_[key].push_back(ref);
    return ref;
  }

  // Builds one signature's VRI dictionary. Its /Cert, /OCSP and /CRL arrays use the references
  // from Store, so the VRI and the top-level lists share the same objects. On a failing Store,
  // vri_ stays unchanged, but items stored before the failure remain added to ctx.
  common::Status Add(const std::string& contents, const fetch::ValidationData& data) {
    std::string entry = "<<";
    auto list = [&](const char* dssKey, const char* vriKey, const std::vector<std::string>& items) -> common::Status {
      if (items.empty()) return common::Ok();
      entry += fmt::format(" {} [", vriKey);
      for (size_t i = 0; i < items.size(); i++) {
        auto ref = Store(dssKey, items[i]);
        if (!ref) return common::Fail(ref.error());
        entry += (i == 0 ? "" : " ") + *ref;
      }
      entry += "]";
      return common::Ok();
    };
    std::vector<std::string> certs;
    for (const auto& c : data.Certs) certs.push_back(c.der());
    if (auto st = list("/Certs", "/Cert", certs); !st) return st;
    if (auto st = list("/OCSPs", "/OCSP", data.OCSPs); !st) return st;
    if (auto st = list("/CRLs", "/CRL", data.CRLs); !st) return st;
    // With two certificates and one OCSP response, entry reads "<< /Cert [12 0 R 13 0 R] /OCSP [14
    // 0 R] >>". With no data at all, it reads "<< >>".
    entry += " >>";
    // The key is the SHA-1 of the signature's whole /Contents value, the
    // zero padding included, in uppercase hexadecimal.
    std::string key = common::HexLower(common::Digest(common::Hash::SHA1, contents));
    // HexLower yields lowercase, so each character is raised here before the key is used as a
    // name.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    vri_["/" + key] = entry;
    return common::Ok();
  }

  // Writes the three lists in fixed order and omits empty ones, then writes /VRI sorted by key
  // because vri_ is a std::map. The result holds old and new items alike and becomes the body of
  // the new DSS object.
  std::string Dictionary() const {
    std::string d = "<<\n  /Type /DSS\n";
    for (const char* key : {"/Certs", "/OCSPs", "/CRLs"}) {
      auto it = lists_.find(key);
      if (it == lists_.end() || it->second.empty()) continue;
      d += fmt::format("  {} [", key);
      for (size_t i = 0; i < it->second.size(); i++) d += (i == 0 ? "" : " ") + it->second[i];
      d += "]\n";
    }
    if (!vri_.empty()) {
      d += "  /VRI <<\n";
      for (const auto& [key, value] : vri_) d += fmt::format("    {} {}\n", key, value);
      d += "  >>\n";
    }
    return d + ">>\n";
  }

 private:
  SignContext& ctx_;
  std::map<std::string, std::vector<std::string>> lists_;  // DSS key -> references
  std::map<std::string, std::string> refs_;                // SHA-256 of data -> reference
  std::map<std::string, std::string> vri_;                 // VRI key (a name) -> dictionary text
};

// The input's catalog with /DSS pointing at dssId.
common::Result<std::string> CatalogWithDSS(SignContext& ctx, uint32_t dssId) {
  // The catalog is rewritten whole as a new object. Every key but /Type and /DSS is copied through
  // serializeCatalogEntry, so any old /DSS entry gives way to the new store.
  QPDFObjectHandle rootRef = ctx.PDFReader->Trailer().getKey("/Root");
  ctx.CatalogData.RootString = Reference(rootRef);
  std::string body = "<<\n  /Type /Catalog\n";
  for (const auto& key : rootRef.getKeys()) {
    if (key == "/Type" || key == "/DSS") continue;
    auto value = serializeCatalogEntry(rootRef.getKey(key));
    if (!value) return common::Fail(value.error());
    // Passing the key through newName(...).unparse() writes names that need # escapes in valid
    // syntax.
    body += fmt::format("  {} {}\n", QPDFObjectHandle::newName(key).unparse(), *value);
  }
  body += fmt::format("  /DSS {} 0 R\n>>\n", dssId);
  return body;
}

}  // namespace

// Returns only the bytes to append. The buffer starts with a newline, then holds the DSS and
// catalog objects, the xref and the trailer. The DSS object is added before the catalog because
// the catalog refers to its id, and CatalogData.ObjectId is set before the xref and trailer are
// written. Exceptions thrown while building objects become InvalidArgument errors.
common::Result<std::string> AppendDSS(std::string_view pdf, PdfReader& reader,
                                      const std::vector<std::pair<std::string, fetch::ValidationData>>& entries) {
  SignContext ctx;
  ctx.InputFile = pdf;
  ctx.PDFReader = &reader;
  ctx.PDFA = DeclaredPDFA(reader);
  ctx.OutputBuffer = "\n";
  try {
    DSSWriter w(ctx);
    if (auto st = w.ReadExisting(); !st) return common::Fail(common::Errorf("cannot read the DSS: {}", common::W(st.error())));
    for (const auto& [contents, data] : entries) {
      if (auto st = w.Add(contents, data); !st) return common::Fail(st.error());
    }
    auto dssId = ctx.addObject(w.Dictionary());
    if (!dssId) return common::Fail(dssId.error());
    auto catalog = CatalogWithDSS(ctx, *dssId);
    if (!catalog) return common::Fail(common::Errorf("failed to create catalog: {}", common::W(catalog.error())));
    auto catalogId = ctx.addObject(*catalog);
    if (!catalogId) return common::Fail(catalogId.error());
    ctx.CatalogData.ObjectId = *catalogId;
  } catch (const std::exception& e) {
    return common::Fail(common::ErrorKind::InvalidArgument, fmt::format("cannot read the document: {}", e.what()));
  }
  if (auto st = ctx.writeXref(); !st) return common::Fail(common::Errorf("failed to write xref: {}", common::W(st.error())));
  if (auto st = ctx.writeTrailer(); !st) {
    return common::Fail(common::Errorf("failed to write trailer: {}", common::W(st.error())));
  }
  return std::move(ctx.OutputBuffer);
}

// Returns only the bytes to append to pdf. Targets below B-LT return an empty string without doing
// anything. A missing TSA URL for B-LTA is refused before any validation data is collected.
common::Result<std::string> Extend(std::string_view pdf, ExtendData options) {
  if (options.Target < Level::BLT) return std::string();
  if (options.Target == Level::BLTA && options.TSA.URL.empty()) {
    return common::Fail(common::ErrorKind::InvalidArgument, "level B-LTA needs a timestamp authority");
  }
  // When the caller gives no Collect, this local collector serves the whole call; the lambda
  // captures it by reference and is only used inside Extend.
  fetch::ValidationCollector own;
  auto collect = options.Collect ? options.Collect
                                 : ValidationFunction([&own](const std::vector<common::Certificate>& starts,
                                                             const std::vector<common::Certificate>& pool) {
                                     return own.Collect(starts, pool);
                                   });
  // doc grows with each update, so the timestamp step reads the document with its DSS already in
  // place, while appended gathers the same bytes for the caller.
  std::string doc(pdf);
  std::string appended;
  {
    auto reader = PdfReader::Open(doc);
    if (!reader) return common::Fail(reader.error());
    auto parts = ReadSignatureParts(**reader);
    if (!parts) return common::Fail(parts.error());
    if (parts->empty()) return common::Fail(common::ErrorKind::InvalidArgument, "the document has no signature");
    std::vector<std::pair<std::string, fetch::ValidationData>> entries;
    {
      StageTimer timer(options.OnStage, Stage::Revocation);
      for (const auto& p : *parts) {
        // The starts are the signer plus, when present, the signer of its timestamp. The pool
        // merges both certificate sets, so one VRI entry covers both chains.
        std::vector<common::Certificate> starts{p.Signer};
        if (!p.StampSigner.empty()) starts.push_back(p.StampSigner);
        std::vector<common::Certificate> pool = p.Certs;
        pool.insert(pool.end(), p.StampCerts.begin(), p.StampCerts.end());
        // Keyed by the raw /Contents, which Add hashes into the VRI key.
        entries.emplace_back(p.Contents, collect(starts, pool));
      }
    }
    auto update = AppendDSS(doc, **reader, entries);
    if (!update) return common::Fail(common::Errorf("failed to add the DSS: {}", common::W(update.error())));
    appended += *update;
    doc += *update;
  }
  if (options.Target == Level::BLTA) {
    auto reader = PdfReader::Open(doc);
    if (!reader) return common::Fail(reader.error());
    SignData stamp;
    stamp.Signature.CertType = TimeStampSignature;
    stamp.Embed.TSA = options.TSA;
    stamp.OnStage = options.OnStage;
    // The timestamp update is built on doc, which already ends with the DSS update, and is given
    // doc's size as its offset, so its bytes follow the DSS bytes in appended.
    auto update = SignedUpdate(doc, **reader, static_cast<int64_t>(doc.size()), std::move(stamp));
    if (!update) return common::Fail(common::Errorf("failed to add the document timestamp: {}", common::W(update.error())));
    appended += *update;
  }
  return appended;
}

}  // namespace pdfsign::sign
