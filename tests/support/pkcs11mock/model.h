// The in-memory picture of the simulated tokens, built from the JSON
// configuration, and the small state that must outlive one loaded copy of the
// module (PIN tries, which serial number is in the slot, session epochs).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

namespace pkcs11mock {

using Bytes = std::string;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Thrown while reading the configuration; the message names what is wrong.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ObjectDef {
  CK_OBJECT_CLASS cls = 0;
  // Every attribute the object answers, as raw value bytes.
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
  KeyPtr key;  // private keys only
  // Generated keys are made once and kept in the shared state, so every copy
  // of the module holds the same key.
  int generate_bits = 0;
  // Values from the configuration that replace (or, when empty, remove) the
  // attributes the object would otherwise derive.
  std::map<CK_ATTRIBUTE_TYPE, std::optional<Bytes>> overrides;

  bool Flag(CK_ATTRIBUTE_TYPE type, bool absent) const;
  bool IsPrivate() const { return Flag(CKA_PRIVATE, false); }
  bool CanSign() const { return Flag(CKA_SIGN, true); }
  bool AlwaysAuthenticate() const { return Flag(CKA_ALWAYS_AUTHENTICATE, false); }
};

struct TokenDef {
  std::string name;
  CK_SLOT_ID slot_id = 0;
  std::string slot_description;
  std::string slot_manufacturer;
  bool present = true;

  std::vector<std::string> labels;  // indexed like serials; last one repeats
  std::vector<std::string> serials;
  std::string manufacturer;
  std::string model;
  char padding = ' ';

  std::string pin;
  unsigned long min_pin_len = 4;
  unsigned long max_pin_len = 8;
  int pin_tries = 3;       // 0: no counter, the PIN never locks
  int pin_tries_left = 3;  // starting value
  CK_FLAGS extra_flags = 0;
  unsigned long max_sessions = 0;  // 0: unlimited

  std::vector<CK_MECHANISM_TYPE> mechanisms;
  std::vector<ObjectDef> objects;

  const std::string& Label(int serial_index) const;
  const std::string& Serial(int serial_index) const;
};

// A scripted answer. A rule matches a call by function name and, when given,
// by call number, slot, mechanism and user type.
struct Rule {
  std::string function;
  std::vector<unsigned long> calls;  // empty: every call
  unsigned long from_call = 0;       // 0: no lower bound
  long times = -1;                   // how often it may fire; -1: always
  std::optional<CK_SLOT_ID> slot;
  std::optional<CK_MECHANISM_TYPE> mechanism;
  std::optional<CK_USER_TYPE> user_type;
  // File name of the one copy of the module the rule is for; empty: all.
  std::string module;

  std::optional<CK_RV> rv;
  bool perform = false;  // run the real call first, then answer rv
  std::optional<int> serial_index;
  std::optional<bool> present;
  bool invalidate_sessions = false;
  // A gate file: the call waits, without holding the module, until the file
  // exists, and announces that it waits by creating the file + ".held".
  std::string hold;

  long fired = 0;
};

struct Model {
  std::string library_description = "chipkey mock PKCS#11 module";
  std::string library_manufacturer = "chipkey tests";
  std::string pin_log;
  std::string call_log;
  std::string state_file;
  std::string control_file;
  std::vector<TokenDef> tokens;
  std::vector<Rule> rules;
  // Digest of the token definitions: the shared state starts afresh when the
  // tokens described by the configuration change.
  std::string tokens_digest;
};

// Reads the configuration file. Throws ConfigError.
Model LoadModel(const std::string& path);
std::vector<Rule> ParseRules(const nlohmann::json& rules);

// Number parsing shared with the control file: integers, "0x.." strings and
// the CK* names the module knows.
unsigned long ParseNumber(const nlohmann::json& v, const char* what);

std::string HexDecode(const std::string& hex);
Bytes UlongBytes(unsigned long v);

// The state shared by every copy of the module that reads the same
// configuration: a JSON document in a file, read and written under flock.
class SharedState {
 public:
  explicit SharedState(const Model* model) : model_(model) {}
  // Runs fn on the current state; writes it back when fn returns true.
  void Update(const std::function<bool(nlohmann::json&)>& fn) const;
  nlohmann::json Read() const;

 private:
  bool EnsureFresh(nlohmann::json& state) const;
  const Model* model_;
};

// Private keys: PEM in, generated on demand, PEM out for the shared state.
KeyPtr KeyFromPEM(const std::string& pem);
KeyPtr GenerateRSA(int bits);
std::string KeyToPEM(EVP_PKEY* key);
// Sets the attributes a private key object derives from its key (modulus,
// public exponent), then the configured overrides again.
void FillKeyAttributes(ObjectDef& obj);
void ApplyOverrides(ObjectDef& obj);

// Signs input with key under mechanism, as a token would. CKR_OK or the
// code a token gives for bad input.
CK_RV SignWithKey(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const Bytes& input, Bytes* signature);
bool IsSupportedSignMechanism(CK_MECHANISM_TYPE mech);

}  // namespace pkcs11mock
