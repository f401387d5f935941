// The local HTTP API: the handler shared by every endpoint, the route table
// with its origin check, and how serving starts and stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/error.h"
#include "events/bus.h"
#include "pkcs11/types.h"
#include "web/session.h"

namespace web {

// What a page asks the user to confirm on this computer.
struct ApprovalRequest {
  std::vector<std::string> Documents;  // trimmed names, none empty
  std::string Reason;                  // trimmed
  std::string Origin;                  // the request's Origin as sent
};

// Asks the user to confirm a signing request; true when confirmed.
using Approver = std::function<bool(const ApprovalRequest&)>;
// Confirms and performs pairing with the portal account behind the code.
// Returns ErrEnrollmentCancelled (or an error wrapping it) when the user
// declined.
using Enroller = std::function<common::Status(const std::string& code, const std::string& origin)>;

// Told how long each stage of a PDF signing request took ("upload", "read",
// "fonts", the engine's stages, "answer"); benchmarks use it.
using StageObserver = std::function<void(std::string_view stage, std::chrono::nanoseconds took)>;

class UploadSlots;

extern const common::Error ErrEnrollmentCancelled;  // "împerecherea a fost anulată pe calculator"
// A token client refuses logins from pages until the user acts at the agent
// itself (too many wrong PINs were sent from pages); /api/authenticate
// answers 429 with its text.
extern const common::Error ErrWebLoginsBlocked;

inline constexpr size_t maxApprovalDocs = 200;

// The origin entries trusted by the API: the portal application host, the
// portal domain, its subdomains, localhost and 127.0.0.1.
std::vector<std::string> AllowedOrigins();

// The PKCS#11 module search list of this computer.
std::vector<std::string> GetPKCS11Paths();

class ChipkeyHandler {
 public:
  explicit ChipkeyHandler(std::shared_ptr<pkcs11::ChipkeyClientInterface> client,
                          std::shared_ptr<SessionStore> sessions);

  // Install before serving. The tray sets the approver and the enroller;
  // the console program only the bus.
  void SetApprover(Approver approver);
  void SetEnroller(Enroller enroller);
  void SetEventBus(std::shared_ptr<events::Bus> bus);
  void SetStageObserver(StageObserver observer);

  // The largest PDF /api/sign-pdf takes (CHIPKEY_MAX_PDF_BYTES when the
  // handler was made, else kDefaultMaxPDFBytes), and the largest body that
  // may carry it.
  size_t MaxPDFBytes() const { return maxPDFBytes_; }
  size_t MaxUploadBytes() const;
  // Whether the route takes a PDF upload, so its body may reach
  // MaxUploadBytes rather than the 64 MiB of every other route:
  // /api/sign-pdf, /api/extend-pdf and the routes added (before serving)
  // with AddUploadRoute, such as a measuring tool's own.
  bool IsUploadRoute(std::string_view path) const;
  void AddUploadRoute(std::string path);

  struct TokenState {
    bool connected = false;
    std::string label;  // token label, else its model, else "conectat"/""
  };
  // Whether a token is present and how to name it (the dashboard polls it).
  TokenState TokenStatus();

  SessionStore& sessions() { return *sessions_; }
  pkcs11::ChipkeyClientInterface& client() { return *client_; }

  // Endpoints; routes are in NewRouter.
  void About(const httplib::Request& req, httplib::Response& res);
  void Health(const httplib::Request& req, httplib::Response& res);
  void ListChipkeys(const httplib::Request& req, httplib::Response& res);
  void Diagnostics(const httplib::Request& req, httplib::Response& res);
  void Authenticate(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void Logout(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void ListCertificates(const httplib::Request& req, httplib::Response& res);
  void SelectCertificate(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void SignData(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void SignPDF(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  // POST /api/extend-pdf: adds the long-term updates to a signed PDF.
  void ExtendPDF(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void Approve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void Enroll(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);

 private:

  std::string currentSigner();
  void emit(const events::SignEvent& e);
  StageObserver stageObserver() const;
  // The active session, when the request's bearer token names it, it has
  // not expired and the token session it was made over is still the
  // client's. Call with deviceMu_ held.
  std::optional<Session> getSession(const httplib::Request& req);
  // Ends the active session (if any) and makes a new one active, bound to
  // the client's token session of the given generation; a grant
  // (remaining >= 0) signs only the named documents. Call with deviceMu_
  // held.
  common::Result<std::string> grantSession(int64_t remaining, bool documentsOnly, uint64_t generation,
                                           std::vector<std::string> documents = {});

  std::shared_ptr<pkcs11::ChipkeyClientInterface> client_;
  std::shared_ptr<SessionStore> sessions_;

  mutable std::mutex hooksMu_;  // guards approver_, enroller_, bus_, stageObserver_
  Approver approver_;
  Enroller enroller_;
  std::shared_ptr<events::Bus> bus_;
  StageObserver stageObserver_;

  const size_t maxPDFBytes_;
  std::set<std::string, std::less<>> uploadRoutes_;
  // PDF bodies held in memory at once; shared with the answers that still
  // send from one.
  std::shared_ptr<UploadSlots> uploads_;

  std::mutex deviceMu_;  // serialises client_ use and guards activeSession_
  std::string activeSession_;
};

// A handler over a ChipkeyClient that loads the given modules (console
// program); the client's error is returned unchanged.
common::Result<std::shared_ptr<ChipkeyHandler>> NewChipkeyHandler(const std::vector<std::string>& modulePaths);
// A handler over any token client (tray program, tests).
std::shared_ptr<ChipkeyHandler> NewChipkeyHandlerWithClient(std::shared_ptr<pkcs11::ChipkeyClientInterface> client);
// The same with a session store of the caller's (tests inject a clock).
std::shared_ptr<ChipkeyHandler> NewChipkeyHandlerWithClient(std::shared_ptr<pkcs11::ChipkeyClientInterface> client,
                                                            std::shared_ptr<SessionStore> sessions);

// Installs the route table, the Host and origin checks and the recovery layer
// on srv, which listens on listenHost (as Listener::Host gives it) and port.
void NewRouter(std::shared_ptr<ChipkeyHandler> handler, httplib::Server& srv, const std::string& listenHost,
               int port);

extern const common::Error ErrAddressInUse;  // the listen address is taken
extern const common::Error ErrServerClosed;  // serving ended through Close()

// A bound TCP listener ("host:port", ":port", "[::1]:port"; port 0 picks a
// free one), ready to be served on.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // Stops serving; safe from any thread and more than once.
  void Close();

  httplib::Server& server() { return *server_; }

 private:
  friend common::Result<std::unique_ptr<Listener>> Listen(const std::string& address);
  friend common::Status ServeWith(std::shared_ptr<ChipkeyHandler> handler, Listener& listener, bool quiet);
  Listener() = default;
  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  int port_ = 0;

  std::mutex mu_;  // guards fd_, closed_, served_
  int fd_ = -1;    // the bound socket, owned by the server once served
  bool closed_ = false;
  bool served_ = false;
};

// Binds a listener; an address already taken gives an error that Is
// ErrAddressInUse.
common::Result<std::unique_ptr<Listener>> Listen(const std::string& address);

// Serves the API on the listener until it fails or is closed (then
// ErrServerClosed). Serve logs one line per request to the process log;
// ServeQuiet writes nothing.
common::Status Serve(std::shared_ptr<ChipkeyHandler> handler, Listener& listener);
common::Status ServeQuiet(std::shared_ptr<ChipkeyHandler> handler, Listener& listener);

}  // namespace web
