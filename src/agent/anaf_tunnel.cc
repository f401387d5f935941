/*
 * Puts an anaf::Client behind the relay::AnafClient interface by forwarding each call to it. The
 * adapter keeps a shared owner of the client, so the client lives as long as any tunnel built on
 * it.
 */
#include "agent/anaf_tunnel.h"

#include <utility>

namespace agent {
namespace {

class TunnelAnafClient : public relay::AnafClient {
 public:
  explicit TunnelAnafClient(std::shared_ptr<anaf::Client> client) : client_(std::move(client)) {}

  common::Result<std::string> ListaMesaje(int64_t days, const common::OneShot& stop) override {
    return client_->ListaMesaje(days, stop);
  }

  common::Result<relay::AnafDocument> Descarcare(const std::string& id, const common::OneShot& stop) override {
    auto doc = client_->Descarcare(id, stop);
    if (!doc) return common::Fail(doc.error());
    // The body and content type are moved into the relay's own document type; on failure only the
    // error is passed on.
    return relay::AnafDocument{std::move(doc->Body), std::move(doc->ContentType)};
  }

 private:
  std::shared_ptr<anaf::Client> client_;
};

}  // namespace

std::shared_ptr<relay::AnafClient> TunnelAnaf(std::shared_ptr<anaf::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<TunnelAnafClient>(std::move(client));
}

}  // namespace agent
