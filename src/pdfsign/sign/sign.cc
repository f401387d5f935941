// One build of the update, one-shot signing and the two phases.
#include <algorithm>
#include <chrono>
#include <optional>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "common/text.h"
#include "pdfsign/sign/context.h"

namespace pdfsign::sign {

namespace {

// Each retry reserves what the previous signature needed plus two, so one
// retry is enough unless the revocation data or the signer's output keeps
// growing; a bound keeps such a source from recursing forever.
constexpr int kMaxRetries = 16;

// Room for the update besides the signature's reservation (dictionaries,
// page and catalog, cross reference, font programs), reserved once: growing
// the buffer step by step through sizes served by fresh mappings costs page
// faults and copies on every signature (measured: 1.5 ms against 30 ms for a
// one-page visible signature). Capacity never written to costs no memory.
constexpr size_t kUpdateMargin = 4 * 1024 * 1024;

void ApplyBuildDefaults(SignData& d) {
  if (d.Signature.CertType == 0) d.Signature.CertType = CertificationSignature;
  if (d.Signature.DocMDPPerm == 0) d.Signature.DocMDPPerm = DoNotAllowAnyChangesPerms;
  if (!d.Signer.DigestAlgorithm) d.Signer.DigestAlgorithm = common::Hash::SHA256;
  if (d.Appearance.Page == 0) d.Appearance.Page = 1;
}

common::Result<SignContext> NewContext(std::string_view input, PdfReader& reader, int64_t size, SignData signData,
                                       uint32_t base) {
  if (size < 0 || static_cast<uint64_t>(size) != input.size() || reader.Data().size() != input.size()) {
    return common::Fail("the input and its parsed document differ in size");
  }
  // Another signature on a document certified with no changes allowed would
  // leave readers reporting its certification as broken (a document
  // timestamp is the one addition such a document admits); and a document
  // has one certification only. Kind 0 certifies.
  auto permission = CertificationPermission(reader);
  if (!permission) return common::Fail(permission.error());
  const uint32_t kind = signData.Signature.CertType;
  if (*permission == DoNotAllowAnyChangesPerms && kind != TimeStampSignature) {
    return common::Fail(common::ErrorKind::InvalidArgument,
                        "the document is certified with no changes allowed and cannot be signed again");
  }
  if (*permission != 0 && (kind == CertificationSignature || kind == 0)) {
    return common::Fail(common::ErrorKind::InvalidArgument, "the document is already certified");
  }
  if (signData.Level >= Level::BT && kind != TimeStampSignature && signData.Embed.TSA.URL.empty()) {
    return common::Fail(common::ErrorKind::InvalidArgument,
                        fmt::format("level {} needs a timestamp authority", LevelName(signData.Level)));
  }
  // B-B is asked for exactly: a timestamp would make it another level.
  if (signData.Level == Level::BB && kind != TimeStampSignature) signData.Embed.TSA = {};
  SignContext ctx;
  ctx.InputFile = input;
  ctx.PDFReader = &reader;
  ctx.PDFA = DeclaredPDFA(reader);
  ctx.SignData = std::move(signData);
  ctx.SignatureMaxLengthBase = base;
  auto existing = ctx.fetchExistingSignatures();
  if (!existing) return common::Fail(existing.error());
  ctx.existingSignatures = std::move(*existing);
  return ctx;
}

}  // namespace

namespace {

// Feeds doc[from, from + len) to ctx, where doc is head followed by tail.
void DigestSpan(EVP_MD_CTX* ctx, std::string_view head, std::string_view tail, size_t from, size_t len) {
  if (from < head.size()) {
    const size_t n = std::min(len, head.size() - from);
    EVP_DigestUpdate(ctx, head.data() + from, n);
    from += n;
    len -= n;
  }
  if (len > 0) EVP_DigestUpdate(ctx, tail.data() + (from - head.size()), len);
}

}  // namespace

std::string DigestRanges(common::Hash h, std::string_view head, std::string_view tail,
                         const std::array<int64_t, 4>& br) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, common::HashMD(h), nullptr);
  DigestSpan(ctx, head, tail, static_cast<size_t>(br[0]), static_cast<size_t>(br[1]));
  DigestSpan(ctx, head, tail, static_cast<size_t>(br[2]), static_cast<size_t>(br[3]));
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string_view StageName(Stage s) {
  switch (s) {
    case Stage::Revocation: return "revocation";
    case Stage::Appearance: return "appearance";
    case Stage::Build: return "build";
    case Stage::TokenSignature: return "token signature";
    case Stage::Timestamp: return "timestamp";
    case Stage::Write: return "write";
  }
  return "?";
}

common::Status SignContext::buildPreparedDocument() {
  ApplyBuildDefaults(SignData);
  auto& app = SignData.Appearance;
  uint32_t kind = SignData.Signature.CertType;

  OutputBuffer.clear();
  newXrefEntries.clear();
  updatedXrefEntries.clear();
  lastXrefID = 0;
  VisualSignData = {};
  CatalogData = {};

  if (kind != TimeStampSignature) {
    if (auto st = fetchRevocationData(); !st) return st;
  }
  // Everything but the revocation data and the widget counts as building.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds widgetTime{0};

  if (auto st = computeSignatureMaxLength(); !st) return st;

  // The update follows the input, which stays where it is: only the update
  // is written here.
  OutputBuffer.reserve(SignatureMaxLength + kUpdateMargin);
  OutputBuffer += "\n";

  auto sigId = addObject(kind == TimeStampSignature ? createTimestampPlaceholder() : createSignaturePlaceholder());
  if (!sigId) return common::Fail(common::Errorf("failed to add signature object: {}", common::W(sigId.error())));
  SignatureObjectId = *sigId;

  if (app.Visible && kind != ApprovalSignature) {
    return common::Fail("visible signatures are only allowed for approval signatures");
  }
  bool visible = kind == ApprovalSignature && app.Visible;
  std::optional<StageTimer> widgetTimer;
  widgetTimer.emplace(SignData.OnStage, Stage::Appearance);
  auto widget = createVisualSignature(visible, app.Page, app.Rect);
  widgetTime = widgetTimer->elapsed();
  widgetTimer.reset();
  if (!widget) return common::Fail(common::Errorf("failed to create visual signature: {}", common::W(widget.error())));
  auto widgetId = addObject(*widget);
  if (!widgetId) {
    return common::Fail(common::Errorf("failed to add visual signature object: {}", common::W(widgetId.error())));
  }
  VisualSignData.objectId = *widgetId;

  if (visible) {
    auto page = createIncPageUpdate(app.Page, VisualSignData.objectId);
    if (!page) {
      return common::Fail(common::Errorf("failed to create incremental page update: {}", common::W(page.error())));
    }
    if (auto st = updateObject(VisualSignData.pageObjectId, VisualSignData.pageGeneration, *page); !st) {
      return common::Fail(common::Errorf("failed to add incremental page update object: {}", common::W(st.error())));
    }
  }

  auto catalog = createCatalog();
  if (!catalog) return common::Fail(common::Errorf("failed to create catalog: {}", common::W(catalog.error())));
  auto catalogId = addObject(*catalog);
  if (!catalogId) return common::Fail(common::Errorf("failed to add catalog object: {}", common::W(catalogId.error())));
  CatalogData.ObjectId = *catalogId;

  if (auto st = writeXref(); !st) return common::Fail(common::Errorf("failed to write xref: {}", common::W(st.error())));
  if (auto st = writeTrailer(); !st) {
    return common::Fail(common::Errorf("failed to write trailer: {}", common::W(st.error())));
  }
  if (auto st = updateByteRange(); !st) {
    return common::Fail(common::Errorf("failed to update byte range: {}", common::W(st.error())));
  }
  if (SignData.OnStage) SignData.OnStage(Stage::Build, std::chrono::steady_clock::now() - start - widgetTime);
  return common::Ok();
}

common::Status SignContext::SignPDF() {
  if (retries_ > kMaxRetries) return common::Fail("signature does not fit its reservation after repeated retries");
  retries_++;
  if (auto st = buildPreparedDocument(); !st) return st;
  if (auto st = replaceSignature(); !st) {
    return common::Fail(common::Errorf("failed to replace signature: {}", common::W(st.error())));
  }
  if (auto st = storeMovedRevocation(); !st) {
    return common::Fail(common::Errorf("failed to store revocation data in the DSS: {}", common::W(st.error())));
  }
  // Without an output the caller takes the update itself (SignedUpdate).
  if (!outputWritten && OutputFile != nullptr) {
    StageTimer timer(SignData.OnStage, Stage::Write);
    OutputFile->write(InputFile.data(), static_cast<std::streamsize>(InputFile.size()));
    OutputFile->write(OutputBuffer.data(), static_cast<std::streamsize>(OutputBuffer.size()));
    OutputFile->flush();
    if (!*OutputFile) return common::Fail("failed to write the signed document");
    outputWritten = true;
  }
  return common::Ok();
}

namespace {

common::Result<std::string> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return common::Fail("odd hexadecimal string");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return common::Fail("not a hexadecimal string");
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

common::Status SignContext::storeMovedRevocation() {
  // A retry that signs again runs this from inside the first attempt; the
  // data is stored once.
  if (movedRevocationStored || (movedRevocation.CRL.empty() && movedRevocation.OCSP.empty())) return common::Ok();
  movedRevocationStored = true;
  std::string doc;
  doc.reserve(static_cast<size_t>(offset()));
  doc.append(InputFile);
  doc.append(OutputBuffer);
  // The VRI entry is keyed by the whole /Contents, padding included.
  const auto& br = ByteRangeValues;
  auto contents = FromHex(std::string_view(doc).substr(static_cast<size_t>(br[1]) + 1,
                                                        static_cast<size_t>(br[2] - br[1]) - 2));
  if (!contents) return common::Fail(contents.error());
  fetch::ValidationData data;
  if (!SignData.Embed.CertificateChains.empty()) data.Certs = SignData.Embed.CertificateChains.front();
  data.OCSPs = movedRevocation.OCSP;
  data.CRLs = movedRevocation.CRL;
  auto reader = PdfReader::Open(std::move(doc));
  if (!reader) return common::Fail(reader.error());
  auto update = AppendDSS((*reader)->Data(), **reader, {{*contents, data}});
  if (!update) return common::Fail(update.error());
  OutputBuffer += *update;
  return common::Ok();
}

common::Status Sign(std::string_view input, std::ostream& output, PdfReader& reader, int64_t size, SignData signData) {
  auto ctx = NewContext(input, reader, size, std::move(signData), kOneShotSignatureMaxLengthBase);
  if (!ctx) return common::Fail(ctx.error());
  ctx->OutputFile = &output;
  return ctx->SignPDF();
}

common::Result<std::string> SignedUpdate(std::string_view input, PdfReader& reader, int64_t size, SignData signData) {
  auto ctx = NewContext(input, reader, size, std::move(signData), kOneShotSignatureMaxLengthBase);
  if (!ctx) return common::Fail(ctx.error());
  if (auto st = ctx->SignPDF(); !st) return common::Fail(st.error());
  return std::move(ctx->OutputBuffer);
}

common::Result<Prepared> PrepareSign(std::string_view input, PdfReader& reader, int64_t size, SignData signData) {
  auto ctx = NewContext(input, reader, size, std::move(signData), kPrepareSignatureMaxLengthBase);
  if (!ctx) return common::Fail(ctx.error());
  ctx->keepRevocationInCMS = true;
  if (auto st = ctx->buildPreparedDocument(); !st) return common::Fail(st.error());
  const auto& br = ctx->ByteRangeValues;
  if (br[2] + br[3] != ctx->offset()) {
    return common::Fail("byte range inconsistent cu documentul pregătit");
  }
  Prepared p;
  p.Digest = DigestRanges(ctx->hash(), ctx->InputFile, ctx->OutputBuffer, br);
  p.ByteRange.assign(br.begin(), br.end());
  p.SignatureMaxLength = ctx->SignatureMaxLength;
  p.RevocationData = ctx->SignData.Embed.RevocationData;
  // The state is kept apart from the input (on disk, across restarts), so it
  // holds its own copy of the whole prepared document.
  p.PDF.reserve(static_cast<size_t>(ctx->offset()));
  p.PDF.append(ctx->InputFile);
  p.PDF.append(ctx->OutputBuffer);
  return p;
}

common::Result<std::string> FinalizeSign(const Prepared* prepared, SignData signData) {
  if (prepared == nullptr || prepared->ByteRange.size() != 4) return common::Fail("stare pregătită invalidă");
  const auto& br = prepared->ByteRange;
  const auto& pdf = prepared->PDF;
  int64_t len = static_cast<int64_t>(pdf.size());
  // Beyond the checks on the range itself, the gap must be exactly the
  // reservation between its brackets: otherwise the result would be a
  // document of another length with a broken signature.
  bool ok = br[0] == 0 && br[1] >= 0 && br[1] < br[2] && br[3] >= 0 && br[2] <= len && br[2] + br[3] == len &&
            br[2] - br[1] == static_cast<int64_t>(prepared->SignatureMaxLength) + 2 &&
            pdf[static_cast<size_t>(br[1])] == '<' && pdf[static_cast<size_t>(br[2] - 1)] == '>';
  if (!ok) return common::Fail("stare pregătită coruptă (byte range)");

  if (signData.Signature.CertType == 0) signData.Signature.CertType = ApprovalSignature;
  if (!signData.Signer.DigestAlgorithm) signData.Signer.DigestAlgorithm = common::Hash::SHA256;
  signData.Embed.RevocationData = prepared->RevocationData;

  // The prepared document is read in place as the context's input; nothing
  // is rebuilt.
  SignContext ctx;
  ctx.InputFile = pdf;
  ctx.ByteRangeValues = {br[0], br[1], br[2], br[3]};
  ctx.SignatureMaxLength = prepared->SignatureMaxLength;
  ctx.SignData = std::move(signData);
  auto der = ctx.createSignature();
  if (!der) return common::Fail(common::Errorf("crearea semnăturii a eșuat: {}", common::W(der.error())));
  std::string hex = common::HexLower(*der);
  if (hex.size() > prepared->SignatureMaxLength) {
    return common::Fail(fmt::format("semnătura ({}) depășește spațiul rezervat la pregătire ({})", hex.size(),
                                    prepared->SignatureMaxLength));
  }
  std::string out = pdf;
  std::string filled = "<" + hex;
  filled.append(prepared->SignatureMaxLength - hex.size(), '0');
  filled += ">";
  out.replace(static_cast<size_t>(br[1]), filled.size(), filled);
  return out;
}

}  // namespace pdfsign::sign
