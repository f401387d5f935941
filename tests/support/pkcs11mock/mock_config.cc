/*
 * Builds the JSON configuration that the scriptable PKCS#11 module reads, and edits its control
 * file while tests run. MockObject, MockToken and MockRule each hold a JSON fragment that chained
 * setters change. MockConfig collects tokens and rules, and its ToJSON joins their fragments with
 * the log, state and control paths. Install writes that JSON and exports the environment variable
 * that points at it. MockControl keeps a JSON of its own and rewrites the control file after every
 * change. The log readers turn one JSON object per line into records, and OpenSSL helpers make RSA
 * keys and self-signed certificates to put on tokens.
 */
#include "mock_config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/files.h"
#include "common/text.h"

namespace pkcs11mock {

using json = nlohmann::json;

// Keeps the file name up to its first dot, upper-cases letters and digits and turns every other
// byte into '_', then appends that to kConfigEnv and '_'. For example,
// "/x/libchipkey_pkcs11mock_b.so" gives the stem "libchipkey_pkcs11mock_b" and the result
// "CHIPKEY_MOCK_CONFIG_LIBCHIPKEY_PKCS11MOCK_B".
std::string ConfigEnvFor(const std::string& module_path) {
  std::string stem = std::filesystem::path(module_path).filename().string();
  // Cuts at the first dot, so "libm.so.1" gives the stem "libm".
  if (size_t dot = stem.find('.'); dot != std::string::npos) stem.resize(dot);
  std::string var = std::string(kConfigEnv) + "_";
  // The cast to unsigned char is needed because isalnum and toupper are undefined for negative
  // char values, such as high bytes in a name.
  for (char c : stem) var += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
  return var;
}

// ---- objects ----

MockObject& MockObject::Label(const std::string& label) {
  j_["label"] = label;
  return *this;
}
MockObject& MockObject::Id(const std::string& id) {
  // Raw ID bytes are stored as lowercase hex under id_hex, because JSON strings cannot carry
  // arbitrary bytes; the model decodes them back with HexDecode.
  j_["id_hex"] = common::HexLower(id);
  return *this;
}
MockObject& MockObject::Private(bool on) {
  j_["private"] = on;
  return *this;
}
MockObject& MockObject::CanSign(bool on) {
  j_["sign"] = on;
  return *this;
}
MockObject& MockObject::CanDecrypt(bool on) {
  j_["decrypt"] = on;
  return *this;
}
MockObject& MockObject::AlwaysAuthenticate(bool on) {
  j_["always_authenticate"] = on;
  return *this;
}
MockObject& MockObject::Attribute(const std::string& type, const std::string& value) {
  // Only the value is hex-encoded. The type key stays as given, a name or a number, and the model
  // parses it with ParseNumber.
  j_["attributes"][type] = common::HexLower(value);
  return *this;
}
MockObject& MockObject::RemoveAttribute(const std::string& type) {
  // A JSON null asks the module to drop the attribute: ParseObject turns null into nullopt, and
  // ApplyOverrides then erases the attribute instead of leaving it empty.
  j_["attributes"][type] = nullptr;
  return *this;
}

// ---- tokens ----

MockToken& MockToken::SlotID(unsigned long id) {
  j_["slot_id"] = id;
  return *this;
}
MockToken& MockToken::SlotDescription(const std::string& text) {
  j_["slot_description"] = text;
  return *this;
}
MockToken& MockToken::SlotManufacturer(const std::string& text) {
  j_["slot_manufacturer"] = text;
  return *this;
}
MockToken& MockToken::Present(bool on) {
  j_["present"] = on;
  return *this;
}
MockToken& MockToken::Label(const std::string& label) {
  // Label and Labels exclude each other: each setter erases the other key, so the last call wins.
  // Without this the model would prefer "labels" whenever both keys are present.
  j_.erase("labels");
  j_["label"] = label;
  return *this;
}
MockToken& MockToken::Serial(const std::string& serial) {
  // Same rule as for Label: Serial and Serials erase each other's key.
  j_.erase("serials");
  j_["serial"] = serial;
  return *this;
}
MockToken& MockToken::Serials(const std::vector<std::string>& serials) {
  j_.erase("serial");
  j_["serials"] = serials;
  return *this;
}
MockToken& MockToken::Labels(const std::vector<std::string>& labels) {
  j_.erase("label");
  j_["labels"] = labels;
  return *this;
}
MockToken& MockToken::Manufacturer(const std::string& text) {
  j_["manufacturer"] = text;
  return *this;
}
MockToken& MockToken::Model(const std::string& text) {
  j_["model"] = text;
  return *this;
}
MockToken& MockToken::PadWithNul(bool on) {
  // These are the only two padding values the model accepts; it throws on any other.
  j_["padding"] = on ? "nul" : "blank";
  return *this;
}
MockToken& MockToken::Pin(const std::string& pin) {
  j_["pin"] = pin;
  return *this;
}
MockToken& MockToken::PinLength(unsigned long min, unsigned long max) {
  j_["min_pin_len"] = min;
  j_["max_pin_len"] = max;
  return *this;
}
MockToken& MockToken::PinTries(int total) {
  j_["pin_tries"] = total;
  return *this;
}
MockToken& MockToken::PinTriesLeft(int left) {
  j_["pin_tries_left"] = left;
  return *this;
}
MockToken& MockToken::ExtraFlags(unsigned long flags) {
  j_["extra_flags"] = flags;
  return *this;
}
MockToken& MockToken::MaxSessions(unsigned long n) {
  j_["max_sessions"] = n;
  return *this;
}
MockToken& MockToken::Mechanisms(const std::vector<std::string>& mechanisms) {
  j_["mechanisms"] = mechanisms;
  return *this;
}

// objects_ is a deque, so the reference returned here stays valid when later objects are added.
// The chained Id and Label calls fill id_hex and label.
MockObject& MockToken::AddCertificate(const std::string& der, const std::string& id, const std::string& label) {
  objects_.emplace_back(json{{"class", "certificate"}, {"value_hex", common::HexLower(der)}});
  return objects_.back().Id(id).Label(label);
}

MockObject& MockToken::AddKey(const std::string& pem, const std::string& id, const std::string& label) {
  objects_.emplace_back(json{{"class", "private_key"}, {"key_pem", pem}});
  return objects_.back().Id(id).Label(label);
}

MockToken& MockToken::AddKeyPair(const std::string& certDER, const std::string& keyPEM, const std::string& id,
                                  const std::string& label) {
  // The certificate and the key get the same id and label, which pairs them the way a signing card
  // does.
  AddCertificate(certDER, id, label);
  AddKey(keyPEM, id, label);
  return *this;
}

MockObject& MockToken::AddGeneratedKey(int bits, const std::string& id, const std::string& label) {
  // Because no key_pem is given, ParseObject takes its generate_bits path for this object.
  objects_.emplace_back(json{{"class", "private_key"}, {"generate_bits", bits}});
  return objects_.back().Id(id).Label(label);
}

// The name and objects are set after copying j_, so they overwrite any keys of the same name that
// j_ holds.
json MockToken::ToJSON() const {
  json j = j_;
  j["name"] = name_;
  j["objects"] = json::array();
  for (const auto& o : objects_) j["objects"].push_back(o.ToJSON());
  return j;
}

// ---- rules ----

MockRule::MockRule(const std::string& function) : j_({{"function", function}}) {}
MockRule& MockRule::Call(unsigned long n) {
  // Each call appends a number, so Call(2).Call(5) matches both the second and the fifth call.
  if (!j_.contains("call")) j_["call"] = json::array();
  j_["call"].push_back(n);
  return *this;
}
MockRule& MockRule::FromCall(unsigned long n) {
  j_["from_call"] = n;
  return *this;
}
MockRule& MockRule::Times(unsigned long n) {
  j_["times"] = n;
  return *this;
}
MockRule& MockRule::Slot(unsigned long slot) {
  j_["slot"] = slot;
  return *this;
}
MockRule& MockRule::Mechanism(const std::string& mechanism) {
  j_["mechanism"] = mechanism;
  return *this;
}
MockRule& MockRule::UserType(unsigned long user_type) {
  j_["user_type"] = user_type;
  return *this;
}
MockRule& MockRule::Module(const std::string& file_name) {
  j_["module"] = file_name;
  return *this;
}
MockRule& MockRule::Rv(unsigned long rv) {
  j_["rv"] = rv;
  return *this;
}
MockRule& MockRule::Perform() {
  j_["perform"] = true;
  return *this;
}
MockRule& MockRule::SerialIndex(int index) {
  j_["serial_index"] = index;
  return *this;
}
MockRule& MockRule::Present(bool on) {
  j_["present"] = on;
  return *this;
}
MockRule& MockRule::InvalidateSessions() {
  j_["invalidate_sessions"] = true;
  return *this;
}

MockRule& MockRule::Hold(const std::string& gate) {
  j_["hold"] = gate;
  return *this;
}

// ---- configuration ----

MockConfig::MockConfig(std::filesystem::path dir) : dir_(std::move(dir)) {}

MockToken& MockConfig::AddToken(const std::string& name) {
  // tokens_ is a deque, so the returned reference survives later AddToken calls.
  tokens_.emplace_back(name);
  return tokens_.back();
}

MockConfig& MockConfig::AddRule(const MockRule& rule) {
  // The rule is copied, so changing the MockRule after this call does not change the
  // configuration.
  rules_.push_back(rule);
  return *this;
}

json MockConfig::ToJSON() const {
  json j = {{"pin_log", pin_log().string()},
            {"call_log", call_log().string()},
            {"state_file", state_file().string()},
            {"control_file", control_file().string()},
            {"slots", json::array()},
            {"rules", json::array()}};
  // Slots are written in AddToken order. When SlotID is not set, the model uses this position as
  // the default slot ID.
  for (const auto& t : tokens_) j["slots"].push_back(t.ToJSON());
  for (const auto& r : rules_) j["rules"].push_back(r.ToJSON());
  return j;
}

common::Status MockConfig::WriteTo(const std::filesystem::path& path) const {
  // Serializes ToJSON with an indent of 2 and hands it to common::WriteFileAtomic.
  return common::WriteFileAtomic(path, ToJSON().dump(2));
}

common::Status MockConfig::Install() const {
  // The file is written before the variable points at it. The overwrite flag 1 replaces any
  // earlier value.
  if (auto st = WriteTo(config_path()); !st) return st;
  if (::setenv(kConfigEnv, config_path().c_str(), 1) != 0) return common::Fail("setenv failed");
  return common::Ok();
}

// ---- control ----

namespace {

// Each change of epoch makes the sessions opened before it stale.
void NextEpoch(json& token) {
  // A token without an epoch counts as 0, so its first change sets session_epoch to 1.
  unsigned long epoch = token.is_object() && token.contains("session_epoch") ? token["session_epoch"].get<unsigned long>() : 0;
  token["session_epoch"] = epoch + 1;
}

}  // namespace

common::Status MockControl::Save() const { return common::WriteFileAtomic(path_, j_.dump(2)); }

common::Status MockControl::SetSerialIndex(const std::string& token, int index) {
  // json's operator[] creates "tokens" and the token's entry on first use, so no setup is needed
  // beforehand.
  json& t = j_["tokens"][token];
  t["serial_index"] = index;
  // A swapped card also moves to a new epoch, so sessions opened on the previous serial become
  // stale.
  NextEpoch(t);
  return Save();
}


common::Status MockControl::SetPresent(const std::string& token, bool present) {
  json& t = j_["tokens"][token];
  t["present"] = present;
  // A pulled token takes its sessions with it, even if it comes back.
  if (!present) NextEpoch(t);
  return Save();
}

common::Status MockControl::InvalidateSessions(const std::string& token, unsigned long rv) {
  json& t = j_["tokens"][token];
  NextEpoch(t);
  // Stores the code that stale sessions answer with, next to the epoch that was just advanced.
  t["stale_rv"] = rv;
  return Save();
}

common::Status MockControl::AddRule(const MockRule& rule) {
  // On the first call j_["rules"] is null, and nlohmann's push_back turns a null into an array.
  j_["rules"].push_back(rule.ToJSON());
  return Save();
}

common::Status MockControl::Clear() {
  // Drops every token change and every added rule, then writes an empty object.
  j_ = json::object();
  return Save();
}

// ---- logs ----

namespace {

template <class Record, class Fill>
common::Result<std::vector<Record>> ReadJSONLines(const std::filesystem::path& path, Fill fill) {
  std::vector<Record> out;
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, reads as an empty list rather than a
  // failure.
  if (!std::filesystem::exists(path, ec)) return out;
  std::ifstream in(path);
  if (!in) return common::Fail("cannot read " + path.string());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Parses without exceptions; a malformed line comes back as a discarded value.
    json j = json::parse(line, nullptr, false);
    // One bad line fails the whole read, and the error message quotes that line.
    if (j.is_discarded() || !j.is_object()) return common::Fail("bad log line in " + path.string() + ": " + line);
    Record r;
    fill(j, r);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<unsigned long> OptNum(const json& j, const char* key) {
  // A key that is missing or not numeric gives nullopt.
  if (!j.contains(key) || !j[key].is_number()) return std::nullopt;
  return j[key].get<unsigned long>();
}

}  // namespace

common::Result<std::vector<PinRecord>> ReadPinLog(const std::filesystem::path& path) {
  return ReadJSONLines<PinRecord>(path, [](const json& j, PinRecord& r) {
    // Missing fields take defaults: "" for strings and 0 for numbers.
    r.function = j.value("function", "");
    r.call = j.value("call", 0UL);
    r.user_type = OptNum(j, "user_type");
    r.slot = OptNum(j, "slot");
    // pin stays nullopt when the field is absent or not a string.
    if (j.contains("pin") && j["pin"].is_string()) r.pin = j["pin"].get<std::string>();
    r.module = j.value("module", "");
  });
}

common::Result<std::vector<CallRecord>> ReadCallLog(const std::filesystem::path& path) {
  return ReadJSONLines<CallRecord>(path, [](const json& j, CallRecord& r) {
    r.function = j.value("function", "");
    r.call = j.value("call", 0UL);
    r.rv = j.value("rv", 0UL);
    r.slot = OptNum(j, "slot");
    r.mechanism = OptNum(j, "mechanism");
    r.user_type = OptNum(j, "user_type");
    r.flags = OptNum(j, "flags");
    r.max_count = OptNum(j, "max_count");
    r.module = j.value("module", "");
  });
}

std::vector<std::string> FunctionNames(const std::vector<CallRecord>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.function);
  return out;
}

// ---- keys and certificates ----

common::Result<std::string> GenerateKeyPEM(int bits) {
  // The unique_ptr frees the key on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  if (!key) return common::Fail("RSA key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return common::Fail("cannot encode RSA key");
  }
  char* data = nullptr;
  // The data pointer refers to memory inside the BIO, so it is copied into the string before the
  // BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

common::Result<std::string> SelfSignedCertificateDER(const std::string& key_pem, const std::string& common_name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return common::Fail("cannot read key PEM");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version number is 0-based, so 2 means an X.509 v3 certificate.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // The certificate is valid from one hour before now until 365 days after now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return common::Fail("cannot sign certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len < 0) return common::Fail("cannot encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  // i2d_X509 allocated der, so it is freed after the bytes are copied.
  OPENSSL_free(der);
  return out;
}

}  // namespace pkcs11mock
