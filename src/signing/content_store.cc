/*
 * Keeps received PDFs and signed results as files under two subdirectories of one directory, with
 * every file operation under the store's one mutex. A PDF is named by the lowercase hex SHA-256 of
 * its bytes and is checked against that name when read. A result is named by the SHA-256 of its
 * request id and sits beside a bind file and an origin file, which must be present and matching
 * before it is served. After each write, and once after the age pass that runs when the store
 * opens, the total size of both subdirectories is brought back under the budget by deleting the
 * oldest files first.
 */
#include "signing/content_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"

namespace signing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPDFDir = "pdf";
constexpr const char* kResultDir = "rez";

// A file seen by the budget pass.
struct intrare {
  fs::path cale;
  int64_t marime = 0;
  fs::file_time_type cand;
};

fs::path WithSuffix(fs::path p, const char* suffix) {
  p += suffix;
  return p;
}

// Every entry of dir whose information can be read; a listing error gives
// nothing.
std::vector<intrare> List(const fs::path& dir) {
  std::vector<intrare> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec1, ec2;
    auto when = fs::last_write_time(it->path(), ec1);
    // symlink_status does not follow links, so a link or a directory is listed with size zero and
    // only regular files add their bytes to the budget.
    auto status = fs::symlink_status(it->path(), ec2);
    if (ec1 || ec2) continue;
    int64_t size = 0;
    if (fs::is_regular_file(status)) {
      std::error_code ec3;
      auto s = fs::file_size(it->path(), ec3);
      if (ec3) continue;
      size = static_cast<int64_t>(s);
    }
    out.push_back({it->path(), size, when});
  }
  return out;
}

void DeleteOlderThan(const fs::path& dir, std::chrono::seconds age) {
  // Anything last written before now minus age is removed; a file whose time cannot be read is
  // never listed by List and so stays.
  const auto limit = fs::file_time_type::clock::now() - age;
  for (const auto& e : List(dir)) {
    std::error_code ec;
    if (e.cand < limit) fs::remove(e.cale, ec);
  }
}

}  // namespace

std::string SHA256Hex(std::string_view bytes) { return common::HexLower(common::Digest(common::Hash::SHA256, bytes)); }

// Accepts exactly the form SHA256Hex produces, so GetPDF builds a path only from 64 hex digits,
// which hold no path separator or dot.
bool safeKey(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path ContentStore::pdfPath(std::string_view hash) const { return dir_ / kPDFDir / (std::string(hash) + ".pdf"); }

fs::path ContentStore::resultPath(std::string_view requestID) const {
  // The id is hashed, so an id of any length or characters gives a fixed 64-digit file name inside
  // rez.
  return dir_ / kResultDir / (SHA256Hex(requestID) + ".pdf");
}

fs::path ContentStore::bindPath(std::string_view requestID) const {
  return WithSuffix(resultPath(requestID), ".bind");
}

fs::path ContentStore::originPath(std::string_view requestID) const {
  return WithSuffix(resultPath(requestID), ".origin");
}

common::Result<std::string> ContentStore::PutPDF(std::string_view pdf) {
  std::string hash = SHA256Hex(pdf);
  const fs::path path = pdfPath(hash);
  std::unique_lock lock(mu_);
  // A copy already there is used only when it still is this document: a
  // file cut short or altered on disk is written again.
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == pdf.size() && !ec) {
    if (auto stored = common::ReadFile(path); stored && *stored == pdf) {
      (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      return hash;
    }
  }
  if (auto st = common::WriteFileAtomic(path, pdf); !st) return common::Fail(st.error());
  // The lock is released first because enforceBudget takes the same non-recursive mutex itself;
  // holding it across that call would deadlock.
  lock.unlock();
  enforceBudget();
  return hash;
}

std::optional<std::string> ContentStore::GetPDF(std::string_view hash) {
  if (!safeKey(hash)) return std::nullopt;
  const fs::path path = pdfPath(hash);
  std::lock_guard lock(mu_);
  auto data = common::ReadFile(path);
  if (!data) return std::nullopt;
  // A stored file whose content no longer hashes to its name is removed, so the next PutPDF of
  // that document writes a fresh copy.
  if (SHA256Hex(*data) == hash) return std::move(*data);
  std::error_code ec;
  fs::remove(path, ec);
  return std::nullopt;
}

common::Status ContentStore::PutResult(std::string_view requestID, std::string_view bind, const ResultOrigin& origin,
                                       std::string_view signedPDF) {
  const fs::path result = resultPath(requestID), bindFile = bindPath(requestID), originFile = originPath(requestID);
  {
    std::lock_guard lock(mu_);
    // The old bind goes first and the new one is written last: whatever
    // fails in between, the new result is never paired with the bind text
    // or origin of an earlier request under this id.
    std::error_code ec;
    fs::remove(bindFile, ec);
    if (ec) return common::Fail(common::Errorf("remove {}: {}", bindFile.string(), ec.message()));
    if (auto st = common::WriteFileAtomic(result, signedPDF); !st) return st;
    nlohmann::ordered_json o{{"cert_sha256", origin.CertSHA256}, {"content_sha256", origin.ContentSHA256}};
    if (auto st = common::WriteFileAtomic(originFile, o.dump()); !st) return st;
    if (auto st = common::WriteFileAtomic(bindFile, bind); !st) return st;
  }
  enforceBudget();
  return common::Ok();
}

std::optional<std::string> ContentStore::ReadFreshResult(const fs::path& result) const {
  std::error_code ec;
  auto when = fs::last_write_time(result, ec);
  // A result older than resultTTL is refused here even before gc deletes it; an empty file counts
  // as missing.
  if (ec || when < fs::file_time_type::clock::now() - limits_.resultTTL) return std::nullopt;
  auto data = common::ReadFile(result);
  if (!data || data->empty()) return std::nullopt;
  return std::move(*data);
}

std::optional<StoredResult> ContentStore::FindResult(std::string_view requestID) {
  std::lock_guard lock(mu_);
  auto bind = common::ReadFile(bindPath(requestID));
  if (!bind || bind->empty()) return std::nullopt;
  auto originText = common::ReadFile(originPath(requestID));
  if (!originText) return std::nullopt;
  // Parsing without exceptions yields a discarded value on malformed JSON, which is not an object,
  // so the lookup returns nullopt instead of throwing.
  auto o = nlohmann::json::parse(*originText, nullptr, /*allow_exceptions=*/false);
  if (!o.is_object() || !o.value("cert_sha256", nlohmann::json()).is_string() ||
      !o.value("content_sha256", nlohmann::json()).is_string()) {
    return std::nullopt;
  }
  auto data = ReadFreshResult(resultPath(requestID));
  if (!data) return std::nullopt;
  return StoredResult{std::move(*bind), {o["cert_sha256"], o["content_sha256"]}, std::move(*data)};
}

std::optional<std::string> ContentStore::GetResult(std::string_view requestID, std::string_view bind) {
  // An empty bind never matches, so a request without bind text is never answered from the store.
  if (bind.empty()) return std::nullopt;
  const fs::path result = resultPath(requestID), bindFile = bindPath(requestID);
  std::lock_guard lock(mu_);
  auto stored = common::ReadFile(bindFile);
  if (!stored || *stored != bind) return std::nullopt;
  return ReadFreshResult(result);
}

void ContentStore::gc() {
  {
    std::lock_guard lock(mu_);
    // Both age passes run under the lock; enforceBudget is called only after it is released, for
    // the same reason as in PutPDF.
    DeleteOlderThan(dir_ / kPDFDir, limits_.contentTTL);
    DeleteOlderThan(dir_ / kResultDir, limits_.resultTTL);
  }
  enforceBudget();
}

void ContentStore::enforceBudget() {
  std::lock_guard lock(mu_);
  std::vector<intrare> entries = List(dir_ / kPDFDir);
  std::vector<intrare> results = List(dir_ / kResultDir);
  entries.insert(entries.end(), results.begin(), results.end());
  uint64_t total = 0;
  for (const auto& e : entries) total += static_cast<uint64_t>(e.marime);
  // Example: a budget of 10 bytes and files of 4 (oldest), 5 and 6 bytes give 15; removing the 4
  // leaves 11, removing the 5 leaves 6, and the loop stops.
  if (total <= limits_.budgetBytes) return;
  std::sort(entries.begin(), entries.end(), [](const intrare& a, const intrare& b) { return a.cand < b.cand; });
  for (const auto& e : entries) {
    if (total <= limits_.budgetBytes) break;
    std::error_code ec;
    // A file that cannot be removed is skipped and its bytes stay counted; removing a result also
    // removes the bind and origin beside it, so neither outlives the result.
    if (!fs::remove(e.cale, ec) || ec) continue;
    fs::remove(WithSuffix(e.cale, ".bind"), ec);
    fs::remove(WithSuffix(e.cale, ".origin"), ec);
    total -= static_cast<uint64_t>(e.marime);
  }
}

common::Result<std::shared_ptr<ContentStore>> NewContentStore(const fs::path& dir, ContentLimits limits) {
  // An empty directory is refused, since the subdirectories would otherwise be created relative to
  // the working directory.
  if (dir.empty()) return common::Fail("director de conținut lipsă");
  for (const char* sub : {kPDFDir, kResultDir}) {
    std::error_code ec;
    fs::create_directories(dir / sub, ec);
    if (ec) return common::Fail(common::Errorf("mkdir {}: {}", (dir / sub).string(), ec.message()));
    // owner_all sets the mode to exactly 0700, so only the owning user can list or read the stored
    // documents.
    fs::permissions(dir / sub, fs::perms::owner_all, ec);
    if (ec) return common::Fail(common::Errorf("chmod {}: {}", (dir / sub).string(), ec.message()));
  }
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, ec);
  auto store = std::make_shared<ContentStore>(dir, limits);
  // The first housekeeping pass runs before the store is handed to any caller.
  store->gc();
  return store;
}

}  // namespace signing
