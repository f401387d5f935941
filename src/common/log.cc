/*
 * Routes each log line, stamped with local time, to the open rotating file and then to the sink or
 * to standard error. Every write and every swap of sink or file happens under one mutex, so lines
 * from different threads never interleave and a swap never races a write. Capture installs a sink
 * that appends to state it shares with that sink, and removes it when destroyed.
 */
#include "common/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>

#include "common/text.h"
#include "common/zoned_time.h"

namespace common::log {
namespace {

std::mutex g_mu;  // guards g_sink and g_file
Sink g_sink;
std::unique_ptr<RotatingFile> g_file;

std::string Stamp() { return fmt::format("{:%Y/%m/%d %H:%M:%S} ", ZonedTime::Now().Local()); }

}  // namespace

void Line(std::string_view msg) {
  // The stamp and the line are built before taking the lock, which keeps the time under g_mu
  // short.
  std::string line = Stamp();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(g_mu);
  // The file is written before the sink, so it keeps lines that a discarding sink drops.
  if (g_file) g_file->Write(line);
  if (g_sink) {
    // The sink runs while g_mu is held, so a sink must not call Line or SetSink itself.
    g_sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void SetSink(Sink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void Discard() {
  SetSink([](std::string_view) {});
}

Status OpenFile(const std::filesystem::path& dir, std::string_view name, FileOptions opts) {
  // The file is opened outside the lock; if opening fails, the file opened before stays in use.
  auto file = RotatingFile::Open(dir, name, opts);
  if (!file) return Fail(file.error());
  std::lock_guard lock(g_mu);
  g_file = std::move(*file);
  return Ok();
}

void CloseFile() {
  std::lock_guard lock(g_mu);
  g_file.reset();
}

std::filesystem::path FilePath() {
  std::lock_guard lock(g_mu);
  return g_file ? g_file->path() : std::filesystem::path();
}

bool DebugPKCS11() {
  // A function-local static is initialised once, so a later change to the environment variable has
  // no effect.
  static const bool on = [] {
    const char* v = std::getenv("CHIPKEY_DEBUG_PKCS11");
    if (v == nullptr) return false;
    std::string s = ToLowerAscii(TrimSpace(v));
    return s == "1" || s == "true" || s == "yes" || s == "on";
  }();
  return on;
}

struct Capture::State {
  mutable std::mutex mu;
  std::string text;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  // The sink holds its own shared pointer to the state, so the buffer lives as long as either the
  // sink or the Capture.
  auto st = state_;
  SetSink([st](std::string_view line) {
    std::lock_guard lock(st->mu);
    st->text.append(line);
  });
}

// This clears whatever sink is current, so a nested Capture ending restores standard error for the
// outer one too.
Capture::~Capture() { SetSink(nullptr); }

std::string Capture::Text() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

bool Capture::Contains(std::string_view needle) const {
  return Text().find(needle) != std::string::npos;
}

}  // namespace common::log
