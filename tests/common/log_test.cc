/*
 * Tests the log file sink. OpenFile creates a private directory and file that keep stamped lines
 * even when terminal output is discarded, and CloseFile detaches them. RotatingFile appends to an
 * existing file, rotates by size into a fixed number of older files, and lets two writers on one
 * name follow each other's rotation so the kept lines stay an unbroken tail. LogDir resolves the
 * state directory from XDG_STATE_HOME or HOME.
 */
#include "common/log.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/platform.h"

namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/chipkey-log-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

unsigned Mode(const fs::path& p) {
  struct stat st {};
  // A missing path gives 0, so mode checks fail instead of reading an unset struct.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string Read(const fs::path& p) {
  auto r = common::ReadFile(p);
  // An unreadable file counts as empty, which makes line checks fail rather than throw.
  return r ? *r : "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each newline, and a trailing newline adds no empty element.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Everything the rotated files still hold, oldest first.
std::vector<std::string> KeptLines(const fs::path& path, int keep) {
  std::vector<std::string> out;
  // The names are walked in reverse so the oldest file comes first; the lines come out in the
  // order they were written.
  auto names = common::log::RotatedNames(path, keep);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    for (auto& l : Lines(Read(*it))) out.push_back(l);
  }
  return out;
}

class LogFileTest : public ::testing::Test {
 protected:
  // The file sink and the terminal sink are process-wide, so each test resets both to keep later
  // tests unaffected.
  void TearDown() override {
    common::log::CloseFile();
    common::log::SetSink(nullptr);
  }
  TempDir tmp;
};

TEST_F(LogFileTest, LinesReachTheFileWithTheirStampAndPrivateModes) {
  const fs::path dir = tmp.path() / "state" / "chipkey";
  // Both missing directory levels are created.
  ASSERT_TRUE(common::log::OpenFile(dir, "chipkey.log"));
  EXPECT_EQ(common::log::FilePath(), dir / "chipkey.log");
  // The dashboard silences the terminal; the file keeps the line.
  common::log::Discard();
  common::log::Line("[pkcs11] first");
  common::log::Printf("[relay] second {}", 2);

  auto lines = Lines(Read(dir / "chipkey.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[pkcs11\] first)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[relay] second 2"));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "chipkey.log"), 0600u);

  // Once closed, lines no longer reach the file and FilePath is empty.
  common::log::CloseFile();
  common::log::Line("after close");
  EXPECT_EQ(Lines(Read(dir / "chipkey.log")).size(), 2u);
  EXPECT_EQ(common::log::FilePath(), fs::path());
}

TEST_F(LogFileTest, AnExistingFileIsAppendedToAndMadePrivate) {
  const fs::path file = tmp.path() / "chipkey-tray.log";
  {
    // A pre-existing world-readable file: Open must keep its content, append after it, and tighten
    // it to 0600.
    std::ofstream(file) << "older line\n";
  }
  ::chmod(file.c_str(), 0644);
  auto f = common::log::RotatingFile::Open(tmp.path(), "chipkey-tray.log");
  ASSERT_TRUE(f);
  (*f)->Write("newer line\n");
  EXPECT_EQ(Read(file), "older line\nnewer line\n");
  EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(LogFileTest, RotationKeepsTheNewestLinesWithinTheBudget) {
  const common::log::FileOptions opts{.maxBytes = 1000, .keep = 2};
  auto f = common::log::RotatingFile::Open(tmp.path(), "chipkey.log", opts);
  ASSERT_TRUE(f);
  std::vector<std::string> written;
  for (int i = 0; i < 200; ++i) {
    written.push_back(fmt::format("line {:04} {}", i, std::string(40, 'x')));
    (*f)->Write(written.back() + "\n");
  }
  const fs::path path = tmp.path() / "chipkey.log";
  // Every kept file must lie between half the budget and the full budget and be owner-only, and no
  // file beyond the kept ones (".3") may exist.
  for (const auto& name : common::log::RotatedNames(path, opts.keep)) {
    SCOPED_TRACE(name.string());
    ASSERT_TRUE(fs::exists(name));
    EXPECT_LE(fs::file_size(name), opts.maxBytes);
    EXPECT_GT(fs::file_size(name), opts.maxBytes / 2);
    EXPECT_EQ(Mode(name), 0600u);
  }
  EXPECT_FALSE(fs::exists(path.string() + ".3"));
  // What is kept is the end of what was written, in order, without gaps.
  auto kept = KeptLines(path, opts.keep);
  ASSERT_FALSE(kept.empty());
  ASSERT_LE(kept.size(), written.size());
  // The kept lines must equal the last kept.size() lines written.
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - static_cast<long>(kept.size())));
}

// Two writers on one file (the console agent and a subcommand beside it):
// one rotates, the other follows the name instead of writing into the
// rotated file, so the kept lines stay whole and in order.
TEST_F(LogFileTest, TwoWritersFollowEachOthersRotation) {
  // Lines are 38 bytes ("a 0000 " plus 30 dots plus a newline). The lower bound below is
  // 3*600/2/40 = 22 lines, using 40 as a rounded-up line length.
  const common::log::FileOptions opts{.maxBytes = 600, .keep = 3};
  auto a = common::log::RotatingFile::Open(tmp.path(), "chipkey.log", opts);
  auto b = common::log::RotatingFile::Open(tmp.path(), "chipkey.log", opts);
  ASSERT_TRUE(a && b);
  std::vector<std::string> written;
  for (int i = 0; i < 120; ++i) {
    // Even lines go through a and odd lines through b, so the writers interleave line by line.
    written.push_back(fmt::format("{} {:04} {}", i % 2 ? "b" : "a", i, std::string(30, '.')));
    (i % 2 ? *b : *a)->Write(written.back() + "\n");
  }
  const fs::path path = tmp.path() / "chipkey.log";
  auto kept = KeptLines(path, opts.keep);
  ASSERT_GE(kept.size(), 3u * opts.maxBytes / 2 / 40);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - static_cast<long>(kept.size())));
  // With keep 3, no ".4" may appear even though two writers rotate.
  EXPECT_FALSE(fs::exists(path.string() + ".4"));
}

// An absolute XDG_STATE_HOME gets "chipkey" appended. An unset, relative or empty value falls back
// to HOME/.local/state/chipkey.
TEST(LogDirTest, StateDirectoryFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/srv/state", "/home/ana", "/srv/state/chipkey"},
      {nullptr, "/home/ana", "/home/ana/.local/state/chipkey"},
      {"relative/state", "/home/ana", "/home/ana/.local/state/chipkey"},  // not absolute: ignored
      {"", "/home/ana", "/home/ana/.local/state/chipkey"},
  };
  // Both variables are saved first and put back after the loop, so later tests see the original
  // environment.
  const char* oldXdg = std::getenv("XDG_STATE_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.xdg) ::setenv("XDG_STATE_HOME", c.xdg, 1);
    else ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", c.home, 1);
    auto dir = platform::LogDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.want);
  }
  ::setenv("HOME", savedHome.c_str(), 1);
  if (oldXdg) ::setenv("XDG_STATE_HOME", savedXdg.c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
