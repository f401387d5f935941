/*
 * Keeps prepared signing states as JSON files, one per key, in a directory private to the owner. A
 * state is written by Store; Consume renames it aside with a ".consumat" suffix while completion
 * runs. Restore puts it back if completion fails, Forget deletes it when done, and ConsumedDigest
 * reads the digest of a state already consumed. Store applies a count and byte limit to waiting
 * states while keeping the one just written, and gc deletes any file past the age limit.
 */
#include "signing/prepared_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/files.h"
#include "common/log.h"

namespace signing {

namespace fs = std::filesystem;
using common::Errorf;
using common::Fail;

namespace {

// Creates dir and its missing parents with mode 0700.
common::Status MakePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  // The recursion climbs to the first existing directory, then creates each missing level on the
  // way back, every one with mode 0700.
  if (fs::is_directory(dir, ec)) return common::Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = MakePrivateDirs(dir.parent_path()); !st) return st;
  }
  // EEXIST is accepted, so a directory created meanwhile by another thread or process is not an
  // error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  return common::Ok();
}

std::optional<pdfsign::sign::Prepared> ReadState(const fs::path& path) {
  auto text = common::ReadFile(path);
  if (!text) return std::nullopt;
  auto state = pdfsign::sign::Prepared::FromJSONText(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace

common::Result<std::unique_ptr<PreparedStore>> PreparedStore::Open(fs::path dir, PreparedLimits limits) {
  if (auto st = MakePrivateDirs(dir); !st) return Fail(st.error());
  std::unique_ptr<PreparedStore> store(new PreparedStore(std::move(dir), limits));
  store->gc();
  return store;
}

fs::path PreparedStore::Path(const std::string& key) const { return dir_ / (key + ".json"); }

fs::path PreparedStore::consumedPath(const std::string& key) const {
  fs::path p = Path(key);
  p += ".consumat";
  return p;
}

std::optional<pdfsign::sign::Prepared> PreparedStore::Load(const std::string& key) const { return ReadState(Path(key)); }

common::Status PreparedStore::Store(const std::string& key, const pdfsign::sign::Prepared& state) const {
  // The file is written with mode 0600, then the budget runs with this path kept, so the new state
  // is never the one evicted.
  if (auto st = common::WriteFileAtomic(Path(key), state.ToJSON().dump(), 0600); !st) return st;
  enforceBudget(Path(key));
  return common::Ok();
}

std::optional<std::string> PreparedStore::ConsumedDigest(const std::string& key) const {
  auto state = ReadState(consumedPath(key));
  if (!state) return std::nullopt;
  return state->Digest;
}

common::Status PreparedStore::Consume(const std::string& key) const {
  const fs::path path = Path(key);
  const fs::path consumed = consumedPath(key);
  // rename moves the file in one step, so Load stops finding the state the moment it is consumed;
  // a missing state makes the rename fail.
  if (::rename(path.c_str(), consumed.c_str()) != 0) {
    return Fail(Errorf("rename {}: {}", path.string(), std::strerror(errno)));
  }
  return common::Ok();
}

void PreparedStore::Restore(const std::string& key) const {
  if (::rename(consumedPath(key).c_str(), Path(key).c_str()) != 0) {
    // A failure here is only logged; the state then stays consumed until gc removes it after the
    // ttl.
    common::log::Printf("[relay] prepared state left consumed after a failed completion: {}", std::strerror(errno));
  }
}

void PreparedStore::Forget(const std::string& key) const { (void)::unlink(consumedPath(key).c_str()); }

void PreparedStore::gc() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  const auto cutoff = fs::file_time_type::clock::now() - limits_.ttl;
  // Every entry, waiting or consumed, whose write time is older than the ttl is deleted; one whose
  // time cannot be read stays.
  for (const auto& entry : it) {
    std::error_code entryErr;
    const auto mtime = entry.last_write_time(entryErr);
    if (entryErr || mtime >= cutoff) continue;
    fs::remove(entry.path(), entryErr);
  }
}

void PreparedStore::enforceBudget(const fs::path& keep) const {
  struct State {
    fs::path path;
    uint64_t size;
    fs::file_time_type when;
  };
  std::vector<State> states;
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (const auto& entry : it) {
    // Only states wait for a completion; a consumed one is kept for the age
    // limit, since it tells a new preparation which digest not to repeat.
    if (entry.path().extension() != ".json") continue;
    std::error_code e1, e2;
    const uint64_t size = entry.file_size(e1);
    const auto when = entry.last_write_time(e2);
    if (e1 || e2) continue;
    states.push_back({entry.path(), size, when});
    total += size;
  }
  std::sort(states.begin(), states.end(), [](const State& a, const State& b) { return a.when < b.when; });
  size_t count = states.size();
  for (const auto& st : states) {
    // Example: with maxCount 2 and three states where the oldest is keep, keep is skipped and the
    // second oldest is removed; count then reaches 2, and the loop stops if the bytes also fit.
    if (count <= limits_.maxCount && total <= limits_.maxBytes) break;
    if (st.path == keep) continue;
    std::error_code e;
    if (!fs::remove(st.path, e) || e) continue;
    count--;
    total -= st.size;
  }
}

}  // namespace signing
