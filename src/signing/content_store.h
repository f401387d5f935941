// The document store of remote signing: received PDFs under their SHA-256,
// so a sign request may name a document instead of carrying it again, and
// signed results under their request id with a bind text, so a repeated
// request gets the same signed document instead of a second signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace signing {

// Ages and the size budget; the defaults are the store's own, tests shrink
// them.
struct ContentLimits {
  std::chrono::seconds contentTTL = std::chrono::days(7);   // received PDFs
  std::chrono::seconds resultTTL = std::chrono::hours(24);  // signed results: deleted and not served after
  uint64_t budgetBytes = uint64_t{8} << 30;                 // both subdirectories, after opening
};

// Lowercase hexadecimal SHA-256.
std::string SHA256Hex(std::string_view bytes);

// What a stored result was made for: a repeated request is answered from it
// only when it asks for the same certificate and the same document.
struct ResultOrigin {
  std::string CertSHA256;     // fingerprint of the certificate that signed (CertFingerprint)
  std::string ContentSHA256;  // SHA256Hex of the document that was signed
  bool operator==(const ResultOrigin&) const = default;
};

// A stored result with what it is bound to.
struct StoredResult {
  std::string Bind;
  ResultOrigin Origin;
  std::string SignedPDF;
};

// True for 64 characters, each 0-9 or a-f.
bool safeKey(std::string_view text);

// Layout under the directory: "pdf/<sha256>.pdf", "rez/<sha256 of the
// request id>.pdf", the result's bind text beside it (".bind") and its
// origin (".origin", JSON); files being written end in ".tmp". The budget is
// applied when the store opens and after every write. Safe to call from several threads: every
// operation holds the store's lock, so writes are serialised and a reader
// never sees a result paired with another request's bind text.
class ContentStore {
 public:
  ContentStore(std::filesystem::path dir, ContentLimits limits) : dir_(std::move(dir)), limits_(limits) {}
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // Stores the PDF (or refreshes the times of an identical stored copy, so
  // the age counts from the last use); its hash.
  [[nodiscard]] common::Result<std::string> PutPDF(std::string_view pdf);
  // The PDF whose SHA-256 is hash; nullopt for a malformed hash, a missing
  // file, or a file whose content no longer has that hash (it is deleted).
  std::optional<std::string> GetPDF(std::string_view hash);

  // Stores the signed result of the request under its bind text and origin.
  [[nodiscard]] common::Status PutResult(std::string_view requestID, std::string_view bind, const ResultOrigin& origin,
                                         std::string_view signedPDF);
  // The stored result when its bind text is exactly bind (not empty), it is
  // at most resultTTL old and not empty.
  std::optional<std::string> GetResult(std::string_view requestID, std::string_view bind);
  // The request's stored result with its bind text and origin, when it is at
  // most resultTTL old, not empty, and both are there.
  std::optional<StoredResult> FindResult(std::string_view requestID);

  std::filesystem::path pdfPath(std::string_view hash) const;
  std::filesystem::path resultPath(std::string_view requestID) const;
  std::filesystem::path bindPath(std::string_view requestID) const;
  std::filesystem::path originPath(std::string_view requestID) const;

  // Housekeeping, run once when the store opens: deletes PDFs and results
  // past their age, then the oldest files while over the budget.
  void gc();
  void enforceBudget();

 private:
  std::optional<std::string> ReadFreshResult(const std::filesystem::path& result) const;

  const std::filesystem::path dir_;
  const ContentLimits limits_;
  std::mutex mu_;  // serialises every read and write of the files
};

// Creates "pdf" and "rez" under dir (mode 0700) and runs the housekeeping.
[[nodiscard]] common::Result<std::shared_ptr<ContentStore>> NewContentStore(const std::filesystem::path& dir,
                                                                            ContentLimits limits = {});

}  // namespace signing
