// What the tunnel needs of an ANAF SPV client: the message list and one
// document. agent::TunnelAnaf puts anaf::Client behind it; tests put their
// own.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/sync.h"

namespace relay {

struct AnafDocument {
  std::string Body;
  std::string ContentType;
};

class AnafClient {
 public:
  virtual ~AnafClient() = default;
  // Both calls give up when stop is raised: before each exchange with the
  // service, and during one (an exchange may otherwise wait a minute on a
  // silent server while the token is asked to sign its handshake).
  // The JSON list of the messages of the past days.
  [[nodiscard]] virtual common::Result<std::string> ListaMesaje(int64_t days, const common::OneShot& stop) = 0;
  // One document, with the content type the service gave it.
  [[nodiscard]] virtual common::Result<AnafDocument> Descarcare(const std::string& id, const common::OneShot& stop) = 0;
};

}  // namespace relay
