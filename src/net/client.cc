#include "net/client.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <utility>

#include <curl/curl.h>

#include "common/sync.h"
#include "common/text.h"
#include "net/curl_kind.h"

namespace net {

using common::Error;
using common::ErrorKind;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;

bool IsLoopbackHost(std::string_view name) {
  std::string host(name);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (common::ToLowerAscii(host) == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback6, 16) == 0) return true;
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

namespace {

// Only web addresses, for the first request and every redirect: libcurl
// would otherwise read local files or speak a dozen other protocols for
// whoever wrote the address (a certificate's issuer, a configuration file).
constexpr const char* kProtocols = "http,https";

// curl_global_init is not safe to race with other libcurl calls; the first
// client made in the process runs it, once.
void InitOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;  // a failure shows as curl_easy_init failing
}

struct AnswerStatus final : common::ErrorDetail {
  explicit AnswerStatus(long s) : status(s) {}
  long status;
};

Error TransferError(ErrorKind kind, std::string text, long status) {
  return Error::Make(kind, std::move(text), {}, std::make_shared<AnswerStatus>(status));
}

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Result<URLHandle> ParseURL(const std::string& url) {
  URLHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail(ErrorKind::InvalidArgument, "invalid URL");
  }
  char* scheme = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  const std::string s = scheme != nullptr ? common::ToLowerAscii(scheme) : "";
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return Fail(Errorf(ErrorKind::InvalidArgument, "unsupported protocol scheme {}", common::Quote(s)));
  }
  return parsed;
}

bool IsLoopbackURL(CURLU* url) {
  char* host = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  const bool loopback = IsLoopbackHost(host);
  curl_free(host);
  return loopback;
}

Status CheckLimits(const Limits& limits) {
  if (limits.connect.count() <= 0 || limits.total.count() <= 0 || limits.maxBodyBytes == 0 ||
      limits.maxRedirects < 0) {
    return Fail(ErrorKind::Internal, "HTTP client limits not set: time limits and body size must be positive");
  }
  return {};
}

// The state the write callback sees during one transfer.
struct Transfer {
  const Limits* limits;
  const BodySink* sink;  // null: the body is collected
  std::string* body;
  size_t received = 0;
  bool overCap = false;
  bool truncated = false;
  std::optional<Error> sinkError;
};

// libcurl before 8.4 applies CURLOPT_MAXFILESIZE only to a size the server
// announces; a body without Content-Length (chunked, or ended by closing the
// connection) is counted here.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->limits->maxBodyBytes - t->received;
  size_t take = len;
  if (len > room) {
    if (t->limits->overCap == OverCap::Refuse) {
      t->overCap = true;
      return CURL_WRITEFUNC_ERROR;
    }
    take = room;
    t->truncated = true;
  }
  if (take > 0) {
    if (t->sink != nullptr) {
      if (auto st = (*t->sink)(std::string_view(data, take)); !st) {
        t->sinkError = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t->body->append(data, take);
    }
    t->received += take;
  }
  // Past the cap nothing more is wanted: stop reading.
  return t->truncated ? CURL_WRITEFUNC_ERROR : len;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  // libcurl writes its detailed failure text here; it must live as long as
  // the handle, which is why both sit on the heap together.
  char errors[CURL_ERROR_SIZE] = {};

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  Result<Response> Run(const Request& request, const Limits& limits, const BodySink* sink);
};

Result<Response> Client::Handle::Run(const Request& request, const Limits& limits, const BodySink* sink) {
  if (auto st = CheckLimits(limits); !st) return Fail(st.error());
  auto url = ParseURL(request.url);
  if (!url) return Fail(url.error());

  HeaderList headers(nullptr, curl_slist_free_all);
  for (const auto& h : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr) return Fail(ErrorKind::Internal, "out of memory");
    headers.release();
    headers.reset(grown);
  }

  Response response;
  Transfer transfer{&limits, sink, &response.body};
  errors[0] = '\0';
  // Every option of this exchange is dropped afterwards (the URL and header
  // list it points to are about to go); connections stay for the next one.
  common::ScopeGuard reset([this] { curl_easy_reset(curl); });

  curl_easy_setopt(curl, CURLOPT_CURLU, url->get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  // No signals: the agent is multi-threaded. Name lookups stay bounded by the
  // time limits because Debian's libcurl resolves in a thread of its own.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, limits.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(limits.maxRedirects));
  if (limits.overCap == OverCap::Refuse) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == Method::Post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (!request.username.empty() && !request.password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
  }
  // A proxy from the environment must not stand in for a local service.
  if (request.noProxy || IsLoopbackURL(url->get())) curl_easy_setopt(curl, CURLOPT_PROXY, "");

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  if (rc == CURLE_WRITE_ERROR && transfer.truncated) rc = CURLE_OK;
  if (transfer.overCap || rc == CURLE_FILESIZE_EXCEEDED) {
    return Fail(TransferError(ErrorKind::ResourceExhausted,
                              fmt::format("response body larger than {} bytes", limits.maxBodyBytes),
                              response.status));
  }
  if (transfer.sinkError) return Fail(*transfer.sinkError);
  if (rc != CURLE_OK) {
    std::string text = errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(rc));
    return Fail(TransferError(KindOf(rc), std::move(text), response.status));
  }
  response.truncated = transfer.truncated;
  return response;
}

long StatusOf(const Error& err) {
  const auto* s = common::As<AnswerStatus>(err);
  return s != nullptr ? s->status : 0;
}

Status CheckURL(const std::string& url) {
  if (auto parsed = ParseURL(url); !parsed) return Fail(parsed.error());
  return {};
}

Result<Client> Client::Create() {
  InitOnce();
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return Fail(ErrorKind::Internal, "cannot create HTTP client");
  return Client(std::move(handle));
}

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Response> Client::Fetch(const Request& request, const Limits& limits) {
  return handle_->Run(request, limits, nullptr);
}

Result<Response> Client::Stream(const Request& request, const Limits& limits, const BodySink& sink) {
  return handle_->Run(request, limits, &sink);
}

std::string LibraryVersion() { return curl_version(); }

}  // namespace net
