// Test-side helpers for the scriptable PKCS#11 module: a builder for its JSON
// configuration, live changes through its control file, readers for its PIN
// and call logs, and throwaway RSA keys and certificates to put on tokens.
//
//   pkcs11mock::MockConfig cfg(dir);
//   auto& tok = cfg.AddToken("card").Label("Semnatura").Serial("1001").Pin("1234");
//   tok.AddCertificate(cert_der, "\x01", "Semnatura");
//   tok.AddKey(key_pem, "\x01", "Semnatura");
//   cfg.AddRule(pkcs11mock::MockRule("C_Sign").Call(2).Rv(0xB3));
//   ASSERT_TRUE(cfg.Install());   // writes dir/mock.json, sets CHIPKEY_MOCK_CONFIG
//   ... load pkcs11mock::kModulePath like any vendor module ...
//   auto pins = pkcs11mock::ReadPinLog(cfg.pin_log());
#pragma once

#include <filesystem>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "pkcs11mock_paths.h"

namespace pkcs11mock {

inline constexpr const char kConfigEnv[] = "CHIPKEY_MOCK_CONFIG";

// The variable that gives a module loaded under this file name a
// configuration of its own (it wins over CHIPKEY_MOCK_CONFIG), e.g.
// "CHIPKEY_MOCK_CONFIG_LIBCHIPKEY_PKCS11MOCK_B" for the second copy.
std::string ConfigEnvFor(const std::string& module_path);

// One object on a token. Byte values (IDs, attribute values) are raw bytes.
class MockObject {
 public:
  explicit MockObject(nlohmann::json j) : j_(std::move(j)) {}
  MockObject& Label(const std::string& label);
  MockObject& Id(const std::string& id);
  MockObject& Private(bool on);
  // Private keys only.
  MockObject& CanSign(bool on);
  MockObject& CanDecrypt(bool on);
  MockObject& AlwaysAuthenticate(bool on);
  // Replaces an attribute's value ("CKA_MODULUS" or a number such as
  // "0x120"), or makes it unreadable.
  MockObject& Attribute(const std::string& type, const std::string& value);
  MockObject& RemoveAttribute(const std::string& type);
  const nlohmann::json& ToJSON() const { return j_; }

 private:
  nlohmann::json j_;
};

// One slot with its token.
class MockToken {
 public:
  explicit MockToken(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  MockToken& SlotID(unsigned long id);
  MockToken& SlotDescription(const std::string& text);
  MockToken& SlotManufacturer(const std::string& text);
  // A slot whose token is absent (CKF_TOKEN_PRESENT clear).
  MockToken& Present(bool on);

  // Texts are copied into the fixed-size fields as given (embedded NUL bytes
  // included) and padded with blanks, or with NUL bytes after PadWithNul.
  MockToken& Label(const std::string& label);
  MockToken& Serial(const std::string& serial);
  // A token that can be swapped: the serial index (0 first) picks the serial
  // and label in the slot; rules and the control file move it.
  MockToken& Serials(const std::vector<std::string>& serials);
  MockToken& Labels(const std::vector<std::string>& labels);
  MockToken& Manufacturer(const std::string& text);
  MockToken& Model(const std::string& text);
  MockToken& PadWithNul(bool on = true);

  MockToken& Pin(const std::string& pin);
  MockToken& PinLength(unsigned long min, unsigned long max);
  // Wrong PINs before the PIN locks (0: never locks), and how many are left
  // at the start: 1 shows the final-try flag, 0 a locked PIN.
  MockToken& PinTries(int total);
  MockToken& PinTriesLeft(int left);
  MockToken& ExtraFlags(unsigned long flags);
  MockToken& MaxSessions(unsigned long n);
  // Mechanism names ("CKM_RSA_PKCS") or numbers ("0x40").
  MockToken& Mechanisms(const std::vector<std::string>& mechanisms);

  MockObject& AddCertificate(const std::string& der, const std::string& id, const std::string& label);
  MockObject& AddKey(const std::string& pem, const std::string& id, const std::string& label);
  // A certificate and its private key under one ID, as a signing card holds
  // them.
  MockToken& AddKeyPair(const std::string& certDER, const std::string& keyPEM, const std::string& id,
                        const std::string& label);
  // A key made by the module on first use and kept in its state file.
  MockObject& AddGeneratedKey(int bits, const std::string& id, const std::string& label);

  nlohmann::json ToJSON() const;

 private:
  std::string name_;
  nlohmann::json j_ = nlohmann::json::object();
  std::deque<MockObject> objects_;
};

// A scripted answer: which call (function, call number, slot, mechanism,
// user type) and what happens (a return code, a token swap, a removal,
// sessions going stale).
class MockRule {
 public:
  explicit MockRule(const std::string& function);
  MockRule& Call(unsigned long n);  // the n-th call since C_Initialize (1 = first); repeatable
  MockRule& FromCall(unsigned long n);
  MockRule& Times(unsigned long n);
  MockRule& Slot(unsigned long slot);
  MockRule& Mechanism(const std::string& mechanism);
  MockRule& UserType(unsigned long user_type);
  // Only for the copy of the module loaded under this file name
  // ("libchipkey_pkcs11mock_b.so"), e.g. two modules that see one token but
  // answer differently.
  MockRule& Module(const std::string& file_name);
  MockRule& Rv(unsigned long rv);
  // Run the real call, then answer Rv anyway (e.g. a login that succeeds but
  // reports 0x100).
  MockRule& Perform();
  MockRule& SerialIndex(int index);
  MockRule& Present(bool on);
  MockRule& InvalidateSessions();
  // A slow call: it creates gate + ".held", then waits (at most 30 s)
  // until gate exists, letting other threads' calls through meanwhile; then
  // it is answered as usual (Rv still applies).
  MockRule& Hold(const std::string& gate);
  const nlohmann::json& ToJSON() const { return j_; }

 private:
  nlohmann::json j_;
};

class MockConfig {
 public:
  // Logs, the state file and the control file are placed in dir.
  explicit MockConfig(std::filesystem::path dir);

  MockToken& AddToken(const std::string& name);
  MockConfig& AddRule(const MockRule& rule);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_path() const { return dir_ / "mock.json"; }
  std::filesystem::path pin_log() const { return dir_ / "pins.log"; }
  std::filesystem::path call_log() const { return dir_ / "calls.log"; }
  std::filesystem::path state_file() const { return dir_ / "mock.state"; }
  std::filesystem::path control_file() const { return dir_ / "mock.control"; }

  nlohmann::json ToJSON() const;
  common::Status WriteTo(const std::filesystem::path& path) const;
  // Writes config_path() and points CHIPKEY_MOCK_CONFIG at it.
  common::Status Install() const;

 private:
  std::filesystem::path dir_;
  std::deque<MockToken> tokens_;
  std::vector<MockRule> rules_;
};

// Changes seen by loaded modules at their next call: which serial is in a
// slot, a pulled token, sessions that went stale, extra rules. Each change
// rewrites the control file atomically.
class MockControl {
 public:
  explicit MockControl(std::filesystem::path control_file) : path_(std::move(control_file)) {}
  // Swaps the token in the slot: the card was pulled, so its sessions die.
  common::Status SetSerialIndex(const std::string& token, int index);
  common::Status SetPresent(const std::string& token, bool present);
  // Every session open on the token now answers rv (0xB3 by default, or
  // 0xB0) and its login is gone.
  common::Status InvalidateSessions(const std::string& token, unsigned long rv = 0xB3);
  common::Status AddRule(const MockRule& rule);
  common::Status Clear();

 private:
  common::Status Save() const;
  std::filesystem::path path_;
  nlohmann::json j_ = nlohmann::json::object();
};

struct PinRecord {
  std::string function;
  unsigned long call = 0;
  std::optional<unsigned long> user_type;
  std::optional<unsigned long> slot;
  std::optional<std::string> pin;  // nullopt: a null PIN pointer
  std::string module;              // file name of the module that received it
};

struct CallRecord {
  std::string function;
  unsigned long call = 0;
  unsigned long rv = 0;
  std::optional<unsigned long> slot;
  std::optional<unsigned long> mechanism;
  std::optional<unsigned long> user_type;
  std::optional<unsigned long> flags;      // C_Initialize, C_OpenSession
  std::optional<unsigned long> max_count;  // C_FindObjects
  std::string module;
};

// A log that does not exist yet reads as empty: nothing was recorded.
common::Result<std::vector<PinRecord>> ReadPinLog(const std::filesystem::path& path);
common::Result<std::vector<CallRecord>> ReadCallLog(const std::filesystem::path& path);
// The function names in order, for asserting call sequences.
std::vector<std::string> FunctionNames(const std::vector<CallRecord>& calls);

// Throwaway RSA material for tokens.
common::Result<std::string> GenerateKeyPEM(int bits);
common::Result<std::string> SelfSignedCertificateDER(const std::string& key_pem, const std::string& common_name);

}  // namespace pkcs11mock
