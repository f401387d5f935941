// The single-instance lock and the URL opener.
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testpki/testpki.h"

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

TEST(NamedMutexTest, OneHolderAtATimeUntilReleased) {
  testsupport::TempDir run;
  ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());
  EXPECT_EQ(NamedMutexPath("Global\\TindralZarozadTray"), run.path() / "TindralZarozadTray.lock");

  auto first = NamedMutex::Acquire("Global\\TindralZarozadTray");
  ASSERT_EQ(first.state(), NamedMutex::State::kAcquired);
  struct stat st{};
  ASSERT_EQ(::stat((run.path() / "TindralZarozadTray.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without the namespace prefix it is the same lock.
  auto second = NamedMutex::Acquire("TindralZarozadTray");
  EXPECT_EQ(second.state(), NamedMutex::State::kHeldElsewhere);
  EXPECT_FALSE(second.acquired());
  EXPECT_TRUE(NamedMutex::Acquire("OtherName").acquired());

  first.Release();
  auto third = NamedMutex::Acquire("Global\\TindralZarozadTray");
  EXPECT_EQ(third.state(), NamedMutex::State::kAcquired);
}

TEST(NamedMutexTest, WithoutRuntimeDirTheTempFileNamesTheUser) {
  testsupport::TempDir tmp;
  ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  fs::path want = tmp.path() / ("TindralZarozadTray-" + std::to_string(::getuid()) + ".lock");
  EXPECT_EQ(NamedMutexPath("Global\\TindralZarozadTray"), want);
  auto m = NamedMutex::Acquire("Global\\TindralZarozadTray");
  EXPECT_EQ(m.state(), NamedMutex::State::kAcquired);
  EXPECT_TRUE(fs::exists(want));
}

TEST(NamedMutexTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  testsupport::TempDir run;
  ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());
  fs::path target = run.path() / "elsewhere";
  fs::create_symlink(target, run.path() / "TindralZarozadTray.lock");
  auto m = NamedMutex::Acquire("TindralZarozadTray");
  EXPECT_EQ(m.state(), NamedMutex::State::kUnavailable);
  EXPECT_TRUE(m.acquired());  // runs without the guarantee
  EXPECT_FALSE(fs::exists(target));
}

// A program started while the lock is held (the browser, say) must not keep
// it after the holder lets go.
TEST(NamedMutexTest, ChildProcessesDoNotInheritTheLock) {
  testsupport::TempDir run;
  ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());
  auto m = NamedMutex::Acquire("TindralZarozadTray");
  ASSERT_EQ(m.state(), NamedMutex::State::kAcquired);
  char sleep[] = "sleep", secs[] = "30";
  char* argv[] = {sleep, secs, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  m.Release();
  EXPECT_EQ(NamedMutex::Acquire("TindralZarozadTray").state(), NamedMutex::State::kAcquired);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A stand-in xdg-open first on PATH records its arguments, one per line.
class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path script = bin.path() / "xdg-open";
    testsupport::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                       (bin.path() / "args.tmp").string() + "\"\nmv \"" +
                                       (bin.path() / "args.tmp").string() + "\" \"" + Record().string() +
                                       "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    path_.emplace("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  }
  fs::path Record() const { return bin.path() / "args"; }
  // What the stand-in received, or "" when it did not run within the limit.
  std::string WaitForRecord() {
    for (int i = 0; i < 200 && !fs::exists(Record()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return fs::exists(Record()) ? testsupport::ReadFile(Record()) : "";
  }
  testsupport::TempDir bin;
  std::optional<ScopedEnv> path_;
};

TEST_F(OpenURLTest, StartsTheHandlerWithTheURLAsOneArgument) {
  EXPECT_TRUE(OpenURL("https://app.tindral.ro/dashboard/zarozad-documente?a=1 b;$(id)"));
  EXPECT_EQ(WaitForRecord(), "https://app.tindral.ro/dashboard/zarozad-documente?a=1 b;$(id)\n");
}

// The handler must be stoppable even though the caller blocks SIGTERM.
// The stand-in reads its own mask with shell builtins only: while the shell
// forks a command it blocks every signal for a moment, so a command that
// read the shell's mask could see that instead of what it started with.
TEST_F(OpenURLTest, TheHandlerStartsWithNoSignalBlocked) {
  testsupport::WriteFile(bin.path() / "xdg-open",
                         "#!/bin/sh\nwhile IFS= read -r line; do case $line in SigBlk:*) printf '%s\\n' "
                         "\"$line\" > \"" +
                             (bin.path() / "args.tmp").string() + "\";; esac; done < /proc/$$/status\nmv \"" +
                             (bin.path() / "args.tmp").string() + "\" \"" + Record().string() + "\"\n");
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  bool started = OpenURL("https://app.tindral.ro/");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started);
  EXPECT_EQ(WaitForRecord(), "SigBlk:\t0000000000000000\n");
}

TEST_F(OpenURLTest, RefusesAnythingButWebAddresses) {
  for (const char* url : {"", "http://", "file:///etc/passwd", "javascript:alert(1)", "--help",
                          "ftp://example.com/", "https://a\nb", " https://app.tindral.ro"}) {
    EXPECT_FALSE(OpenURL(url)) << url;
  }
  EXPECT_TRUE(OpenURL("HTTP://127.0.0.1:5184/about"));
  EXPECT_EQ(WaitForRecord(), "HTTP://127.0.0.1:5184/about\n");
}

TEST(OpenURLMissingHandlerTest, FailsQuietlyWithoutAHandler) {
  testsupport::TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_FALSE(OpenURL("https://app.tindral.ro/"));
}

}  // namespace
}  // namespace platform
