// The endpoints that log in, choose a certificate, sign raw data and log out.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <charconv>
#include <ctime>

#include "common/log.h"
#include "common/text.h"
#include "web/errors.h"
#include "web/form.h"
#include "web/handler.h"
#include "web/respond.h"
#include "web/status_map.h"

namespace web {
namespace {

constexpr const char* kDocumentsOnly =
    "confirmarea de pe ecran permite doar semnarea documentelor PDF; pentru alte date folosește PIN-ul";

// A decimal integer with an optional sign, as the whole text; false when it
// is not one or does not fit.
template <class Int>
bool ParseDecimal(std::string_view s, Int& out) {
  // from_chars accepts a leading '-' but never a '+', so the '+' is dropped here first. A lone "+"
  // then fails as empty. For example, "+7" gives 7, and "7x" fails because end stops before the
  // 'x'.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

Form ReadRequestForm(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
  Form form = ReadForm(req, body, kMaxFormBytes);
  // Whatever was left unread must not be taken for the next request.
  if (!form.complete) res.set_header("Connection", "close");
  return form;
}

// A distinguished name as comma-separated attribute=value pairs, most
// specific first, keeping UTF-8 (Romanian names) readable.
std::string NameText(X509_NAME* name) {
  if (!name) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  // The RFC 2253 flags print the most specific attribute first. Clearing ASN1_STRFLGS_ESC_MSB
  // leaves bytes above 0x7F unescaped, so UTF-8 passes through as it is.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory BIO's data carries no terminating NUL, so the string is built from the returned
  // length. A non-positive length gives an empty string.
  std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  // A null time, or one OpenSSL cannot convert, yields an empty string.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void ChipkeyHandler::Authenticate(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& body) {
  Form form = ReadRequestForm(req, res, body);
  const std::string pin = form.Value("pin");
  const std::string slotText = form.Value("slot_id");
  if (pin.empty()) return WriteJSON(res, 400, ErrorBody("PIN is required"));
  if (slotText.empty()) return WriteJSON(res, 400, ErrorBody("Slot ID is required"));
  long long slotSigned = 0;
  unsigned long slot = 0;
  // The slot must parse both as a non-negative long long and as an unsigned long. Text that is not
  // a whole number, or is negative such as "-1", gets a 400.
  if (!ParseDecimal(slotText, slotSigned) || slotSigned < 0 || !ParseDecimal(slotText, slot)) {
    return WriteJSON(res, 400, ErrorBody("Invalid slot ID"));
  }

  std::unique_lock lock(deviceMu_);
  // Only one API session exists at a time. A new login deletes the previous session and logs the
  // token out, ignoring any failure of that logout.
  if (!activeSession_.empty()) {
    sessions_->Delete(activeSession_);
    (void)client_->Logout();
    activeSession_.clear();
  }
  int module = -1;
  // An absent, malformed or negative module_index becomes -1.
  if (!ParseDecimal(form.Value("module_index"), module) || module < 0) module = -1;

  // Slot and module are set under deviceMu_ before Authenticate, which uses them.
  client_->SetSlot(slot);
  client_->SetModule(module);
  // A client that checks the PIN off the token may wait a long time (the
  // tray's supervisor opening the session); the other pages, the health
  // probe first, must keep answering meanwhile.
  const bool onDevice = client_->AuthenticateUsesDevice();
  if (!onDevice) lock.unlock();
  auto st = client_->Authenticate(pin);
  // The lock is taken back before the result is used, so the session grant below runs under
  // deviceMu_.
  if (!onDevice) lock.lock();
  if (!st) {
    auto j = pkcs11ErrorResponse(st.error(), st.error().text());
    j["success"] = false;
    // A blocked-logins error answers 429. Every other login failure answers 401, with the token
    // error details from pkcs11ErrorResponse.
    return WriteJSON(res, common::Is(st.error(), ErrWebLoginsBlocked) ? 429 : 401, j);
  }
  // The session is tied to the client's current session generation. If none can be created, the
  // token is logged out again, so the login is not kept without a session to use it.
  auto id = grantSession(-1, false, client_->SessionGeneration());
  if (!id) {
    (void)client_->Logout();
    return WriteJSON(res, 500, ErrorBody("Failed to create session"));
  }
  nlohmann::ordered_json j;
  j["success"] = true;
  j["message"] = "Successfully authenticated with smart card";
  j["token"] = *id;
  WriteJSON(res, 200, j);
}

void ChipkeyHandler::ListCertificates(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(deviceMu_);
  // The session is checked while deviceMu_ is held, before the token is queried.
  if (!getSession(req)) return WriteJSON(res, 401, ErrorBody(kSessionNotActive));
  auto certs = client_->ListCertificates();
  if (!certs) return WriteJSON(res, HttpStatus(certs.error()), ErrorBody(certs.error().text()));
  auto list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < certs->size(); ++i) {
    const auto& c = (*certs)[i];
    X509* x = c.Cert.x509();
    nlohmann::ordered_json e;
    // The index is the certificate's position in this listing, which SelectCertificate expects.
    // That endpoint accepts only 0 to 2.
    e["index"] = i;
    e["label"] = c.Label;
    // A certificate with no parsed X509 reports empty subject, issuer and dates.
    e["subject"] = x ? NameText(X509_get_subject_name(x)) : "";
    e["issuer"] = x ? NameText(X509_get_issuer_name(x)) : "";
    e["notBefore"] = x ? TimeText(X509_get0_notBefore(x)) : "";
    e["notAfter"] = x ? TimeText(X509_get0_notAfter(x)) : "";
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json j;
  j["success"] = true;
  j["certificates"] = std::move(list);
  WriteJSON(res, 200, j);
}

void ChipkeyHandler::SelectCertificate(const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& body) {
  Form form = ReadRequestForm(req, res, body);
  std::lock_guard lock(deviceMu_);
  auto session = getSession(req);
  if (!session) return WriteJSON(res, 401, ErrorBody(kSessionNotActive));
  const std::string index = form.Value("index");
  if (index.empty()) return WriteJSON(res, 400, ErrorBody("Certificate index is required"));
  // The list is fetched afresh, so the index refers to the token's current order.
  auto certs = client_->ListCertificates();
  if (!certs) return WriteJSON(res, HttpStatus(certs.error()), ErrorBody(certs.error().text()));
  // Only the first three certificates can be chosen through the API.
  if (index != "0" && index != "1" && index != "2") {
    return WriteJSON(res, 400, ErrorBody("Invalid certificate index"));
  }
  // The index is exactly one digit, so subtracting '0' gives its value, for example "2" becomes 2.
  const size_t i = static_cast<size_t>(index[0] - '0');
  if (i >= certs->size()) return WriteJSON(res, 400, ErrorBody("Certificate index out of range"));
  const auto& chosen = (*certs)[i];
  if (auto st = client_->SelectCertificate(chosen); !st) {
    return WriteJSON(res, HttpStatus(st.error()), ErrorBody(st.error().text()));
  }
  (void)sessions_->Update(session->ID, [&](Session& s) { s.SelectedCert = chosen; });
  nlohmann::ordered_json j;
  j["success"] = true;
  j["message"] = "Certificate selected successfully";
  j["label"] = chosen.Label;
  WriteJSON(res, 200, j);
}

void ChipkeyHandler::SignData(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& body) {
  Form form = ReadRequestForm(req, res, body);
  std::lock_guard lock(deviceMu_);
  auto session = getSession(req);
  if (!session) return WriteJSON(res, 401, ErrorBody(kSessionNotActive));
  // The user confirmed documents by name; raw bytes they never saw are not
  // covered by that.
  if (session->DocumentsOnly) return WriteJSON(res, 403, ErrorBody(kDocumentsOnly));
  const std::string data = form.Value("data");
  if (data.empty()) return WriteJSON(res, 400, ErrorBody("Data to sign is required"));

  auto sig = client_->SignData(data);
  const std::string signer = currentSigner();
  // An event is emitted for success and for failure alike. It records only the data's size, plus
  // the error text when signing failed.
  emit(events::NowEvent("data", events::DataDocument(data.size()), signer, sig.has_value(),
                        sig ? std::string() : sig.error().text()));
  if (!sig) return WriteJSON(res, HttpStatus(sig.error()), pkcs11ErrorResponse(sig.error(), sig.error().text()));
  nlohmann::ordered_json j;
  j["success"] = true;
  j["signature"] = common::Base64Encode(*sig);
  WriteJSON(res, 200, j);
}

void ChipkeyHandler::Logout(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& body) {
  // Logging out acts only when the bearer token is the active session. A missing or different
  // token still gets 200 and leaves the token untouched.
  const std::string token = bearerToken(req.get_header_value("Authorization"));
  (void)ReadRequestForm(req, res, body);  // nothing in it is used
  std::lock_guard lock(deviceMu_);
  if (token.empty() || token != activeSession_) {
    nlohmann::ordered_json j;
    j["success"] = true;
    j["message"] = "Logged out";
    return WriteJSON(res, 200, j);
  }
  // If the token's logout fails, the session is kept and the answer is 500.
  if (auto st = client_->Logout(); !st) {
    return WriteJSON(res, 500, ErrorBody("Failed to logout from smart card"));
  }
  sessions_->Delete(activeSession_);
  activeSession_.clear();
  nlohmann::ordered_json j;
  j["success"] = true;
  j["message"] = "Logged out successfully";
  WriteJSON(res, 200, j);
}

}  // namespace web
