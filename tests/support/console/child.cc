/*
 * Starts the chipkey program as a child process and collects its standard output and standard
 * error into strings. The constructor builds the environment and argument vectors, sets up
 * standard input from /dev/null, a pipe preloaded with bytes, or a pseudo-terminal, and forks.
 * Pump reads whatever either pipe has ready; WaitForStderr, WaitForStdout and Wait loop over it
 * until their text appears, both pipes close or time runs out. Wait reaps the process and sets
 * reaped_, after which Signal, Terminate and the destructor leave the pid alone. HttpGet, HttpPost
 * and Shell are helpers tests use alongside the child.
 */
#include "console/child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace console::testing {

// CHIPKEY_BINARY_DIR is a compile-time definition; the binary is expected under src/cmd/chipkey
// below it.
std::string ChipkeyPath() { return std::string(CHIPKEY_BINARY_DIR) + "/src/cmd/chipkey/chipkey"; }

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const ChildInput& input) {
  std::map<std::string, std::string> vars;
  // Copies the inherited environment into a sorted map; entries without '=' are skipped.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Cleared before the overrides are applied, so the child sees these only when the test passes
  // them in env.
  vars.erase("CHIPKEY_ADDR");
  vars.erase("CHIPKEY_FORCE_LISTEN");
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv hold pointers into envs and argv_s, which stay alive in the child until execve
  // copies them.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = {ChipkeyPath()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors from leaking into the program; dup2 in the child creates
  // descriptors 0, 1 and 2 without the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int in = -1;
  if (input.kind == ChildInput::kPipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // All input is written before the child starts, so it must fit the pipe buffer in a single
    // write, or the constructor throws.
    if (write(p[1], input.data.data(), input.data.size()) != static_cast<ssize_t>(input.data.size())) {
      throw std::runtime_error("stdin too big for the pipe");
    }
    // Closing the write end lets the child see end of file after the data.
    close(p[1]);
    in = p[0];
  } else if (input.kind == ChildInput::kTerminal) {
    int slave = -1;
    // The parent keeps the master side in pty_fd_ for Type and TerminalOutput; the slave becomes
    // the child's input.
    if (openpty(&pty_fd_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    fcntl(pty_fd_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    in = slave;
  } else {
    in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; exit status 127 is the only sign of that left to the parent.
    _exit(127);
  }
  // The parent closes its copies of the child's ends, so end of file arrives once the child exits.
  close(in);
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  // A child that Wait never reaped is killed and reaped here, so no zombie remains.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  if (pty_fd_ >= 0) close(pty_fd_);
}

void Child::Pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // Zero means timeout and negative means error; either way nothing is read.
  if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    // POLLHUP is included so a hung-up pipe is read once more, gets 0 and is closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    } else {
      // A zero or failed read closes the descriptor and sets it to -1; the wait loops treat both
      // at -1 as the end.
      close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // With both pipes closed the child can write nothing more, so further waiting cannot succeed.
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    Pump(std::chrono::milliseconds(50));
  }
  return true;
}

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Same loop as WaitForStderr, on the collected standard output.
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    Pump(std::chrono::milliseconds(50));
  }
  return true;
}

void Child::Type(const std::string& text) {
  // Writes to the terminal master as if typed; without a terminal pty_fd_ is -1, the write fails
  // and this throws.
  if (write(pty_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot type into the terminal");
  }
}

std::string Child::TerminalOutput() {
  std::string shown;
  for (;;) {
    pollfd p{pty_fd_, POLLIN, 0};
    // Reads until the terminal stays silent for 200 ms or a read ends, so it returns only what was
    // shown by then.
    if (poll(&p, 1, 200) <= 0) break;
    char buf[256];
    ssize_t n = read(pty_fd_, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  return shown;
}

void Child::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Drains both pipes before reaping, so a child blocked writing to a full pipe can still exit.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // After the limit the child is killed and the loop ends; waitpid below then reaps it.
      kill(pid_, SIGKILL);
      break;
    }
    Pump(std::chrono::milliseconds(50));
  }
  int st = 0;
  waitpid(pid_, &st, 0);
  reaped_ = true;
  // status_ stays nullopt when the child died of a signal, including the SIGKILL above.
  if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
  return status_;
}

void Child::Terminate() {
  if (!reaped_) kill(pid_, SIGTERM);
}

namespace {
// libcurl write callback: appends the chunk to the string given as WRITEDATA and returns its full
// size so the transfer continues.
size_t Append(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}
}  // namespace

std::pair<long, std::string> HttpGet(int port, const std::string& path) {
  CURL* c = curl_easy_init();
  std::string body;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string keeps proxy environment variables from routing these loopback requests
  // elsewhere.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long status = 0;
  // Status stays 0 when the transfer fails, which tells failure apart from an HTTP error status.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {status, body};
}

std::pair<long, std::string> HttpPost(int port, const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      const std::string& bearer) {
  CURL* c = curl_easy_init();
  std::string form;
  for (const auto& [k, v] : fields) {
    // Keys and values are percent-encoded separately and joined as key=value pairs separated by
    // '&'.
    char* ek = curl_easy_escape(c, k.c_str(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(c, v.c_str(), static_cast<int>(v.size()));
    if (!form.empty()) form += '&';
    form += std::string(ek) + "=" + ev;
    curl_free(ek);
    curl_free(ev);
  }
  std::string body;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = nullptr;
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // libcurl does not copy POSTFIELDS, so form must stay alive until curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return {status, body};
}

// popen runs the command through the shell; output is read to end of file, and an empty string
// comes back when popen fails.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace console::testing
