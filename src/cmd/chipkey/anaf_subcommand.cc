#include "cmd/chipkey/anaf_subcommand.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "agent/dirs.h"
#include "agent/errors.h"
#include "agent/session.h"
#include "anaf/client.h"
#include "common/files.h"
#include "common/text.h"
#include "relay/stores.h"

namespace console {
namespace {

constexpr const char* kUsage =
    "folosire:\n  chipkey anaf lista [-zile N] [-pin-stdin]\n"
    "  chipkey anaf descarca -id <id> -out <fișier> [-pin-stdin]\n";
constexpr const char* kNoStoredPIN =
    "PIN indisponibil în store: deblochează tokenul din tray (sau folosește -pin-stdin)";

enum ExitStatus { kOK = 0, kUsageStatus = 2, kNoPIN = 3, kToken = 4, kService = 5 };

struct Flags {
  long long zile = 60;
  std::string id;
  std::string out;
  bool pinStdin = false;
};

// The flags in the single-dash syntax of the command line's flag parser
// ("-zile 7", "-zile=7", "--id x", "-pin-stdin", "-pin-stdin=false"),
// stopping at the first argument that is not a flag or after "--".
class FlagParser {
 public:
  explicit FlagParser(std::string name) : name_(std::move(name)) {}

  // The flag list, in name order.
  std::string Defaults() const {
    return fmt::format("Usage of {}:\n"
                       "  -id string\n    \tid-ul mesajului de descărcat\n"
                       "  -out string\n    \tfișierul de ieșire pentru descărcare\n"
                       "  -pin-stdin\n    \tcitește PIN-ul de pe stdin în loc de DPAPI store\n"
                       "  -zile int\n    \tcâte zile în urmă pentru listaMesaje (default 60)\n",
                       name_);
  }

  // nullopt when parsed; otherwise the exit status after the parser's own
  // output (help: 0, an error: 2).
  std::optional<int> Parse(const std::vector<std::string>& args, size_t from, Flags& f) {
    for (size_t i = from; i < args.size(); i++) {
      std::string_view a = args[i];
      if (a.size() < 2 || a[0] != '-') return std::nullopt;
      std::string_view name = a.substr(1);
      if (name[0] == '-') {
        name.remove_prefix(1);
        if (name.empty()) return std::nullopt;  // "--" ends the flags
      }
      if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(fmt::format("bad flag syntax: {}", a));
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      if (name == "help" || name == "h") {
        std::fputs(Defaults().c_str(), stderr);
        return 0;
      }
      if (name == "pin-stdin") {
        if (!value) {
          f.pinStdin = true;
        } else if (auto b = ParseBool(*value)) {
          f.pinStdin = *b;
        } else {
          return Fail(fmt::format("invalid boolean value {} for -{}: parse error", common::Quote(*value), name));
        }
        continue;
      }
      if (name != "zile" && name != "id" && name != "out") {
        return Fail(fmt::format("flag provided but not defined: -{}", name));
      }
      if (!value) {
        if (i + 1 >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
        value = args[++i];
      }
      if (name == "zile") {
        auto n = ParseInt(*value);
        if (!n) return Fail(fmt::format("invalid value {} for flag -{}: {}", common::Quote(*value), name, n.error()));
        f.zile = *n;
      } else if (name == "id") {
        f.id = *value;
      } else {
        f.out = *value;
      }
    }
    return std::nullopt;
  }

 private:
  int Fail(const std::string& message) {
    fmt::print(stderr, "{}\n{}", message, Defaults());
    return kUsageStatus;
  }

  static std::optional<bool> ParseBool(std::string_view v) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (v == t) return true;
    }
    for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (v == t) return false;
    }
    return std::nullopt;
  }

  static std::expected<long long, std::string> ParseInt(std::string_view v) {
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected("parse error");
    }
    if (v[0] == '+') v.remove_prefix(1);
    long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range) return std::unexpected("value out of range");
    if (ec != std::errc() || end != v.data() + v.size()) return std::unexpected("parse error");
    return n;
  }

  std::string name_;
};

// One line of standard input up to its line feed (or the end of the
// input); an error only when the read fails before anything was read.
common::Result<std::string> ReadLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!line.empty()) return line;
      return common::Fail(fmt::format("read /dev/stdin: {}", std::strerror(errno)));
    }
    if (n == 0) {
      if (line.empty()) return common::Fail("EOF");
      return line;
    }
    line.push_back(c);
    if (c == '\n') return line;
  }
}

// The PIN from standard input or from the store, or the exit status after
// the message that says why there is none. An empty PIN is never sent to
// the token.
std::expected<std::string, int> ObtainPIN(bool fromStdin) {
  if (fromStdin) {
    auto line = ReadLine();
    if (!line) {
      fmt::print(stderr, "nu am putut citi PIN-ul de pe stdin: {}\n", line.error());
      return std::unexpected(kNoPIN);
    }
    std::string pin(common::TrimSpace(*line));
    OPENSSL_cleanse(line->data(), line->size());
    if (pin.empty()) {
      fmt::print(stderr, "nu am putut citi PIN-ul de pe stdin: PIN gol\n");
      return std::unexpected(kNoPIN);
    }
    return pin;
  }
  auto stored = relay::LoadPIN();
  if (!stored || !stored->has_value() || (*stored)->empty()) {
    fmt::print(stderr, "{}\n", kNoStoredPIN);
    return std::unexpected(kNoPIN);
  }
  return std::string((*stored)->view());
}

// A missing or unparsable index means the automatic choice.
int IndexFromEnv(const char* name) {
  auto v = agent::EnvIndex(name);
  return v ? *v : -1;
}

int Lista(anaf::Client& client, const Flags& f) {
  auto body = client.ListaMesaje(f.zile, common::OneShot{});
  if (!body) {
    fmt::print(stderr, "listaMesaje: {}\n", body.error());
    return kService;
  }
  std::fwrite(body->data(), 1, body->size(), stdout);
  std::fputs("\n", stdout);
  return kOK;
}

int Descarca(anaf::Client& client, const Flags& f) {
  auto doc = client.Descarcare(f.id, common::OneShot{});
  if (!doc) {
    fmt::print(stderr, "descarcare: {}\n", doc.error());
    return kService;
  }
  // Never seen half-written: a temporary file beside it, renamed into place,
  // readable by the user alone.
  if (auto st = common::WriteFileAtomic(f.out, doc->Body, 0600); !st) {
    fmt::print(stderr, "scrierea fișierului a eșuat: {}\n", st.error());
    return kService;
  }
  fmt::print("scris {} ({} bytes, {})\n", f.out, doc->Body.size(), doc->ContentType);
  return kOK;
}

}  // namespace

std::optional<int> runAnafSubcommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "anaf") return std::nullopt;
  if (args.size() < 2) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  const std::string& sub = args[1];
  Flags f;
  FlagParser parser("anaf " + sub);
  if (auto status = parser.Parse(args, 2, f)) return *status;
  if (sub != "lista" && sub != "descarca") {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  // Checked before the PIN is asked for: a command that cannot run reads
  // nothing and opens nothing.
  if (sub == "descarca" && (f.id.empty() || f.out.empty())) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }

  auto pin = ObtainPIN(f.pinStdin);
  if (!pin) return pin.error();
  auto session = agent::OpenTokenSession(*pin, IndexFromEnv("CHIPKEY_RELAY_SLOT_INDEX"),
                                         IndexFromEnv("CHIPKEY_RELAY_CERT_INDEX"));
  OPENSSL_cleanse(pin->data(), pin->size());
  if (!session) {
    fmt::print(stderr, "token: {}\n", session.error());
    // A stored PIN the token refused is not sent again by the next run (a
    // scheduled job would spend one of the token's few tries each time).
    if (!f.pinStdin && common::Is(session.error(), agent::ErrBadPIN)) {
      if (auto st = relay::ForgetPIN(); !st) fmt::print(stderr, "Nu s-a putut șterge PIN-ul: {}\n", st.error());
    }
    return kToken;
  }
  auto& s = **session;
  fmt::print(stderr, "token: {} | cert: {}\n", s.Info.Label, s.Info.CertCN);

  auto client = anaf::Client::NewClient(s.Signer(), s.Certificate(), s.Chain());
  int status = sub == "lista" ? Lista(*client, f) : Descarca(*client, f);
  std::fflush(stdout);
  (void)s.Close();
  return status;
}

}  // namespace console
