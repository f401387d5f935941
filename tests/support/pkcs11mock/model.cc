/*
 * Turns the JSON configuration into a Model of tokens, objects and rules, and keeps per-token
 * state shared between module copies in a locked state file. LoadModel reads the file, parses each
 * slot with ParseToken and each object with ParseObject, and requires unique slot IDs and names.
 * It then parses the rules and stores a SHA-256 of the slots text. ParseObject builds attribute
 * maps with defaults, fills certificate names and RSA key attributes, and applies attribute
 * overrides. SharedState reads and updates the state file under flock; it resets the state when
 * the slots digest changes and adds entries for new tokens. Malformed input throws ConfigError.
 */
#include "model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace pkcs11mock {
namespace {

using json = nlohmann::json;

struct Name {
  const char* name;
  unsigned long value;
};

// The names a configuration may use instead of numbers.
constexpr Name kNames[] = {
    {"CKM_RSA_PKCS", CKM_RSA_PKCS},
    {"CKM_RSA_X_509", CKM_RSA_X_509},
    {"CKM_SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS},
    {"CKM_SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS},
    {"CKM_SHA384_RSA_PKCS", CKM_SHA384_RSA_PKCS},
    {"CKM_SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS},
    {"CKM_SHA224_RSA_PKCS", CKM_SHA224_RSA_PKCS},
    {"CKM_RSA_PKCS_PSS", CKM_RSA_PKCS_PSS},
    {"CKM_RSA_PKCS_KEY_PAIR_GEN", CKM_RSA_PKCS_KEY_PAIR_GEN},
    {"CKA_CLASS", CKA_CLASS},
    {"CKA_TOKEN", CKA_TOKEN},
    {"CKA_PRIVATE", CKA_PRIVATE},
    {"CKA_LABEL", CKA_LABEL},
    {"CKA_VALUE", CKA_VALUE},
    {"CKA_CERTIFICATE_TYPE", CKA_CERTIFICATE_TYPE},
    {"CKA_SUBJECT", CKA_SUBJECT},
    {"CKA_ISSUER", CKA_ISSUER},
    {"CKA_SERIAL_NUMBER", CKA_SERIAL_NUMBER},
    {"CKA_ID", CKA_ID},
    {"CKA_KEY_TYPE", CKA_KEY_TYPE},
    {"CKA_SENSITIVE", CKA_SENSITIVE},
    {"CKA_EXTRACTABLE", CKA_EXTRACTABLE},
    {"CKA_SIGN", CKA_SIGN},
    {"CKA_DECRYPT", CKA_DECRYPT},
    {"CKA_MODULUS", CKA_MODULUS},
    {"CKA_MODULUS_BITS", CKA_MODULUS_BITS},
    {"CKA_PUBLIC_EXPONENT", CKA_PUBLIC_EXPONENT},
    {"CKA_ALWAYS_AUTHENTICATE", CKA_ALWAYS_AUTHENTICATE},
    {"CKO_CERTIFICATE", CKO_CERTIFICATE},
    {"CKO_PRIVATE_KEY", CKO_PRIVATE_KEY},
    {"CKO_PUBLIC_KEY", CKO_PUBLIC_KEY},
    {"CKO_DATA", CKO_DATA},
    {"CKU_SO", CKU_SO},
    {"CKU_USER", CKU_USER},
    {"CKU_CONTEXT_SPECIFIC", CKU_CONTEXT_SPECIFIC},
    {"CKR_OK", CKR_OK},
    {"CKR_GENERAL_ERROR", CKR_GENERAL_ERROR},
    {"CKR_FUNCTION_FAILED", CKR_FUNCTION_FAILED},
    {"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR},
    {"CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED},
    {"CKR_FUNCTION_NOT_SUPPORTED", CKR_FUNCTION_NOT_SUPPORTED},
    {"CKR_MECHANISM_INVALID", CKR_MECHANISM_INVALID},
    {"CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID},
    {"CKR_PIN_INCORRECT", CKR_PIN_INCORRECT},
    {"CKR_PIN_INVALID", CKR_PIN_INVALID},
    {"CKR_PIN_LEN_RANGE", CKR_PIN_LEN_RANGE},
    {"CKR_PIN_LOCKED", CKR_PIN_LOCKED},
    {"CKR_SESSION_CLOSED", CKR_SESSION_CLOSED},
    {"CKR_SESSION_COUNT", CKR_SESSION_COUNT},
    {"CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID},
    {"CKR_SESSION_EXISTS", CKR_SESSION_EXISTS},
    {"CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT},
    {"CKR_USER_ALREADY_LOGGED_IN", CKR_USER_ALREADY_LOGGED_IN},
    {"CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN},
};

// Used only when a slot has no "mechanisms" key; a list that is given but empty stays empty.
const std::vector<CK_MECHANISM_TYPE> kDefaultMechanisms = {
    CKM_RSA_PKCS,        CKM_RSA_X_509,       CKM_SHA1_RSA_PKCS,
    CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps DER bytes unchanged.
  if (!in) throw ConfigError("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Str(const json& j, const char* key, const std::string& def) {
  // A missing key and a null value both give the default; any other non-string value throws.
  if (!j.contains(key) || j[key].is_null()) return def;
  if (!j[key].is_string()) throw ConfigError(std::string(key) + " must be a string");
  return j[key].get<std::string>();
}

bool Bool(const json& j, const char* key, bool def) {
  if (!j.contains(key) || j[key].is_null()) return def;
  if (!j[key].is_boolean()) throw ConfigError(std::string(key) + " must be true or false");
  return j[key].get<bool>();
}

unsigned long Num(const json& j, const char* key, unsigned long def) {
  if (!j.contains(key) || j[key].is_null()) return def;
  // Delegates to ParseNumber, so names and "0x" strings are accepted as well as JSON numbers.
  return ParseNumber(j[key], key);
}

// A one-byte CK_BBOOL value, either 1 or 0.
Bytes BoolByte(bool b) { return Bytes(1, b ? '\1' : '\0'); }

// A certificate value given as base64, hex or a file (DER, or PEM which is
// turned into DER so tests can hand over whatever they have).
Bytes CertificateValue(const json& o) {
  // The keys are checked in order value_hex, value_base64, value_file, and the first one present
  // wins.
  if (o.contains("value_hex")) return HexDecode(Str(o, "value_hex", ""));
  if (o.contains("value_base64")) {
    std::string b64 = Str(o, "value_base64", "");
    // The buffer is sized to the input length, which is never shorter than the decoded data. An
    // empty string gives an empty value.
    Bytes out(b64.size(), '\0');
    if (b64.empty()) return {};
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) throw ConfigError("value_base64 is not base64");
    size_t pad = 0;
    while (pad < 2 && pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
  }
  if (o.contains("value_file")) {
    Bytes data = ReadWholeFile(Str(o, "value_file", ""));
    // Text starting with "-----BEGIN" is read as a PEM certificate and converted to DER; any other
    // content is returned unchanged as DER.
    if (data.rfind("-----BEGIN", 0) == 0) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                    BIO_free);
      X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (x == nullptr) throw ConfigError("value_file holds PEM that is not a certificate");
      unsigned char* der = nullptr;
      int len = i2d_X509(x, &der);
      X509_free(x);
      if (len < 0) throw ConfigError("cannot encode certificate");
      Bytes out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
      return out;
    }
    return data;
  }
  throw ConfigError("certificate object needs value_hex, value_base64 or value_file");
}

// Subject, issuer and serial of a parseable certificate, as real tokens keep
// them beside the value. Garbage values simply have none.
void FillCertificateNames(ObjectDef& obj) {
  // Reads the CKA_VALUE that ParseObject has just set.
  const Bytes& der = obj.attrs[CKA_VALUE];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // A value that does not parse simply adds no names; it is not an error.
  if (x == nullptr) return;
  // put frees buf even when len is not positive.
  auto put = [&](CK_ATTRIBUTE_TYPE t, int len, unsigned char* buf) {
    if (len > 0) obj.attrs[t] = Bytes(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  };
  unsigned char* buf = nullptr;
  int len = i2d_X509_NAME(X509_get_subject_name(x), &buf);
  put(CKA_SUBJECT, len, buf);
  buf = nullptr;
  len = i2d_X509_NAME(X509_get_issuer_name(x), &buf);
  put(CKA_ISSUER, len, buf);
  buf = nullptr;
  len = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &buf);
  put(CKA_SERIAL_NUMBER, len, buf);
  X509_free(x);
}

ObjectDef ParseObject(const json& o) {
  if (!o.is_object()) throw ConfigError("every object must be a JSON object");
  std::string cls = Str(o, "class", "");
  ObjectDef obj;
  // Every object is a token object. Label and ID are set for both classes, and a missing id_hex
  // gives an empty ID.
  obj.attrs[CKA_TOKEN] = BoolByte(true);
  obj.attrs[CKA_LABEL] = Str(o, "label", "");
  obj.attrs[CKA_ID] = HexDecode(Str(o, "id_hex", ""));
  if (cls == "certificate") {
    obj.cls = CKO_CERTIFICATE;
    obj.attrs[CKA_PRIVATE] = BoolByte(Bool(o, "private", false));
    obj.attrs[CKA_CERTIFICATE_TYPE] = UlongBytes(CKC_X_509);
    obj.attrs[CKA_VALUE] = CertificateValue(o);
    FillCertificateNames(obj);
  } else if (cls == "private_key") {
    obj.cls = CKO_PRIVATE_KEY;
    obj.attrs[CKA_KEY_TYPE] = UlongBytes(CKK_RSA);
    obj.attrs[CKA_PRIVATE] = BoolByte(Bool(o, "private", true));
    obj.attrs[CKA_SIGN] = BoolByte(Bool(o, "sign", true));
    obj.attrs[CKA_DECRYPT] = BoolByte(Bool(o, "decrypt", false));
    obj.attrs[CKA_ALWAYS_AUTHENTICATE] = BoolByte(Bool(o, "always_authenticate", false));
    // Keys are always sensitive and not extractable, unless an attribute override changes that.
    obj.attrs[CKA_SENSITIVE] = BoolByte(true);
    obj.attrs[CKA_EXTRACTABLE] = BoolByte(false);
    if (o.contains("key_pem")) {
      obj.key = KeyFromPEM(Str(o, "key_pem", ""));
    } else if (o.contains("key_file")) {
      obj.key = KeyFromPEM(ReadWholeFile(Str(o, "key_file", "")));
    } else {
      obj.generate_bits = static_cast<int>(Num(o, "generate_bits", 2048));
    }
  } else {
    throw ConfigError("object class must be \"certificate\" or \"private_key\", not \"" + cls + "\"");
  }
  if (o.contains("attributes")) {
    const json& attrs = o["attributes"];
    if (!attrs.is_object()) throw ConfigError("attributes must be an object");
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
      // Attribute keys go through ParseNumber, so both "CKA_MODULUS" and "0x120" work.
      CK_ATTRIBUTE_TYPE type = ParseNumber(json(it.key()), "attribute");
      if (it.value().is_null()) {
        obj.overrides[type] = std::nullopt;
      } else if (it.value().is_string()) {
        obj.overrides[type] = HexDecode(it.value().get<std::string>());
      } else {
        throw ConfigError("attribute values are hex strings or null");
      }
    }
  }
  // Overrides are applied here and again inside FillKeyAttributes, after the modulus and exponent
  // are computed, so overrides of key-derived attributes also win.
  ApplyOverrides(obj);
  if (obj.key) FillKeyAttributes(obj);
  return obj;
}

std::vector<std::string> StrList(const json& j, const char* one, const char* many, const std::string& def) {
  if (j.contains(many)) {
    // The plural key wins over the singular one. An empty list is rejected, so Label() and
    // Serial() always have an element to return.
    if (!j[many].is_array() || j[many].empty()) throw ConfigError(std::string(many) + " must be a non-empty list");
    std::vector<std::string> out;
    for (const auto& v : j[many]) {
      if (!v.is_string()) throw ConfigError(std::string(many) + " must hold strings");
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  // Otherwise the result is a one-element list holding the single value or the default.
  return {Str(j, one, def)};
}

TokenDef ParseToken(const json& t, size_t index) {
  if (!t.is_object()) throw ConfigError("every slot must be a JSON object");
  TokenDef tok;
  // Defaults follow the slot index; for example, index 2 gives the name "slot2", slot_id 2,
  // description "Mock reader 2" and serial "MOCK2".
  tok.name = Str(t, "name", "slot" + std::to_string(index));
  tok.slot_id = Num(t, "slot_id", index);
  tok.slot_description = Str(t, "slot_description", "Mock reader " + std::to_string(index));
  tok.slot_manufacturer = Str(t, "slot_manufacturer", "chipkey tests");
  tok.present = Bool(t, "present", true);
  tok.labels = StrList(t, "label", "labels", "Mock token");
  tok.serials = StrList(t, "serial", "serials", "MOCK" + std::to_string(index));
  tok.manufacturer = Str(t, "manufacturer", "chipkey tests");
  tok.model = Str(t, "model", "Mock token");
  std::string padding = Str(t, "padding", "blank");
  if (padding == "blank") {
    tok.padding = ' ';
  } else if (padding == "nul") {
    tok.padding = '\0';
  } else {
    throw ConfigError("padding must be \"blank\" or \"nul\"");
  }
  tok.pin = Str(t, "pin", "1234");
  tok.min_pin_len = Num(t, "min_pin_len", 4);
  tok.max_pin_len = Num(t, "max_pin_len", 8);
  tok.pin_tries = static_cast<int>(Num(t, "pin_tries", 3));
  // By default the tries left equal the total number of tries.
  tok.pin_tries_left = static_cast<int>(Num(t, "pin_tries_left", static_cast<unsigned long>(tok.pin_tries)));
  tok.extra_flags = Num(t, "extra_flags", 0);
  tok.max_sessions = Num(t, "max_sessions", 0);
  if (t.contains("mechanisms")) {
    if (!t["mechanisms"].is_array()) throw ConfigError("mechanisms must be a list");
    for (const auto& m : t["mechanisms"]) tok.mechanisms.push_back(ParseNumber(m, "mechanism"));
  } else {
    tok.mechanisms = kDefaultMechanisms;
  }
  if (t.contains("objects")) {
    if (!t["objects"].is_array()) throw ConfigError("objects must be a list");
    for (const auto& o : t["objects"]) tok.objects.push_back(ParseObject(o));
  }
  return tok;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

bool ObjectDef::Flag(CK_ATTRIBUTE_TYPE type, bool absent) const {
  auto it = attrs.find(type);
  // A missing or empty attribute returns absent; otherwise the flag is whether the first byte is
  // nonzero.
  if (it == attrs.end() || it->second.empty()) return absent;
  return it->second[0] != 0;
}

const std::string& TokenDef::Label(int serial_index) const {
  // The index is clamped to [0, size-1]: with 2 labels, index 5 gives the last and -1 gives the
  // first. This relies on StrList never leaving the list empty.
  size_t i = std::min<size_t>(static_cast<size_t>(std::max(serial_index, 0)), labels.size() - 1);
  return labels[i];
}

const std::string& TokenDef::Serial(int serial_index) const {
  size_t i = std::min<size_t>(static_cast<size_t>(std::max(serial_index, 0)), serials.size() - 1);
  return serials[i];
}

unsigned long ParseNumber(const json& v, const char* what) {
  // Unsigned JSON numbers are returned as they are; signed ones are rejected when negative.
  if (v.is_number_unsigned()) return v.get<unsigned long>();
  if (v.is_number_integer()) {
    long n = v.get<long>();
    if (n < 0) throw ConfigError(std::string(what) + " must not be negative");
    return static_cast<unsigned long>(n);
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (const auto& n : kNames) {
      if (s == n.name) return n.value;
    }
    try {
      size_t used = 0;
      // Base 0 accepts "0x40", octal "010" and decimal. Requiring used == size rejects trailing
      // text such as "12ab". stoul throws on no digits or overflow, and that case falls through to
      // the unknown-value error.
      unsigned long n = std::stoul(s, &used, 0);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
    throw ConfigError(std::string(what) + ": unknown value \"" + s + "\"");
  }
  throw ConfigError(std::string(what) + " must be a number or a name");
}

std::string HexDecode(const std::string& hex) {
  // Two digits make each byte, high nibble first, so "0A" gives the byte 10. Both letter cases are
  // accepted.
  if (hex.size() % 2 != 0) throw ConfigError("odd-length hex string");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw ConfigError("bad hex digit");
    };
    out += static_cast<char>(nib(hex[i]) * 16 + nib(hex[i + 1]));
  }
  return out;
}

// The raw in-memory bytes of the value, sizeof(unsigned long) long and in native byte order.
Bytes UlongBytes(unsigned long v) { return Bytes(reinterpret_cast<const char*>(&v), sizeof v); }

std::vector<Rule> ParseRules(const json& rules) {
  std::vector<Rule> out;
  // A missing rules key arrives as null and means no rules.
  if (rules.is_null()) return out;
  if (!rules.is_array()) throw ConfigError("rules must be a list");
  for (const auto& r : rules) {
    if (!r.is_object()) throw ConfigError("every rule must be an object");
    Rule rule;
    rule.function = Str(r, "function", "");
    // The function name must start with "C_", and an empty name is rejected.
    if (rule.function.rfind("C_", 0) != 0) throw ConfigError("rule needs a function name such as \"C_Sign\"");
    if (r.contains("call")) {
      // "call" may be one value or an array of values.
      if (r["call"].is_array()) {
        for (const auto& c : r["call"]) rule.calls.push_back(ParseNumber(c, "call"));
      } else {
        rule.calls.push_back(ParseNumber(r["call"], "call"));
      }
    }
    rule.from_call = Num(r, "from_call", 0);
    // These optional fields are set only when their key is present, so an absent field can be told
    // apart from 0.
    if (r.contains("times")) rule.times = static_cast<long>(Num(r, "times", 0));
    if (r.contains("slot")) rule.slot = Num(r, "slot", 0);
    if (r.contains("mechanism")) rule.mechanism = Num(r, "mechanism", 0);
    if (r.contains("user_type")) rule.user_type = Num(r, "user_type", 0);
    rule.module = Str(r, "module", "");
    if (r.contains("rv")) rule.rv = Num(r, "rv", 0);
    rule.perform = Bool(r, "perform", false);
    if (r.contains("serial_index")) rule.serial_index = static_cast<int>(Num(r, "serial_index", 0));
    if (r.contains("present")) rule.present = Bool(r, "present", true);
    rule.invalidate_sessions = Bool(r, "invalidate_sessions", false);
    rule.hold = Str(r, "hold", "");
    out.push_back(std::move(rule));
  }
  return out;
}

Model LoadModel(const std::string& path) {
  json config;
  try {
    // Only JSON parse errors are wrapped here; ReadWholeFile already throws ConfigError itself.
    config = json::parse(ReadWholeFile(path));
  } catch (const json::exception& e) {
    throw ConfigError(path + ": " + e.what());
  }
  if (!config.is_object()) throw ConfigError(path + ": the configuration must be a JSON object");
  Model m;
  m.library_description = Str(config, "library_description", m.library_description);
  m.library_manufacturer = Str(config, "library_manufacturer", m.library_manufacturer);
  m.pin_log = Str(config, "pin_log", "");
  m.call_log = Str(config, "call_log", "");
  // The state file defaults to the configuration path with ".state" added.
  m.state_file = Str(config, "state_file", path + ".state");
  m.control_file = Str(config, "control_file", "");
  json slots = config.value("slots", json::array());
  if (!slots.is_array()) throw ConfigError("slots must be a list");
  for (size_t i = 0; i < slots.size(); ++i) m.tokens.push_back(ParseToken(slots[i], i));
  for (size_t i = 0; i < m.tokens.size(); ++i) {
    // Compares every pair of slots, so a duplicate anywhere is found.
    for (size_t j = 0; j < i; ++j) {
      if (m.tokens[i].slot_id == m.tokens[j].slot_id) throw ConfigError("two slots with the same slot_id");
      if (m.tokens[i].name == m.tokens[j].name) throw ConfigError("two slots with the same name");
    }
  }
  m.rules = ParseRules(config.value("rules", json()));
  // Hashes the serialized slots, so any change to the slot definitions makes EnsureFresh discard
  // the stored state.
  m.tokens_digest = Sha256Hex(slots.dump());
  return m;
}

// ---- shared state ----

namespace {

class LockedFile {
 public:
  LockedFile(const std::string& path, int op) {
    // Creates the file with mode 0600 if it is missing. An empty file fails to parse, which
    // EnsureFresh treats as no state.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw ConfigError("cannot open state file " + path + ": " + std::strerror(errno));
    // Retries flock when a signal interrupts it; any other error throws.
    while (::flock(fd_, op) != 0) {
      if (errno != EINTR) throw ConfigError("cannot lock state file " + path);
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  std::string ReadAll() const {
    std::string out;
    char buf[8192];
    off_t off = 0;
    for (;;) {
      // pread works at an explicit offset, so the descriptor's file position is irrelevant. The
      // loop stops at end of file or on an error other than EINTR.
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  void WriteAll(const std::string& data) const {
    // Truncating first means a shorter new text leaves no stale tail behind it.
    if (::ftruncate(fd_, 0) != 0) throw ConfigError("cannot truncate state file");
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ConfigError("cannot write state file");
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

bool SharedState::EnsureFresh(json& state) const {
  // When the digest matches, the stored state is kept, and only tokens that are missing from it
  // get added.
  if (state.is_object() && state.value("tokens_digest", "") == model_->tokens_digest) {
    bool changed = false;
    for (const auto& t : model_->tokens) {
      if (!state["tokens"].contains(t.name)) changed = true;
    }
    if (!changed) return false;
  } else {
    // A state that did not parse, or that has another digest, is replaced entirely, which drops
    // stored PIN tries, serial indexes and keys.
    state = json{{"tokens_digest", model_->tokens_digest}, {"tokens", json::object()}};
  }
  for (const auto& t : model_->tokens) {
    if (state["tokens"].contains(t.name)) continue;
    // A new token starts with the model's pin_tries_left, serial index 0, epoch 0 and no stored
    // keys.
    state["tokens"][t.name] = json{{"pin_tries_left", t.pin_tries_left},
                                   {"serial_index", 0},
                                   {"present", t.present},
                                   {"session_epoch", 0},
                                   {"keys", json::object()}};
  }
  // Returns true when the state changed and needs to be written.
  return true;
}

void SharedState::Update(const std::function<bool(json&)>& fn) const {
  // The exclusive lock is held across read, change and write, so concurrent updates from several
  // processes happen one at a time.
  LockedFile f(model_->state_file, LOCK_EX);
  std::string text = f.ReadAll();
  json state = json::parse(text, nullptr, /*allow_exceptions=*/false);
  bool dirty = EnsureFresh(state);
  if (fn(state)) dirty = true;
  // The file is written only when EnsureFresh or fn changed something.
  if (dirty) f.WriteAll(state.dump(1));
}

json SharedState::Read() const {
  {
    // Takes a shared lock for the common case, where the state is already fresh and nothing needs
    // writing.
    LockedFile f(model_->state_file, LOCK_SH);
    json state = json::parse(f.ReadAll(), nullptr, false);
    if (!EnsureFresh(state)) return state;
  }
  json out;
  // Update checks freshness again under the exclusive lock, writes the file if needed and copies
  // the state out; fn returns false because it changes nothing itself.
  Update([&](json& s) {
    out = s;
    return false;
  });
  return out;
}

// ---- keys ----

KeyPtr KeyFromPEM(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) throw ConfigError("private key PEM cannot be read");
  // Only RSA keys are accepted; any other key is freed before the throw.
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    EVP_PKEY_free(k);
    throw ConfigError("only RSA private keys are simulated");
  }
  return KeyPtr(k, EVP_PKEY_free);
}

KeyPtr GenerateRSA(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (k == nullptr) throw ConfigError("RSA key generation failed");
  return KeyPtr(k, EVP_PKEY_free);
}

std::string KeyToPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    throw ConfigError("cannot encode generated key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The PEM text is copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

void ApplyOverrides(ObjectDef& obj) {
  for (const auto& [type, value] : obj.overrides) {
    // A value replaces the attribute; nullopt erases it.
    if (value) {
      obj.attrs[type] = *value;
    } else {
      obj.attrs.erase(type);
    }
  }
}

void FillKeyAttributes(ObjectDef& obj) {
  auto bn_bytes = [&](const char* param) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(obj.key.get(), param, &bn)) throw ConfigError("cannot read RSA key parameters");
    // BN_bn2bin writes the number big-endian with no leading zero bytes, into a buffer sized by
    // BN_num_bytes.
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  };
  obj.attrs[CKA_MODULUS] = bn_bytes(OSSL_PKEY_PARAM_RSA_N);
  obj.attrs[CKA_PUBLIC_EXPONENT] = bn_bytes(OSSL_PKEY_PARAM_RSA_E);
  // The bit count comes from the key itself, not from generate_bits.
  obj.attrs[CKA_MODULUS_BITS] = UlongBytes(static_cast<unsigned long>(EVP_PKEY_get_bits(obj.key.get())));
  ApplyOverrides(obj);
}

}  // namespace pkcs11mock
