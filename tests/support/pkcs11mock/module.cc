// A PKCS#11 module for tests. It simulates tokens in memory, as described by
// the JSON file named in CHIPKEY_MOCK_CONFIG, and answers what the test
// scripted: chosen return codes per call, PIN counters that run down and
// lock, tokens that are swapped or pulled out, sessions that go stale. Every
// PIN it receives and, optionally, every call it answers is appended to a log
// so that tests can prove what reached the "token".
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "model.h"

namespace pkcs11mock {
namespace {

using json = nlohmann::json;

// Results of one search, fixed when C_FindObjectsInit runs and handed out from pos onward by
// C_FindObjects. A default FindState means no search is open.
struct FindState {
  bool active = false;
  std::vector<CK_OBJECT_HANDLE> results;
  size_t pos = 0;
};

// One signature in progress. Resetting it to a default SignState ends the operation. data collects
// the input from C_Sign or C_SignUpdate, and context_login is set only by a CKU_CONTEXT_SPECIFIC
// login made during this operation.
struct SignState {
  bool active = false;
  CK_MECHANISM_TYPE mechanism = 0;
  // Index into the token's objects vector, not an object handle.
  size_t object = 0;
  Bytes data;
  bool context_login = false;
};

// token indexes model->tokens. epoch is the token's session epoch when the session was opened;
// once the token's epoch moves on, GetSession refuses the session.
struct Session {
  size_t token = 0;
  CK_FLAGS flags = 0;
  long epoch = 0;
  FindState find;
  SignState sign;
};

// Login state is per loaded copy of the module (as an application's login is
// per process on a real token); PIN tries are shared through the state file.
struct TokenRuntime {
  bool logged_in = false;
  // Epoch at the moment of login. LoggedIn requires it to equal the token's current epoch, so
  // bumping session_epoch also logs the token out without touching logged_in.
  long login_epoch = 0;
};

// What the current state says about a token, after the control file's
// overrides.
struct TokenView {
  // serial_index selects which label and serial the token shows. tries_left comes only from the
  // shared state; the control file cannot override it.
  int serial_index = 0;
  bool present = true;
  long epoch = 0;
  int tries_left = 0;
  // Code that GetSession returns for a session of an older epoch, unless the control file names
  // another.
  CK_RV stale_rv = CKR_SESSION_HANDLE_INVALID;
};

// Everything Dispatch needs to match rules and to write log records for one call. Each entry point
// fills in only what its PKCS#11 arguments carry.
struct CallInfo {
  std::optional<CK_SESSION_HANDLE> session;
  std::optional<CK_SLOT_ID> slot;
  std::optional<CK_MECHANISM_TYPE> mechanism;
  std::optional<CK_USER_TYPE> user_type;
  // Set for calls that take a PIN, so Dispatch logs the PIN even when the call fails or the module
  // is not initialized.
  bool carries_pin = false;
  std::optional<std::string> pin;  // nullopt with carries_pin: a null PIN pointer
  // Logged so tests can check what the caller asked for: C_Initialize and
  // C_OpenSession flags, the maximum count of C_FindObjects.
  std::optional<CK_FLAGS> flags;
  std::optional<CK_ULONG> max_count;
};

// Handle of object i on token t is (t + 1) * 1000 + i + 1. For example, token 0 object 2 gets 1003
// and token 1 object 0 gets 2001, so handles never hit 0 and each token starts in its own
// thousand.
constexpr CK_OBJECT_HANDLE kHandlesPerToken = 1000;

// All mutable state of one loaded copy of the module, reached through M().
struct Module {
  std::mutex mu;  // guards everything below; held for the whole of each call
  bool initialized = false;
  std::string module_path;
  std::unique_ptr<Model> model;
  std::unique_ptr<SharedState> state;
  // Per-function call numbers, cleared by each successful C_Initialize. Rules match on them
  // through calls and from_call, and the logs record them.
  std::map<std::string, unsigned long> counts;
  // Parallel to model->tokens and indexed the same way.
  std::vector<TokenRuntime> runtime;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  // Never reset, so a handle from before a re-initialisation stays invalid.
  CK_SESSION_HANDLE next_session = 1;
  // Last text read from the control file. Comparing against it avoids reparsing, which would also
  // reset the fired counts of the control rules.
  std::string control_text;
  json control = json::object();
  // Rules from the control file. FindRule tries them after the configuration's rules.
  std::vector<Rule> control_rules;
};

// A function-local static, so the object is built on first use by any entry point.
Module& M() {
  static Module m;
  return m;
}

// "/tmp/x/libmock.so" gives "libmock.so"; a path without a slash comes back unchanged.
std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// dladdr on an address inside this library yields the file it was loaded from. Two copies of one
// module loaded under different file names therefore each see their own name. An empty string
// comes back if dladdr fails.
std::string ModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&M), &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
  return "";
}

// CHIPKEY_MOCK_CONFIG_<FILE NAME> lets one copy of the module, loaded under
// another file name, read a configuration of its own.
std::string ConfigPath(const std::string& module_path) {
  // The stem is cut at its first dot and every non-alphanumeric character becomes '_'. For
  // example, "mock-b.so.1" becomes "mock-b" and then CHIPKEY_MOCK_CONFIG_MOCK_B. A variable that
  // is set but empty falls through to the general one.
  std::string stem = Basename(module_path);
  if (size_t dot = stem.find('.'); dot != std::string::npos) stem.resize(dot);
  std::string var = "CHIPKEY_MOCK_CONFIG_";
  for (char c : stem) var += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
  if (const char* v = std::getenv(var.c_str()); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv("CHIPKEY_MOCK_CONFIG"); v != nullptr && *v != '\0') return v;
  return "";
}

// An empty path turns the log off. The replace error handler keeps invalid UTF-8, such as a binary
// PIN, from throwing during dump. A file that cannot be opened is skipped without any report.
void AppendLine(const std::string& path, const json& record) {
  if (path.empty()) return;
  std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per record keeps lines whole when two copies append at once.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// The configured path wins over the environment variable. If neither is set, the result is empty
// and nothing is logged.
std::string LogPath(const std::string& configured, const char* env) {
  if (!configured.empty()) return configured;
  const char* v = std::getenv(env);
  return v != nullptr ? v : "";
}

// PKCS#11 text fields are fixed-size and not NUL-terminated. For a size of 32 and "abc", the field
// gets "abc" followed by 29 pad characters. Text longer than the field is cut off.
void Pad(unsigned char* field, size_t size, const std::string& text, char pad) {
  std::memset(field, pad, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// ---- state views ----

json ControlFor(const TokenDef& t) {
  // The control file's entry for the token under "tokens", found by name. An empty object comes
  // back if there is none, and contains() is checked first so operator[] adds nothing.
  Module& m = M();
  if (m.control.contains("tokens") && m.control["tokens"].is_object() && m.control["tokens"].contains(t.name)) {
    return m.control["tokens"][t.name];
  }
  return json::object();
}

// The whole shared state file is read on every call. Missing keys default to serial_index 0,
// present true, epoch 0 and tries 0. In the control file, present counts only when boolean, and
// session_epoch is added to the stored epoch rather than replacing it.
TokenView View(size_t t) {
  Module& m = M();
  const TokenDef& def = m.model->tokens[t];
  json st = m.state->Read()["tokens"][def.name];
  TokenView v;
  v.serial_index = st.value("serial_index", 0);
  v.present = st.value("present", true);
  v.epoch = st.value("session_epoch", 0L);
  v.tries_left = st.value("pin_tries_left", 0);
  json c = ControlFor(def);
  if (c.contains("serial_index")) v.serial_index = static_cast<int>(ParseNumber(c["serial_index"], "serial_index"));
  if (c.contains("present") && c["present"].is_boolean()) v.present = c["present"].get<bool>();
  if (c.contains("session_epoch")) v.epoch += static_cast<long>(ParseNumber(c["session_epoch"], "session_epoch"));
  if (c.contains("stale_rv")) v.stale_rv = ParseNumber(c["stale_rv"], "stale_rv");
  return v;
}

// fn edits the token's own object inside the state, which is created if absent. The state is
// always written back under the file lock.
void UpdateToken(size_t t, const std::function<void(json&)>& fn) {
  Module& m = M();
  const std::string& name = m.model->tokens[t].name;
  m.state->Update([&](json& s) {
    fn(s["tokens"][name]);
    return true;
  });
}

// Rereads the control file when it changed. A file that does not parse is
// ignored (tests replace it atomically, so this means a broken test).
void ReloadControl() {
  // A missing file reads as empty text, and empty text clears both the control document and its
  // rules. A text that fails to parse is still kept in control_text, so it is not retried until
  // the file changes again.
  Module& m = M();
  if (m.model->control_file.empty()) return;
  std::string text;
  std::ifstream in(m.model->control_file, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  if (text == m.control_text) return;
  m.control_text = text;
  m.control = json::object();
  m.control_rules.clear();
  if (text.empty()) return;
  try {
    m.control = json::parse(text);
    m.control_rules = ParseRules(m.control.value("rules", json()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pkcs11mock: control file %s ignored: %s\n", m.model->control_file.c_str(), e.what());
    m.control = json::object();
  }
}

// Linear search returning the index of the first token with this slot id, or -1.
int TokenBySlot(CK_SLOT_ID slot) {
  const auto& tokens = M().model->tokens;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].slot_id == slot) return static_cast<int>(i);
  }
  return -1;
}

// For example, after a login at epoch 2, a rule that invalidates sessions moves the epoch to 3.
// This then returns false even though logged_in is still true.
bool LoggedIn(size_t t, const TokenView& v) {
  const TokenRuntime& r = M().runtime[t];
  return v.present && r.logged_in && r.login_epoch == v.epoch;
}

// ---- scripted answers ----

bool Matches(const Rule& r, const char* fn, unsigned long n, const CallInfo& info) {
  // Every criterion the rule sets must hold. For example, calls [2, 5] together with from_call 4
  // matches only call 5. Once fired reaches times, the rule stops matching, and a later rule for
  // the same call can take over.
  if (r.function != fn) return false;
  if (!r.calls.empty() && std::find(r.calls.begin(), r.calls.end(), n) == r.calls.end()) return false;
  if (r.from_call != 0 && n < r.from_call) return false;
  if (r.times >= 0 && r.fired >= r.times) return false;
  if (r.slot && (!info.slot || *info.slot != *r.slot)) return false;
  if (r.mechanism && (!info.mechanism || *info.mechanism != *r.mechanism)) return false;
  if (r.user_type && (!info.user_type || *info.user_type != *r.user_type)) return false;
  if (!r.module.empty() && r.module != Basename(M().module_path)) return false;
  return true;
}

// Configuration rules are tried before control rules, and the first match wins. The pointer
// returned lives in one of these vectors, so it must not be kept past a ReloadControl.
Rule* FindRule(const char* fn, unsigned long n, const CallInfo& info) {
  Module& m = M();
  for (auto* list : {&m.model->rules, &m.control_rules}) {
    for (Rule& r : *list) {
      if (Matches(r, fn, n, info)) return &r;
    }
  }
  return nullptr;
}

// A rule without actions changes nothing. The affected tokens are the rule's slot if it names one,
// otherwise the call's slot, otherwise every token.
void ApplyActions(const Rule& r, const CallInfo& info) {
  if (!r.serial_index && !r.present && !r.invalidate_sessions) return;
  Module& m = M();
  for (size_t t = 0; t < m.model->tokens.size(); ++t) {
    CK_SLOT_ID slot = m.model->tokens[t].slot_id;
    if (r.slot && *r.slot != slot) continue;
    if (!r.slot && info.slot && *info.slot != slot) continue;
    UpdateToken(t, [&](json& s) {
      if (r.serial_index) s["serial_index"] = *r.serial_index;
      if (r.present) s["present"] = *r.present;
      // Pulling a token bumps its epoch, so its sessions and login go stale; putting it back does
      // not bump it.
      if (r.invalidate_sessions || (r.present && !*r.present)) s["session_epoch"] = s.value("session_epoch", 0L) + 1;
    });
  }
}

// m.model is still null before the first C_Initialize, so only the environment variable can name
// the log then. A null PIN pointer is logged as JSON null.
void RecordPin(const char* fn, unsigned long n, const CallInfo& info) {
  Module& m = M();
  std::string path = LogPath(m.model ? m.model->pin_log : "", "CHIPKEY_MOCK_PIN_LOG");
  json rec = {{"function", fn}, {"call", n}, {"module", Basename(m.module_path)}};
  rec["pin"] = info.pin ? json(*info.pin) : json(nullptr);
  if (info.user_type) rec["user_type"] = *info.user_type;
  if (info.slot) rec["slot"] = *info.slot;
  if (info.session) rec["session"] = *info.session;
  AppendLine(path, rec);
}

// rv is the final answer, after any rule has replaced it.
void RecordCall(const char* fn, unsigned long n, const CallInfo& info, CK_RV rv) {
  Module& m = M();
  std::string path = LogPath(m.model ? m.model->call_log : "", "CHIPKEY_MOCK_CALL_LOG");
  if (path.empty()) return;
  json rec = {{"function", fn}, {"call", n}, {"rv", rv}, {"module", Basename(m.module_path)}};
  if (info.slot) rec["slot"] = *info.slot;
  if (info.session) rec["session"] = *info.session;
  if (info.mechanism) rec["mechanism"] = *info.mechanism;
  if (info.user_type) rec["user_type"] = *info.user_type;
  if (info.flags) rec["flags"] = *info.flags;
  if (info.max_count) rec["max_count"] = *info.max_count;
  AppendLine(path, rec);
}

// A scripted failure of a call that ends an operation ends it, as the real
// failure would: the client's next C_SignInit must not meet a leftover one.
void EndFailedOperation(const char* fn, const CallInfo& info, CK_RV rv) {
  // CKR_BUFFER_TOO_SMALL keeps the operation, matching FinishSign's handling of a too-small
  // buffer. Only the three calls that finish or feed a signature end it.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL || !info.session) return;
  auto it = M().sessions.find(*info.session);
  if (it == M().sessions.end()) return;
  std::string name = fn;
  if (name == "C_Sign" || name == "C_SignFinal" || name == "C_SignUpdate") it->second.sign = SignState{};
}

// A held call: announce it, then wait for the gate (bounded, so a broken
// test cannot hang the module forever).
void Hold(const std::string& gate) {
  // The ".held" file is created by appending an empty JSON object, so a test can poll for it. The
  // wait polls every 2 ms for up to 30 s and then carries on as if the gate had opened.
  AppendLine(gate + ".held", json::object());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::access(gate.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Every entry point runs through here: one lock, the call counter, the PIN
// record, the scripted rule (if any) and the call log.
template <class Body>
CK_RV Dispatch(const char* fn, CallInfo info, Body&& body) {
  // A call is counted before its rule is looked up, so numbering starts at 1 after each
  // C_Initialize. A PIN that arrives before initialization is logged with call number 0 and is
  // neither counted nor logged as a call.
  try {
    Module& m = M();
    std::unique_lock<std::mutex> lock(m.mu);
    if (!m.initialized) {
      if (info.carries_pin) RecordPin(fn, 0, info);
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    ReloadControl();
    // Session calls get the slot of their session's token, so rules naming a slot match them and
    // the log shows the slot. An unknown handle leaves the slot empty.
    if (info.session && !info.slot) {
      auto it = m.sessions.find(*info.session);
      if (it != m.sessions.end()) info.slot = m.model->tokens[it->second.token].slot_id;
    }
    unsigned long n = ++m.counts[fn];
    if (info.carries_pin) RecordPin(fn, n, info);
    Rule* rule = FindRule(fn, n, info);
    CK_RV rv;
    std::optional<CK_RV> ruleRV;
    bool perform = false;
    if (rule != nullptr) {
      ++rule->fired;
      ApplyActions(*rule, info);
      ruleRV = rule->rv;
      perform = rule->perform;
      if (!rule->hold.empty()) {
        // The rule may be gone after the wait (the control file is reread):
        // what it says was copied above.
        const std::string gate = rule->hold;
        lock.unlock();
        Hold(gate);
        lock.lock();
        // A C_Finalize from another thread during the wait makes this call return without running
        // its body or logging it.
        if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
      }
    }
    // A rule with rv and without perform answers without touching any state, apart from ending a
    // sign operation. With perform, the body runs and its effects stay, but rv replaces its code.
    // A rule without rv only applies its actions and hold.
    if (ruleRV && !perform) {
      rv = *ruleRV;
      EndFailedOperation(fn, info, rv);
    } else {
      rv = body();
      if (ruleRV) rv = *ruleRV;
    }
    RecordCall(fn, n, info, rv);
    return rv;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pkcs11mock: %s: %s\n", fn, e.what());
    return CKR_GENERAL_ERROR;
  }
}

// Goes through Dispatch, so unsupported calls are counted and logged like any other, and a rule
// can give them another code.
CK_RV Unsupported(const char* fn) {
  return Dispatch(fn, {}, [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Deduces the parameter list from the CK_ function pointer type, so each unsupported entry gets a
// static Fn with exactly the signature its table slot requires. Name supplies the string for
// Dispatch.
template <class Name, class F>
struct UnsupportedOf;
template <class Name, class... A>
struct UnsupportedOf<Name, CK_RV (*)(A...)> {
  static CK_RV Fn(A...) { return Unsupported(Name::value); }
};

// ---- sessions and objects ----

CK_RV GetSession(CK_SESSION_HANDLE h, Session** out, TokenView* view = nullptr) {
  // The checks run in a fixed order: an unknown handle gives CKR_SESSION_HANDLE_INVALID, an absent
  // token gives CKR_DEVICE_REMOVED, and an older epoch gives stale_rv. *out is set only on CKR_OK
  // and points into the std::map, whose nodes stay put until that session is erased.
  Module& m = M();
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  TokenView v = View(it->second.token);
  if (!v.present) return CKR_DEVICE_REMOVED;
  if (it->second.epoch != v.epoch) return v.stale_rv;
  *out = &it->second;
  if (view != nullptr) *view = v;
  return CKR_OK;
}

// When the last session of a token goes, so does this copy's login on it. Stale sessions still
// count as sessions here.
void DropSession(std::map<CK_SESSION_HANDLE, Session>::iterator it) {
  Module& m = M();
  size_t t = it->second.token;
  m.sessions.erase(it);
  bool any = std::any_of(m.sessions.begin(), m.sessions.end(), [&](const auto& s) { return s.second.token == t; });
  if (!any) m.runtime[t].logged_in = false;
}

CK_OBJECT_HANDLE ObjectHandle(size_t t, size_t i) { return (t + 1) * kHandlesPerToken + i + 1; }

// The object behind a handle, if it belongs to the session's token and the
// session may see it (private objects only after login).
const ObjectDef* Resolve(const Session& s, bool logged_in, CK_OBJECT_HANDLE h, size_t* index = nullptr) {
  const TokenDef& tok = M().model->tokens[s.token];
  if (h <= (s.token + 1) * kHandlesPerToken) return nullptr;
  size_t i = h - (s.token + 1) * kHandlesPerToken - 1;
  if (i >= tok.objects.size()) return nullptr;
  const ObjectDef& obj = tok.objects[i];
  if (obj.IsPrivate() && !logged_in) return nullptr;
  if (index != nullptr) *index = i;
  return &obj;
}

// The checks run in order: lock, null PIN, length, and finally the PIN value. A locked counter
// refuses even the right PIN, and a length error costs no try. With pin_tries 3 and one try left,
// a wrong PIN stores 0 and the next call gets CKR_PIN_LOCKED. The read and write happen in one
// Update, so copies of the module share one counter.
CK_RV CheckPin(size_t t, const std::optional<std::string>& pin) {
  const TokenDef& def = M().model->tokens[t];
  CK_RV rv = CKR_OK;
  UpdateToken(t, [&](json& s) {
    int left = s.value("pin_tries_left", 0);
    if (def.pin_tries > 0 && left <= 0) {
      rv = CKR_PIN_LOCKED;
    } else if (!pin) {
      rv = CKR_ARGUMENTS_BAD;  // no protected authentication path here
    } else if (pin->size() < def.min_pin_len || (def.max_pin_len != 0 && pin->size() > def.max_pin_len)) {
      rv = CKR_PIN_LEN_RANGE;
    } else if (*pin != def.pin) {
      if (def.pin_tries > 0) s["pin_tries_left"] = left - 1;
      rv = CKR_PIN_INCORRECT;
    } else {
      s["pin_tries_left"] = def.pin_tries;
    }
  });
  return rv;
}

// len is taken as given, and embedded NUL bytes stay in the string.
std::optional<std::string> PinText(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  if (pin == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(pin), len);
}

// ---- the function table ----

CK_RV Initialize(CK_VOID_PTR args) {
  // Does not go through Dispatch, because Dispatch refuses every call until the module is
  // initialized. Mutex callbacks must be given all four or none. The configuration is read again
  // on each call, so a test may change it between C_Finalize and C_Initialize.
  try {
    Module& m = M();
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (args != nullptr) {
      auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
      if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
      int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                  (a->UnlockMutex != nullptr);
      if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    }
    m.module_path = ModulePath();
    std::string config = ConfigPath(m.module_path);
    if (config.empty()) {
      std::fprintf(stderr, "pkcs11mock: CHIPKEY_MOCK_CONFIG is not set\n");
      return CKR_GENERAL_ERROR;
    }
    auto model = std::make_unique<Model>(LoadModel(config));
    auto state = std::make_unique<SharedState>(model.get());
    // Generated keys live in the shared state so every copy signs with the
    // same key.
    state->Update([&](json& s) {
      bool changed = false;
      for (auto& tok : model->tokens) {
        for (size_t i = 0; i < tok.objects.size(); ++i) {
          ObjectDef& obj = tok.objects[i];
          if (obj.cls != CKO_PRIVATE_KEY || obj.key) continue;
          json& keys = s["tokens"][tok.name]["keys"];
          std::string idx = std::to_string(i);
          if (keys.contains(idx)) {
            obj.key = KeyFromPEM(keys[idx].get<std::string>());
          } else {
            obj.key = GenerateRSA(obj.generate_bits);
            keys[idx] = KeyToPEM(obj.key.get());
            changed = true;
          }
          FillKeyAttributes(obj);
        }
      }
      return changed;
    });
    m.model = std::move(model);
    m.state = std::move(state);
    // Counts, sessions, logins and the control file are started afresh. next_session deliberately
    // carries on.
    m.counts.clear();
    m.sessions.clear();
    m.runtime.assign(m.model->tokens.size(), TokenRuntime{});
    m.control_text.clear();
    m.control = json::object();
    m.control_rules.clear();
    ReloadControl();

    const char* fn = "C_Initialize";
    unsigned long n = ++m.counts[fn];
    CallInfo info;
    if (args != nullptr) info.flags = static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags;
    CK_RV rv = CKR_OK;
    // Only rv of a C_Initialize rule applies here; actions, hold and perform are not honoured.
    if (Rule* rule = FindRule(fn, n, info); rule != nullptr) {
      ++rule->fired;
      if (rule->rv) rv = *rule->rv;
    }
    // A scripted failure leaves the module uninitialized, so the next C_Initialize loads
    // everything again.
    m.initialized = rv == CKR_OK;
    RecordCall(fn, n, info, rv);
    return rv;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pkcs11mock: C_Initialize: %s\n", e.what());
    return CKR_GENERAL_ERROR;
  }
}

CK_RV Finalize(CK_VOID_PTR reserved) {
  // Scriptable like any other call: a rule that answers without perform leaves the module
  // initialized. The model, state and counts are kept until the next C_Initialize replaces them.
  return Dispatch("C_Finalize", {}, [&] {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    Module& m = M();
    m.sessions.clear();
    m.runtime.assign(m.runtime.size(), TokenRuntime{});
    m.initialized = false;
    return CKR_OK;
  });
}

CK_RV GetInfo(CK_INFO_PTR info) {
  // Reports Cryptoki 2.40. The configured names are space-padded into the fixed fields.
  return Dispatch("C_GetInfo", {}, [&] {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const Model& model = *M().model;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof info->manufacturerID, model.library_manufacturer, ' ');
    Pad(info->libraryDescription, sizeof info->libraryDescription, model.library_description, ' ');
    info->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  // Uses the PKCS#11 two-call pattern. A null list returns only the count, and a short buffer gets
  // CKR_BUFFER_TOO_SMALL with the size it needs. With token_present set, pulled tokens are left
  // out.
  return Dispatch("C_GetSlotList", {}, [&] {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    for (size_t t = 0; t < M().model->tokens.size(); ++t) {
      if (token_present && !View(t).present) continue;
      ids.push_back(M().model->tokens[t].slot_id);
    }
    if (list == nullptr) {
      *count = ids.size();
      return CKR_OK;
    }
    if (*count < ids.size()) {
      *count = ids.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
  });
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  // Slots exist whether or not a token is in them; only CKF_TOKEN_PRESENT follows the view.
  return Dispatch("C_GetSlotInfo", {.slot = slot}, [&] {
    int t = TokenBySlot(slot);
    if (t < 0) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const TokenDef& def = M().model->tokens[static_cast<size_t>(t)];
    std::memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription, def.slot_description, ' ');
    Pad(info->manufacturerID, sizeof info->manufacturerID, def.slot_manufacturer, ' ');
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (View(static_cast<size_t>(t)).present) info->flags |= CKF_TOKEN_PRESENT;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  // The label and serial come from serial_index, so a swapped token shows a different identity in
  // the same slot.
  return Dispatch("C_GetTokenInfo", {.slot = slot}, [&] {
    int t = TokenBySlot(slot);
    if (t < 0) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    size_t ti = static_cast<size_t>(t);
    TokenView v = View(ti);
    if (!v.present) return CKR_TOKEN_NOT_PRESENT;
    const TokenDef& def = M().model->tokens[ti];
    std::memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, def.Label(v.serial_index), def.padding);
    Pad(info->manufacturerID, sizeof info->manufacturerID, def.manufacturer, def.padding);
    Pad(info->model, sizeof info->model, def.model, def.padding);
    Pad(info->serialNumber, sizeof info->serialNumber, def.Serial(v.serial_index), def.padding);
    CK_FLAGS flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    // With pin_tries 3, tries left give these flags: 3 gives none, 2 gives COUNT_LOW, 1 gives
    // COUNT_LOW and FINAL_TRY, and 0 gives LOCKED. With pin_tries 0, no PIN flag is ever set.
    if (def.pin_tries > 0) {
      if (v.tries_left <= 0) {
        flags |= CKF_USER_PIN_LOCKED;
      } else {
        if (v.tries_left < def.pin_tries) flags |= CKF_USER_PIN_COUNT_LOW;
        if (v.tries_left == 1) flags |= CKF_USER_PIN_FINAL_TRY;
      }
    }
    info->flags = flags | def.extra_flags;
    unsigned long open = 0;
    // Counts every session of this token, stale ones included, unlike the limit check in
    // C_OpenSession.
    for (const auto& [h, s] : M().sessions) open += s.token == ti;
    info->ulMaxSessionCount = def.max_sessions;  // 0 = CK_EFFECTIVELY_INFINITE
    info->ulSessionCount = open;
    info->ulMaxRwSessionCount = 0;
    info->ulRwSessionCount = 0;
    info->ulMaxPinLen = def.max_pin_len;
    info->ulMinPinLen = def.min_pin_len;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    std::memset(info->utcTime, ' ', sizeof info->utcTime);
    return CKR_OK;
  });
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  // The checks run in order: slot, count pointer, then token presence. The list comes back in
  // configured order, using the same two-call pattern as C_GetSlotList.
  return Dispatch("C_GetMechanismList", {.slot = slot}, [&] {
    int t = TokenBySlot(slot);
    if (t < 0) return CKR_SLOT_ID_INVALID;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (!View(static_cast<size_t>(t)).present) return CKR_TOKEN_NOT_PRESENT;
    const auto& mechs = M().model->tokens[static_cast<size_t>(t)].mechanisms;
    if (list == nullptr) {
      *count = mechs.size();
      return CKR_OK;
    }
    if (*count < mechs.size()) {
      *count = mechs.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(mechs.begin(), mechs.end(), list);
    *count = mechs.size();
    return CKR_OK;
  });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  // Needs no token to be present. Key sizes are fixed, and CKF_SIGN is reported only for
  // mechanisms that SignWithKey can carry out.
  return Dispatch("C_GetMechanismInfo", {.slot = slot, .mechanism = type}, [&] {
    int t = TokenBySlot(slot);
    if (t < 0) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const auto& mechs = M().model->tokens[static_cast<size_t>(t)].mechanisms;
    if (std::find(mechs.begin(), mechs.end(), type) == mechs.end()) return CKR_MECHANISM_INVALID;
    info->ulMinKeySize = 512;
    info->ulMaxKeySize = 4096;
    info->flags = CKF_HW | (IsSupportedSignMechanism(type) ? CKF_SIGN : 0);
    return CKR_OK;
  });
}

// Calls that carry a PIN but that no test token supports: the PIN is still
// recorded, since a test may need to prove it was never sent.
CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR) {
  // Always unsupported, unless a rule answers otherwise.
  return Dispatch("C_InitToken", {.slot = slot, .carries_pin = true, .pin = PinText(pin, len)},
                  [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  return Dispatch("C_InitPIN", {.session = h, .carries_pin = true, .pin = PinText(pin, len)},
                  [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR, CK_ULONG) {
  // Only the old PIN is recorded; the new one is not looked at.
  return Dispatch("C_SetPIN", {.session = h, .carries_pin = true, .pin = PinText(old_pin, old_len)},
                  [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  // Parallel sessions are refused, as PKCS#11 requires CKF_SERIAL_SESSION. Handles come from
  // next_session, so the first session after loading gets 1 and handles are never reused.
  return Dispatch("C_OpenSession", {.slot = slot, .flags = flags}, [&] {
    Module& m = M();
    int t = TokenBySlot(slot);
    if (t < 0) return CKR_SLOT_ID_INVALID;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    size_t ti = static_cast<size_t>(t);
    TokenView v = View(ti);
    if (!v.present) return CKR_TOKEN_NOT_PRESENT;
    const TokenDef& def = m.model->tokens[ti];
    // Sessions of an older epoch are dead: they no longer count.
    unsigned long open = 0;
    for (const auto& [h, s] : m.sessions) open += s.token == ti && s.epoch == v.epoch;
    if (def.max_sessions != 0 && open >= def.max_sessions) return CKR_SESSION_COUNT;
    // A login from an older epoch is dropped here so it cannot come back to life.
    if (m.runtime[ti].logged_in && m.runtime[ti].login_epoch != v.epoch) m.runtime[ti].logged_in = false;
    CK_SESSION_HANDLE h = m.next_session++;
    m.sessions[h] = Session{.token = ti, .flags = flags, .epoch = v.epoch};
    *out = h;
    return CKR_OK;
  });
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
  // A stale session, or one on a pulled token, is still erased, but the code GetSession gave for
  // it is returned.
  return Dispatch("C_CloseSession", {.session = h}, [&] {
    Module& m = M();
    auto it = m.sessions.find(h);
    if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    Session* s = nullptr;
    CK_RV rv = GetSession(h, &s);
    DropSession(it);
    return rv;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  // Presence is not checked, and stale sessions are removed along with the rest. The token's login
  // ends at the same time.
  return Dispatch("C_CloseAllSessions", {.slot = slot}, [&] {
    Module& m = M();
    int t = TokenBySlot(slot);
    if (t < 0) return CKR_SLOT_ID_INVALID;
    std::erase_if(m.sessions, [&](const auto& s) { return s.second.token == static_cast<size_t>(t); });
    m.runtime[static_cast<size_t>(t)].logged_in = false;
    return CKR_OK;
  });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  // The session state follows from CKF_RW_SESSION and the token's login in this copy.
  return Dispatch("C_GetSessionInfo", {.session = h}, [&] {
    Session* s = nullptr;
    TokenView v;
    if (CK_RV rv = GetSession(h, &s, &v); rv != CKR_OK) return rv;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    bool rw = (s->flags & CKF_RW_SESSION) != 0;
    bool user = LoggedIn(s->token, v);
    info->slotID = M().model->tokens[s->token].slot_id;
    info->state = user ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                       : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
    info->flags = s->flags;
    info->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  // A login belongs to the token in this copy of the module and covers every session on it. A
  // CKU_CONTEXT_SPECIFIC login needs an open sign operation and a normal login, and it only marks
  // that operation. Other user types are refused. An existing login is reported before the PIN is
  // checked, so that call costs no try.
  return Dispatch("C_Login", {.session = h, .user_type = user, .carries_pin = true, .pin = PinText(pin, len)}, [&] {
    Session* s = nullptr;
    TokenView v;
    if (CK_RV rv = GetSession(h, &s, &v); rv != CKR_OK) return rv;
    TokenRuntime& r = M().runtime[s->token];
    if (user == CKU_CONTEXT_SPECIFIC) {
      if (!s->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
      if (!LoggedIn(s->token, v)) return CKR_USER_NOT_LOGGED_IN;
      CK_RV rv = CheckPin(s->token, PinText(pin, len));
      if (rv == CKR_OK) s->sign.context_login = true;
      return rv;
    }
    if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (LoggedIn(s->token, v)) return CKR_USER_ALREADY_LOGGED_IN;
    CK_RV rv = CheckPin(s->token, PinText(pin, len));
    if (rv == CKR_OK) {
      r.logged_in = true;
      r.login_epoch = v.epoch;
    }
    return rv;
  });
}

CK_RV Logout(CK_SESSION_HANDLE h) {
  // Ends the login for all sessions of the token in this copy.
  return Dispatch("C_Logout", {.session = h}, [&] {
    Session* s = nullptr;
    TokenView v;
    if (CK_RV rv = GetSession(h, &s, &v); rv != CKR_OK) return rv;
    if (!LoggedIn(s->token, v)) return CKR_USER_NOT_LOGGED_IN;
    M().runtime[s->token].logged_in = false;
    return CKR_OK;
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  // Each attribute is answered on its own. A missing type or a too-small buffer sets ulValueLen to
  // CK_UNAVAILABLE_INFORMATION and moves on to the next attribute. When several attributes fail,
  // the return code is that of the last failure. CKA_CLASS is built from cls rather than stored.
  return Dispatch("C_GetAttributeValue", {.session = h}, [&] {
    Session* s = nullptr;
    TokenView v;
    if (CK_RV rv = GetSession(h, &s, &v); rv != CKR_OK) return rv;
    const ObjectDef* o = Resolve(*s, LoggedIn(s->token, v), obj);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE& a = tmpl[i];
      Bytes value;
      if (a.type == CKA_CLASS) {
        value = UlongBytes(o->cls);
      } else if (auto it = o->attrs.find(a.type); it != o->attrs.end()) {
        value = it->second;
      } else {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      if (a.pValue == nullptr) {
        a.ulValueLen = value.size();
      } else if (a.ulValueLen < value.size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
        a.ulValueLen = value.size();
      }
    }
    return rv;
  });
}

// Compares bytes exactly, length included. An attribute the object lacks means no match, and an
// empty template matches every object.
bool TemplateMatches(const ObjectDef& o, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    Bytes have;
    if (tmpl[i].type == CKA_CLASS) {
      have = UlongBytes(o.cls);
    } else if (auto it = o.attrs.find(tmpl[i].type); it != o.attrs.end()) {
      have = it->second;
    } else {
      return false;
    }
    if (tmpl[i].ulValueLen != have.size()) return false;
    if (!have.empty() && std::memcmp(tmpl[i].pValue, have.data(), have.size()) != 0) return false;
  }
  return true;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  // The check for null values with a nonzero length keeps TemplateMatches from reading a null
  // pointer. Private objects are filtered by the login at this moment; logging in or out later
  // does not change the result list.
  return Dispatch("C_FindObjectsInit", {.session = h}, [&] {
    Session* s = nullptr;
    TokenView v;
    if (CK_RV rv = GetSession(h, &s, &v); rv != CKR_OK) return rv;
    if (s->find.active) return CKR_OPERATION_ACTIVE;
    if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
      if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
    }
    bool user = LoggedIn(s->token, v);
    const auto& objects = M().model->tokens[s->token].objects;
    s->find = FindState{.active = true};
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i].IsPrivate() && !user) continue;
      if (TemplateMatches(objects[i], tmpl, count)) s->find.results.push_back(ObjectHandle(s->token, i));
    }
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  // Returns up to max handles from the list built by C_FindObjectsInit. Once the list runs out, it
  // returns CKR_OK with a count of 0.
  return Dispatch("C_FindObjects", {.session = h, .max_count = max}, [&] {
    Session* s = nullptr;
    if (CK_RV rv = GetSession(h, &s); rv != CKR_OK) return rv;
    if (!s->find.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (count == nullptr || (out == nullptr && max > 0)) return CKR_ARGUMENTS_BAD;
    FindState& f = s->find;
    CK_ULONG n = 0;
    while (n < max && f.pos < f.results.size()) out[n++] = f.results[f.pos++];
    *count = n;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
  // Ends the search; a call without an open search gets CKR_OPERATION_NOT_INITIALIZED.
  return Dispatch("C_FindObjectsFinal", {.session = h}, [&] {
    Session* s = nullptr;
    if (CK_RV rv = GetSession(h, &s); rv != CKR_OK) return rv;
    if (!s->find.active) return CKR_OPERATION_NOT_INITIALIZED;
    s->find = FindState{};
    return CKR_OK;
  });
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  // The mechanism goes into CallInfo before Dispatch, so rules naming a mechanism can match
  // C_SignInit.
  CallInfo info{.session = h};
  if (mech != nullptr) info.mechanism = mech->mechanism;
  return Dispatch("C_SignInit", info, [&] {
    Session* s = nullptr;
    TokenView v;
    if (CK_RV rv = GetSession(h, &s, &v); rv != CKR_OK) return rv;
    if (mech == nullptr) return CKR_ARGUMENTS_BAD;
    if (s->sign.active) return CKR_OPERATION_ACTIVE;
    // The mechanism must be both configured for the token and supported by SignWithKey. Any
    // mechanism parameter is refused.
    const auto& mechs = M().model->tokens[s->token].mechanisms;
    if (std::find(mechs.begin(), mechs.end(), mech->mechanism) == mechs.end() ||
        !IsSupportedSignMechanism(mech->mechanism)) {
      return CKR_MECHANISM_INVALID;
    }
    if (mech->pParameter != nullptr || mech->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    bool user = LoggedIn(s->token, v);
    if (!user) return CKR_USER_NOT_LOGGED_IN;
    size_t index = 0;
    const ObjectDef* o = Resolve(*s, user, key, &index);
    if (o == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (o->cls != CKO_PRIVATE_KEY || !o->key) return CKR_KEY_TYPE_INCONSISTENT;
    if (!o->CanSign()) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    s->sign = SignState{.active = true, .mechanism = mech->mechanism, .object = index};
    return CKR_OK;
  });
}

// The end of a signature, single- or multi-part. A length query or a too
// small buffer keeps the operation; any other outcome ends it.
CK_RV FinishSign(Session* s, const TokenView& v, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  // A missing sig_len, or a login lost since C_SignInit, ends the operation. A key with
  // CKA_ALWAYS_AUTHENTICATE also needs the context-specific login made for this operation. k is
  // the key's maximum signature size, 256 for RSA-2048. A length query keeps context_login, so the
  // next call with a buffer need not log in again.
  const ObjectDef& o = M().model->tokens[s->token].objects[s->sign.object];
  if (sig_len == nullptr) {
    s->sign = SignState{};
    return CKR_ARGUMENTS_BAD;
  }
  if (!LoggedIn(s->token, v) || (o.AlwaysAuthenticate() && !s->sign.context_login)) {
    s->sign = SignState{};
    return CKR_USER_NOT_LOGGED_IN;
  }
  CK_ULONG k = static_cast<CK_ULONG>(EVP_PKEY_get_size(o.key.get()));
  if (sig == nullptr) {
    *sig_len = k;
    return CKR_OK;
  }
  if (*sig_len < k) {
    *sig_len = k;
    return CKR_BUFFER_TOO_SMALL;
  }
  Bytes out;
  CK_RV rv = SignWithKey(o.key.get(), s->sign.mechanism, s->sign.data, &out);
  // Once signing has been tried, the operation ends whether it succeeded or not.
  s->sign = SignState{};
  if (rv != CKR_OK) return rv;
  std::memcpy(sig, out.data(), out.size());
  *sig_len = out.size();
  return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  // Replaces any input already stored rather than adding to it. After a length query, the next
  // C_Sign therefore signs its own data again.
  return Dispatch("C_Sign", {.session = h}, [&] {
    Session* s = nullptr;
    TokenView v;
    if (CK_RV rv = GetSession(h, &s, &v); rv != CKR_OK) return rv;
    if (!s->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (data == nullptr && len > 0) {
      s->sign = SignState{};
      return CKR_ARGUMENTS_BAD;
    }
    s->sign.data.assign(reinterpret_cast<const char*>(data), data == nullptr ? 0 : len);
    return FinishSign(s, v, sig, sig_len);
  });
}

CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
  // Only collects input. The login and the key's rules are checked when C_SignFinal finishes the
  // operation.
  return Dispatch("C_SignUpdate", {.session = h}, [&] {
    Session* s = nullptr;
    if (CK_RV rv = GetSession(h, &s); rv != CKR_OK) return rv;
    if (!s->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (part == nullptr && len > 0) {
      s->sign = SignState{};
      return CKR_ARGUMENTS_BAD;
    }
    if (part != nullptr) s->sign.data.append(reinterpret_cast<const char*>(part), len);
    return CKR_OK;
  });
}

CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  // Signs what C_SignUpdate collected, which may be nothing.
  return Dispatch("C_SignFinal", {.session = h}, [&] {
    Session* s = nullptr;
    TokenView v;
    if (CK_RV rv = GetSession(h, &s, &v); rv != CKR_OK) return rv;
    if (!s->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    return FinishSign(s, v, sig, sig_len);
  });
}

// Declared ahead because MakeFunctionList stores its address.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out);

// Wraps the function name in a type, because a string literal cannot be used as a template
// argument directly.
#define MOCK_NAME(fn)                                \
  struct fn##_Name {                                 \
    static constexpr const char* value = #fn;        \
  };
// CK_<name> is the function pointer type from pkcs11.h for that table entry.
#define MOCK_UNSUPPORTED(fn) fl.fn = &UnsupportedOf<fn##_Name, CK_##fn>::Fn

// One name type for each entry that only answers CKR_FUNCTION_NOT_SUPPORTED.
MOCK_NAME(C_GetOperationState)
MOCK_NAME(C_SetOperationState)
MOCK_NAME(C_CreateObject)
MOCK_NAME(C_CopyObject)
MOCK_NAME(C_DestroyObject)
MOCK_NAME(C_GetObjectSize)
MOCK_NAME(C_SetAttributeValue)
MOCK_NAME(C_EncryptInit)
MOCK_NAME(C_Encrypt)
MOCK_NAME(C_EncryptUpdate)
MOCK_NAME(C_EncryptFinal)
MOCK_NAME(C_DecryptInit)
MOCK_NAME(C_Decrypt)
MOCK_NAME(C_DecryptUpdate)
MOCK_NAME(C_DecryptFinal)
MOCK_NAME(C_DigestInit)
MOCK_NAME(C_Digest)
MOCK_NAME(C_DigestUpdate)
MOCK_NAME(C_DigestKey)
MOCK_NAME(C_DigestFinal)
MOCK_NAME(C_SignRecoverInit)
MOCK_NAME(C_SignRecover)
MOCK_NAME(C_VerifyInit)
MOCK_NAME(C_Verify)
MOCK_NAME(C_VerifyUpdate)
MOCK_NAME(C_VerifyFinal)
MOCK_NAME(C_VerifyRecoverInit)
MOCK_NAME(C_VerifyRecover)
MOCK_NAME(C_DigestEncryptUpdate)
MOCK_NAME(C_DecryptDigestUpdate)
MOCK_NAME(C_SignEncryptUpdate)
MOCK_NAME(C_DecryptVerifyUpdate)
MOCK_NAME(C_GenerateKey)
MOCK_NAME(C_GenerateKeyPair)
MOCK_NAME(C_WrapKey)
MOCK_NAME(C_UnwrapKey)
MOCK_NAME(C_DeriveKey)
MOCK_NAME(C_SeedRandom)
MOCK_NAME(C_GenerateRandom)
MOCK_NAME(C_GetFunctionStatus)
MOCK_NAME(C_CancelFunction)
MOCK_NAME(C_WaitForSlotEvent)

CK_FUNCTION_LIST MakeFunctionList() {
  // Value-initialised so that no entry is left with garbage; every entry is then assigned.
  CK_FUNCTION_LIST fl{};
  fl.version = {2, 40};
  fl.C_Initialize = &Initialize;
  fl.C_Finalize = &Finalize;
  fl.C_GetInfo = &GetInfo;
  fl.C_GetFunctionList = &GetFunctionList;
  fl.C_GetSlotList = &GetSlotList;
  fl.C_GetSlotInfo = &GetSlotInfo;
  fl.C_GetTokenInfo = &GetTokenInfo;
  fl.C_GetMechanismList = &GetMechanismList;
  fl.C_GetMechanismInfo = &GetMechanismInfo;
  fl.C_InitToken = &InitToken;
  fl.C_InitPIN = &InitPIN;
  fl.C_SetPIN = &SetPIN;
  fl.C_OpenSession = &OpenSession;
  fl.C_CloseSession = &CloseSession;
  fl.C_CloseAllSessions = &CloseAllSessions;
  fl.C_GetSessionInfo = &GetSessionInfo;
  fl.C_Login = &Login;
  fl.C_Logout = &Logout;
  fl.C_GetAttributeValue = &GetAttributeValue;
  fl.C_FindObjectsInit = &FindObjectsInit;
  fl.C_FindObjects = &FindObjects;
  fl.C_FindObjectsFinal = &FindObjectsFinal;
  fl.C_SignInit = &SignInit;
  fl.C_Sign = &Sign;
  fl.C_SignUpdate = &SignUpdate;
  fl.C_SignFinal = &SignFinal;
  MOCK_UNSUPPORTED(C_GetOperationState);
  MOCK_UNSUPPORTED(C_SetOperationState);
  MOCK_UNSUPPORTED(C_CreateObject);
  MOCK_UNSUPPORTED(C_CopyObject);
  MOCK_UNSUPPORTED(C_DestroyObject);
  MOCK_UNSUPPORTED(C_GetObjectSize);
  MOCK_UNSUPPORTED(C_SetAttributeValue);
  MOCK_UNSUPPORTED(C_EncryptInit);
  MOCK_UNSUPPORTED(C_Encrypt);
  MOCK_UNSUPPORTED(C_EncryptUpdate);
  MOCK_UNSUPPORTED(C_EncryptFinal);
  MOCK_UNSUPPORTED(C_DecryptInit);
  MOCK_UNSUPPORTED(C_Decrypt);
  MOCK_UNSUPPORTED(C_DecryptUpdate);
  MOCK_UNSUPPORTED(C_DecryptFinal);
  MOCK_UNSUPPORTED(C_DigestInit);
  MOCK_UNSUPPORTED(C_Digest);
  MOCK_UNSUPPORTED(C_DigestUpdate);
  MOCK_UNSUPPORTED(C_DigestKey);
  MOCK_UNSUPPORTED(C_DigestFinal);
  MOCK_UNSUPPORTED(C_SignRecoverInit);
  MOCK_UNSUPPORTED(C_SignRecover);
  MOCK_UNSUPPORTED(C_VerifyInit);
  MOCK_UNSUPPORTED(C_Verify);
  MOCK_UNSUPPORTED(C_VerifyUpdate);
  MOCK_UNSUPPORTED(C_VerifyFinal);
  MOCK_UNSUPPORTED(C_VerifyRecoverInit);
  MOCK_UNSUPPORTED(C_VerifyRecover);
  MOCK_UNSUPPORTED(C_DigestEncryptUpdate);
  MOCK_UNSUPPORTED(C_DecryptDigestUpdate);
  MOCK_UNSUPPORTED(C_SignEncryptUpdate);
  MOCK_UNSUPPORTED(C_DecryptVerifyUpdate);
  MOCK_UNSUPPORTED(C_GenerateKey);
  MOCK_UNSUPPORTED(C_GenerateKeyPair);
  MOCK_UNSUPPORTED(C_WrapKey);
  MOCK_UNSUPPORTED(C_UnwrapKey);
  MOCK_UNSUPPORTED(C_DeriveKey);
  MOCK_UNSUPPORTED(C_SeedRandom);
  MOCK_UNSUPPORTED(C_GenerateRandom);
  MOCK_UNSUPPORTED(C_GetFunctionStatus);
  MOCK_UNSUPPORTED(C_CancelFunction);
  MOCK_UNSUPPORTED(C_WaitForSlotEvent);
  return fl;
}

// Built when the library loads, so C_GetFunctionList works before C_Initialize.
CK_FUNCTION_LIST g_functions = MakeFunctionList();

// Not dispatched, so this call is neither counted, logged nor scriptable.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = &g_functions;
  return CKR_OK;
}

}  // namespace
}  // namespace pkcs11mock

// Loaders look this symbol up by name. Default visibility exports it even when the rest of the
// library is hidden.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  return pkcs11mock::GetFunctionList(out);
}
