#include "cmd/chipkey/relay_subcommands.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "agent/anaf_tunnel.h"
#include "agent/dirs.h"
#include "agent/errors.h"
#include "anaf/client.h"
#include "common/sync.h"
#include "common/text.h"
#include "platform/platform.h"
#include "relay/approval.h"
#include "relay/enroll.h"
#include "relay/identity.h"
#include "relay/stores.h"
#include "relay/test_signer.h"
#include "relay/tunnel.h"

namespace console {
namespace {

constexpr const char* kPINPrompt = "PIN token (nu se afișează): ";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Interrupt and termination are taken by one thread with sigwait. They must
// be blocked before any other thread exists, the threads a token module
// starts when it loads included: a thread inherits the mask of its creator,
// and one that has them unblocked could take the signal itself.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}
void BlockStopSignals() {
  sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int Run(const relay::Config& base) {
  auto id = relay::LoadIdentity();
  if (!id) {
    fmt::print(stderr, "Eroare la citirea identității: {}\n", id.error());
    return 1;
  }
  if (!id->has_value()) {
    fmt::print(stderr, "Neîmperecheat. Rulează întâi: chipkey relay enroll <COD>\n");
    return 1;
  }
  relay::Config cfg = base;
  if (Env("CHIPKEY_RELAY_TEST_SIGNER") == "1") {
    cfg.Signer = std::make_shared<relay::SoftwareTestSigner>();
    cfg.Gate = relay::NewApprovalGate();
    fmt::print("ATENȚIE: semnatar SOFTWARE DE TEST activ (nu QES) — doar pentru laborator.\n");
  }

  // The token session lives as long as the tunnel signs over it.
  std::optional<agent::RealSignerSession> real;
  if (Env("CHIPKEY_RELAY_REAL_SIGNER") == "1") {
    if (cfg.Signer) {
      fmt::print(stderr, "Nu activa CHIPKEY_RELAY_TEST_SIGNER și CHIPKEY_RELAY_REAL_SIGNER împreună.\n");
      return 1;
    }
    auto built = buildRealSigner();
    if (!built) {
      fmt::print(stderr, "Semnatarul cu token nu a pornit: {}\n", built.error());
      return 1;
    }
    real = std::move(*built);
    cfg.Signer = real->Signer;
    cfg.CertSHA256 = real->Signer->CertFingerprint();
    cfg.Gate = relay::NewApprovalGate();
    cfg.Anaf = agent::TunnelAnaf(
        anaf::Client::NewClient(real->Session->Signer(), real->Session->Certificate(), real->Session->Chain()));
    // Without the store the portal sends every document with each request
    // and a repeated request is not answered from a stored result.
    auto store = agent::NewContentStore();
    if (store) {
      cfg.Content = *store;
    } else {
      fmt::print(stderr, "magazia de documente nu s-a putut deschide: {}\n", store.error());
    }
    fmt::print("Semnatar REAL activ: {}\n", real->Info.CertCN);
  }

  BlockStopSignals();
  sigset_t signals = StopSignals();
  common::OneShot stop;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop.Close();
  });

  fmt::print("Tunel de semnare pornit (agent={}). Ctrl+C pentru oprire.\n", (*id)->AgentID());
  std::fflush(stdout);
  (void)relay::Run(**id, stop, cfg);

  // A restart ends the tunnel without a signal: wake the waiter ourselves.
  if (!stop.IsClosed()) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}

int Enroll(const std::vector<std::string>& args, const relay::Config& cfg) {
  if (args.size() < 3) {
    fmt::print(stderr, "utilizare: chipkey relay enroll <COD>\n");
    return 2;
  }
  std::string code(common::TrimSpace(args[2]));
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto id = relay::Enroll(code, cfg);
  if (!id) {
    fmt::print(stderr, "Împerechere eșuată: {}\n", id.error());
    return 1;
  }
  fmt::print("Împerecheat. Acest dispozitiv de semnare este acum legat de contul tău.\n");
  fmt::print("ID agent: {}\n", id->AgentID());
  fmt::print("Pornește tunelul cu: chipkey relay run\n");
  return 0;
}

int Status(const relay::Config& cfg) {
  auto id = relay::LoadIdentity();
  if (!id) {
    fmt::print(stderr, "Eroare la citirea identității: {}\n", id.error());
    return 1;
  }
  if (!id->has_value()) {
    fmt::print("Neîmperecheat. Rulează: chipkey relay enroll <COD>\n");
    return 0;
  }
  fmt::print("Împerecheat. ID agent: {}\nReleu: {}\n{}\n", (*id)->AgentID(), cfg.BrokerURL,
             relay::HasStoredPIN() ? "PIN stocat (deblocare automată)" : "PIN nestocat (deblocare manuală)");
  return 0;
}

int SetPIN() {
  common::Result<std::string> pin = common::Fail("stdin is not a terminal");
  if (platform::StdinIsTerminal()) {
    pin = platform::ReadPasswordNoEcho(kPINPrompt, stdout);
  } else {
    fmt::print("{}", kPINPrompt);
    pin = platform::ReadPasswordNoEcho("", stdout);
  }
  fmt::print("\n");
  std::fflush(stdout);
  if (!pin) {
    fmt::print(stderr, "Citirea PIN-ului a eșuat (rulează într-un terminal): {}\n", pin.error());
    return 1;
  }
  if (pin->empty()) {
    fmt::print(stderr, "PIN gol — anulat.\n");
    return 1;
  }
  if (auto st = relay::SavePIN(*pin); !st) {
    fmt::print(stderr, "Nu s-a putut stoca PIN-ul: {}\n", st.error());
    return 1;
  }
  fmt::print("PIN stocat (criptat). Agentul se va debloca automat la pornire.\n");
  return 0;
}

int ForgetPIN() {
  if (auto st = relay::ForgetPIN(); !st) {
    fmt::print(stderr, "Nu s-a putut șterge PIN-ul: {}\n", st.error());
    return 1;
  }
  fmt::print("PIN șters. Agentul va cere deblocare manuală.\n");
  return 0;
}

}  // namespace

std::optional<int> runRelaySubcommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "relay") return std::nullopt;
  relay::Config cfg = relay::DefaultConfig();
  const std::string sub = args.size() > 1 ? args[1] : "run";
  if (sub == "run") return Run(cfg);
  if (sub == "enroll") return Enroll(args, cfg);
  if (sub == "status") return Status(cfg);
  if (sub == "set-pin") return SetPIN();
  if (sub == "forget-pin") return ForgetPIN();
  fmt::print(stderr, "subcomandă relay necunoscută: {}\n", sub);
  return 2;
}

common::Result<agent::RealSignerSession> buildRealSigner() {
  auto slotIndex = agent::EnvIndex("CHIPKEY_RELAY_SLOT_INDEX");
  if (!slotIndex) return common::Fail(slotIndex.error());
  auto certIndex = agent::EnvIndex("CHIPKEY_RELAY_CERT_INDEX");
  if (!certIndex) return common::Fail(certIndex.error());

  // An empty stored PIN is no PIN: the token would count it as a wrong one.
  std::string pin;
  bool fromStore = false;
  auto stored = relay::LoadPIN();
  if (stored && stored->has_value() && !(*stored)->empty()) {
    pin = std::string((*stored)->view());
    fromStore = true;
  } else {
    auto typed = readPIN(kPINPrompt);
    if (!typed) return common::Fail(common::Errorf("citirea PIN-ului a eșuat: {}", common::W(typed.error())));
    pin = std::move(*typed);
  }
  // The PIN has been read (Ctrl+C at its prompt still ends the program);
  // the token module loads next.
  BlockStopSignals();
  auto built = agent::BuildRealSignerSession(pin, *slotIndex, *certIndex);
  OPENSSL_cleanse(pin.data(), pin.size());
  // A stored PIN the token refused is not sent again by the next run: each
  // try would cost one of the token's few.
  if (!built && fromStore && common::Is(built.error(), agent::ErrBadPIN)) {
    if (auto st = relay::ForgetPIN(); !st) {
      fmt::print(stderr, "Nu s-a putut șterge PIN-ul: {}\n", st.error());
    }
  }
  return built;
}

common::Result<std::string> readPIN(const std::string& prompt) {
  common::Result<std::string> pin = common::Fail("no PIN");
  if (platform::StdinIsTerminal()) {
    pin = platform::ReadPasswordNoEcho(prompt, stdout);
    fmt::print("\n");
    std::fflush(stdout);
  } else {
    std::string line;
    for (;;) {
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::Fail(common::Errorf("read: {}", std::strerror(errno)));
      // Input that ends before its line feed is not a PIN.
      if (n == 0) return common::Fail("unexpected EOF");
      if (c == '\n') break;
      line.push_back(c);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    pin = std::move(line);
  }
  if (!pin) return pin;
  if (pin->empty()) return common::Fail("PIN gol");
  return pin;
}

}  // namespace console
