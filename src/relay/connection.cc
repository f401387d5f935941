/*
 * Implements Connection as a Session over either TLS or plain TCP, each Session with its own
 * io_context and one thread running it. Public calls post work to that thread and block on a
 * promise the handler fulfils, so every use of the stream, the timers and the queue stays on one
 * thread. Dialling chains resolve, connect, TLS with host and pin checks, and the WebSocket
 * upgrade under one timer. Writes queue up with one in flight. Read and write deadlines close the
 * whole connection, and generation counters discard timer completions that are out of date.
 */
#include "relay/connection.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <thread>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/crypto.h"
#include "common/text.h"

namespace relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using common::Errorf;
using common::Fail;

// Only "localhost", in any case, or a literal loopback address passes. Other names are not
// resolved here, so they count as not loopback.
bool isLoopbackHost(std::string_view host) {
  if (common::ToLowerAscii(host) == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

common::Result<BrokerURL> parseBrokerURL(std::string_view url) {
  BrokerURL out;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(Errorf("bad broker URL {}: no scheme", common::Quote(url)));
  std::string scheme = common::ToLowerAscii(url.substr(0, sep));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme == "ws") {
    out.tls = false;
  } else {
    return Fail(Errorf("bad broker URL {}: scheme {} is neither wss nor ws", common::Quote(url), common::Quote(scheme)));
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first '/' or '?'. With neither, the target is "/". A URL whose
  // authority is followed directly by a query gets "/" put in front of the query on the next line.
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() == '?') out.target.insert(0, "/");
  // Any '@' refuses the URL, so user information can never become part of the host.
  if (authority.find('@') != std::string_view::npos) return Fail(Errorf("bad broker URL {}: user information", common::Quote(url)));
  std::string_view port;
  // For a bracketed IPv6 literal the brackets are stripped from host, and anything after ']' must
  // be ":port".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("bad broker URL {}: unclosed [", common::Quote(url)));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("bad broker URL {}: bad port", common::Quote(url)));
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Fail(Errorf("bad broker URL {}: no host", common::Quote(url)));
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    // Checking for at most five digits first keeps stoi from overflowing. The range 1..65535 then
    // refuses both "0" and "65536".
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(port)) == 0 ||
        std::stoi(std::string(port)) > 65535) {
      return Fail(Errorf("bad broker URL {}: bad port {}", common::Quote(url), common::Quote(port)));
    }
    out.port = std::string(port);
  }
  if (!out.tls && !isLoopbackHost(out.host)) {
    return Fail(Errorf("ws:// is allowed only on a loopback host, not {}; the broker must be reached over wss://",
                       common::Quote(out.host)));
  }
  return out;
}

namespace {

// This hashes the DER SubjectPublicKeyInfo with SHA-256 and encodes it in base64, the form of
// Dialer::pinSPKISHA256. An encoding failure returns "", which never equals a pin, because an
// empty pin skips the check entirely.
std::string SPKISHA256(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return common::Base64Encode(common::Digest(common::Hash::SHA256, bytes));
}

template <bool kTLS>
class Session final : public Connection {
  using Next = std::conditional_t<kTLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Clock = std::chrono::steady_clock;

 public:
  // Members are built in declaration order: ioc_ comes before everything bound to it, and tls_
  // comes before ws_, whose TLS stream takes it. thread_ starts ioc_.run() last, and the work
  // guard keeps run() from returning while no operation is pending.
  Session(const Dialer& dialer, BrokerURL url)
      : dialer_(dialer),
        url_(std::move(url)),
        tls_(MakeContext()),
        resolver_(ioc_),
        ws_(MakeStream(ioc_, tls_)),
        dialTimer_(ioc_),
        readTimer_(ioc_),
        writeTimer_(ioc_),
        work_(asio::make_work_guard(ioc_)),
        thread_([this] { ioc_.run(); }) {}

  // The order is needed: Close posts CloseNow, and resetting the guard lets run() return once the
  // queued handlers, including that one, have run. Joining before the reset would never return.
  ~Session() override {
    Close();
    work_.reset();
    thread_.join();
  }

  // The promise lives in this frame, and the I/O thread keeps only a pointer to it. This holds
  // because result.get() blocks until FinishDial sets the promise.
  common::Status DoDial() {
    std::promise<common::Status> done;
    auto result = done.get_future();
    asio::post(ioc_, [this, &done] { StartDial(done); });
    return result.get();
  }

  common::Status Write(std::string text, std::optional<milliseconds> limit) override {
    {
      std::unique_lock lock(roomMu_);
      // At most kSendQueueLimit callers can be inside Write at once. The 65th waits here until one
      // returns, or gets a failure once closing_ is set.
      roomCv_.wait(lock, [&] { return writers_ < kSendQueueLimit || closing_; });
      if (closing_) return Fail("write: use of closed network connection");
      ++writers_;
    }
    auto item = std::make_unique<Outgoing>();
    item->text = std::move(text);
    item->limit = limit;
    auto result = item->done.get_future();
    // The item is passed as a raw pointer and wrapped again on the I/O thread, where Enqueue takes
    // ownership.
    asio::post(ioc_, [this, it = item.release()] { Enqueue(std::unique_ptr<Outgoing>(it)); });
    common::Status st = result.get();
    {
      std::lock_guard lock(roomMu_);
      --writers_;
    }
    // One returning writer frees exactly one slot, so one waiter is woken.
    roomCv_.notify_one();
    return st;
  }

  common::Result<std::string> Read() override {
    std::promise<common::Result<std::string>> done;
    auto result = done.get_future();
    asio::post(ioc_, [this, &done] { StartRead(done); });
    return result.get();
  }

  void SetReadDeadline(milliseconds d) override {
    // The deadline counts from the caller's call, not from when the I/O thread runs the handler.
    auto at = Clock::now() + d;
    asio::post(ioc_, [this, at] { ArmRead(at); });
  }

  void ExtendOnPing(milliseconds d) override {
    asio::post(ioc_, [this, d] { pingExtension_ = d; });
  }

  void Close() override {
    // Blocked writers are released at once on the calling thread. The socket itself is closed
    // later on the I/O thread.
    StopWriters();
    asio::post(ioc_, [this] { CloseNow(); });
  }

 private:
  struct Outgoing {
    std::string text;
    std::optional<milliseconds> limit;  // counted from when the write starts
    std::promise<common::Status> done;
  };

  // Writers waiting for room give up: the connection is closing.
  void StopWriters() {
    {
      std::lock_guard lock(roomMu_);
      closing_ = true;
    }
    roomCv_.notify_all();
  }

  // The system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR apply) and
  // chain verification. Set before the stream exists: the TLS connection
  // object copies the verification mode when it is made.
  static ssl::context MakeContext() {
    ssl::context ctx(ssl::context::tls_client);
    if constexpr (kTLS) {
      ctx.set_default_verify_paths();
      ctx.set_verify_mode(ssl::verify_peer);
    }
    return ctx;
  }

  static websocket::stream<Next> MakeStream(asio::io_context& ioc, ssl::context& tls) {
    if constexpr (kTLS) {
      return websocket::stream<Next>(ioc, tls);
    } else {
      (void)tls;
      return websocket::stream<Next>(ioc);
    }
  }

  // ---- dialling: resolve, connect, TLS, upgrade under one deadline ----

  void StartDial(std::promise<common::Status>& done) {
    // A non-null dialDone_ marks a dial in progress. The timer handler tests it, so a timeout
    // firing after FinishDial does nothing.
    dialDone_ = &done;
    dialTimer_.expires_after(dialer_.handshake);
    dialTimer_.async_wait([this](beast::error_code ec) {
      if (ec || dialDone_ == nullptr) return;
      // The flag makes StepError report the failed step as DeadlineExceeded. Closing the socket
      // aborts whichever step is pending: connect, TLS or upgrade.
      dialTimedOut_ = true;
      resolver_.cancel();
      beast::get_lowest_layer(ws_).close();
    });
    resolver_.async_resolve(url_.host, url_.port,
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return FinishDial(Fail(StepError("resolve " + url_.host, ec)));
                              beast::get_lowest_layer(ws_).async_connect(
                                  results, [this](beast::error_code ec2, const tcp::endpoint&) { OnConnect(ec2); });
                            });
  }

  void OnConnect(beast::error_code ec) {
    if (ec) return FinishDial(Fail(StepError("dial tcp " + url_.host + ":" + url_.port, ec)));
    // A frame larger than one segment (a signed PDF) would otherwise wait
    // for the broker's delayed acknowledgement before its last piece leaves.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTLS) {
      // The certificate must name the host we dialled.
      SSL* ssl = ws_.next_layer().native_handle();
      // A host name gets SNI and a host-name check. An IP literal gets an IP address check and no
      // SNI, since SNI takes only names.
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      boost::system::error_code ipErr;
      asio::ip::make_address(url_.host, ipErr);
      if (ipErr) {
        SSL_set_tlsext_host_name(ssl, url_.host.c_str());
        SSL_set1_host(ssl, url_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str());
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code ec2) { OnTLS(ec2); });
    } else {
      Upgrade();
    }
  }

  void OnTLS(beast::error_code ec) {
    if constexpr (kTLS) {
      SSL* ssl = ws_.next_layer().native_handle();
      if (ec) {
        std::string what = ec.message();
        // The verification result is added so a certificate refusal says why, not only that the
        // handshake failed.
        if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
          what += fmt::format(" ({})", X509_verify_cert_error_string(v));
        }
        return FinishDial(Fail(dialTimedOut_ ? StepError("tls handshake", ec)
                                             : Errorf(common::ErrorKind::Unavailable, "tls handshake: {}", what)));
      }
      if (!dialer_.pinSPKISHA256.empty()) {
        // Only certificates of the verified chain count: what the server
        // sent beyond it proves nothing.
        bool pinned = false;
        // A null verified chain leaves pinned false, so the dial fails with PermissionDenied
        // rather than going ahead unpinned.
        if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
          for (int i = 0; i < sk_X509_num(chain) && !pinned; ++i) {
            pinned = SPKISHA256(sk_X509_value(chain, i)) == dialer_.pinSPKISHA256;
          }
        }
        if (!pinned) return FinishDial(Fail(common::ErrorKind::PermissionDenied, std::string(kSPKIMismatch)));
      }
    }
    (void)ec;
    Upgrade();
  }

  void Upgrade() {
    // This is set before the upgrade. A longer message then fails Read with message_too_big, which
    // StartRead turns into ResourceExhausted.
    ws_.read_message_max(dialer_.maxMessage);
    // An IPv6 literal is put back in brackets for the Host header. The port is added only when it
    // differs from the scheme's default.
    std::string hostHeader = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (url_.port != (kTLS ? "443" : "80")) hostHeader += ":" + url_.port;
    ws_.async_handshake(hostHeader, url_.target, [this](beast::error_code ec) {
      if (ec) return FinishDial(Fail(StepError("websocket handshake", ec)));
      // From here the connection's own deadlines apply, not the dial's.
      websocket::stream_base::timeout opt{};
      opt.handshake_timeout = dialer_.handshake;
      // Beast's own idle timeout and keep-alive pings are off, so only ArmRead's timer ends a
      // silent connection.
      opt.idle_timeout = websocket::stream_base::none();
      opt.keep_alive_pings = false;
      ws_.set_option(opt);
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        // Each ping re-arms the read deadline once ExtendOnPing has set a positive extension.
        // Before that, pings do not move it.
        if (kind == websocket::frame_type::ping && pingExtension_.count() > 0) ArmRead(Clock::now() + pingExtension_);
      });
      FinishDial(common::Ok());
    });
  }

  void FinishDial(common::Status st) {
    dialTimer_.cancel();
    // The exchange lets only the first completion set the promise, whether that is a step's error
    // or success.
    auto* done = std::exchange(dialDone_, nullptr);
    if (done != nullptr) done->set_value(std::move(st));
  }

  common::Error StepError(const std::string& step, beast::error_code ec) const {
    if (dialTimedOut_) return Errorf(common::ErrorKind::DeadlineExceeded, "{}: i/o timeout", step);
    return Errorf(common::ErrorKind::Unavailable, "{}: {}", step, ec.message());
  }

  // ---- reading ----

  void StartRead(std::promise<common::Result<std::string>>& done) {
    if (closed_) return done.set_value(Fail("read: use of closed network connection"));
    ws_.async_read(buffer_, [this, &done](beast::error_code ec, size_t n) {
      if (ec) {
        // The timeout check comes first, because the close a timeout triggers also makes the read
        // fail with an error of its own. Close then looks closed_ up to tell a local close from a
        // broker failure.
        if (readTimedOut_) return done.set_value(Fail(common::ErrorKind::DeadlineExceeded, "read: i/o timeout"));
        if (ec == websocket::error::message_too_big) {
          return done.set_value(Fail(common::ErrorKind::ResourceExhausted, "read: " + ec.message()));
        }
        if (closed_) return done.set_value(Fail("read: use of closed network connection"));
        return done.set_value(Fail(Errorf(common::ErrorKind::Unavailable, "read: {}", ec.message())));
      }
      // Copying and then consuming the n bytes leaves buffer_ empty for the next read.
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(n);
      done.set_value(std::move(text));
    });
  }

  void ArmRead(Clock::time_point at) {
    if (closed_) return;
    // Re-arming cancels the previous wait, but a completion that was already queued still runs.
    // Example: gen 1 fires and is queued, then ArmRead makes gen 2, so the gen 1 handler sees 1 !=
    // 2 and returns.
    unsigned gen = ++readGen_;
    readTimer_.expires_at(at);
    readTimer_.async_wait([this, gen](beast::error_code ec) {
      // A timer re-armed after it fired leaves a stale completion behind.
      if (ec || gen != readGen_ || closed_) return;
      readTimedOut_ = true;
      // A missed read deadline closes the whole connection, so the pending read fails and reports
      // DeadlineExceeded through readTimedOut_.
      CloseNow();
    });
  }

  // ---- writing: one message in flight, the rest queued ----

  void Enqueue(std::unique_ptr<Outgoing> item) {
    if (closed_) return item->done.set_value(Fail("write: use of closed network connection"));
    queue_.push_back(std::move(item));
    if (!writing_) StartWrite();
  }

  void StartWrite() {
    writing_ = true;
    // The caller guarantees queue_ is not empty and no write is in flight, since the stream allows
    // only one async_write at a time.
    Outgoing& item = *queue_.front();
    unsigned gen = ++writeGen_;
    // The limit timer starts here, when the write begins, not when the item was queued.
    if (item.limit) {
      writeTimer_.expires_after(*item.limit);
      writeTimer_.async_wait([this, gen](beast::error_code ec) {
        if (ec || gen != writeGen_ || closed_) return;
        writeTimedOut_ = true;
        CloseNow();
      });
    }
    ws_.text(true);
    // The buffer points into item.text. The item stays at the front of queue_ until this handler
    // pops it, so the text outlives the write.
    ws_.async_write(asio::buffer(item.text), [this](beast::error_code ec, size_t) {
      // Bumping the generation makes a limit timer that already fired and is waiting to run return
      // without closing.
      ++writeGen_;
      writeTimer_.cancel();
      auto item = std::move(queue_.front());
      queue_.pop_front();
      writing_ = false;
      if (ec) {
        item->done.set_value(writeTimedOut_ ? Fail(common::ErrorKind::DeadlineExceeded, "write: i/o timeout")
                                            : Fail(common::ErrorKind::Unavailable, "write: " + ec.message()));
      } else {
        item->done.set_value(common::Ok());
      }
      // If CloseNow ran during this write, it kept the item in flight in the queue. Any item
      // queued after it fails here.
      if (closed_) {
        FailQueued();
      } else if (!queue_.empty()) {
        StartWrite();
      }
    });
  }

  void FailQueued() {
    for (auto& item : queue_) item->done.set_value(Fail("write: use of closed network connection"));
    queue_.clear();
  }

  void CloseNow() {
    if (closed_) return;
    // Later calls return at once, so Close and the timeouts can each trigger it without repeating
    // the shutdown.
    closed_ = true;
    StopWriters();
    // Bumping both generations turns every pending timer completion into a no-op.
    ++readGen_;
    ++writeGen_;
    readTimer_.cancel();
    writeTimer_.cancel();
    resolver_.cancel();
    // Closing the TCP socket aborts any pending resolve, connect, TLS, read or write operation,
    // and each then completes with an error.
    beast::get_lowest_layer(ws_).close();
    // The write in flight completes with an error of its own; the rest fail now.
    if (writing_) {
      // The write in flight must stay at the front, because its completion handler pops
      // queue_.front(). Only the items behind it fail here.
      auto inFlight = std::move(queue_.front());
      queue_.pop_front();
      FailQueued();
      queue_.push_front(std::move(inFlight));
    } else {
      FailQueued();
    }
  }

  const Dialer dialer_;
  const BrokerURL url_;
  asio::io_context ioc_;
  ssl::context tls_;  // unused for ws://
  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  asio::steady_timer dialTimer_, readTimer_, writeTimer_;

  // Touched only on the I/O thread.
  std::promise<common::Status>* dialDone_ = nullptr;
  // readTimedOut_ and writeTimedOut_ stay set once set, and they pick the error kind after
  // CloseNow.
  bool dialTimedOut_ = false, readTimedOut_ = false, writeTimedOut_ = false, closed_ = false;
  unsigned readGen_ = 0, writeGen_ = 0;
  milliseconds pingExtension_{0};
  beast::flat_buffer buffer_;
  std::deque<std::unique_ptr<Outgoing>> queue_;
  bool writing_ = false;

  // Room in the send queue, counted on the callers' side: writers_ calls of
  // Write are between taking room and getting their result.
  std::mutex roomMu_;  // guards writers_ and closing_
  std::condition_variable roomCv_;
  size_t writers_ = 0;
  bool closing_ = false;

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;  // last: starts once everything above exists
};

template <bool kTLS>
common::Result<std::unique_ptr<Connection>> DialWith(const Dialer& dialer, BrokerURL url) {
  // If the dial fails, session is destroyed on return, and its destructor closes the socket and
  // joins the I/O thread.
  auto session = std::make_unique<Session<kTLS>>(dialer, std::move(url));
  if (auto st = session->DoDial(); !st) return Fail(st.error());
  return std::unique_ptr<Connection>(std::move(session));
}

}  // namespace

common::Result<std::unique_ptr<Connection>> Connection::Dial(const Dialer& dialer, const std::string& url) {
  auto parsed = parseBrokerURL(url);
  if (!parsed) return Fail(parsed.error());
  if (parsed->tls) return DialWith<true>(dialer, std::move(*parsed));
  return DialWith<false>(dialer, std::move(*parsed));
}

}  // namespace relay
