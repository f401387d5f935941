/*
 * Stamps signing outcomes with the local time and offset, then fans each one out to every
 * subscriber's bounded queue; subscribing takes the lock exclusively and publishing shares it, so
 * publishers run side by side.
 */
#include "events/bus.h"

#include <mutex>

#include <fmt/format.h>

#include "common/zoned_time.h"

namespace events {

SignEvent NowEvent(std::string kind, std::string document, std::string signer, bool success,
                   std::string error) {
  SignEvent e;
  // One Now call, so Time and UTCOffset describe the same instant.
  const common::ZonedTime now = common::ZonedTime::Now();
  e.Time = now.Time;
  e.UTCOffset = now.Offset;
  e.Kind = std::move(kind);
  e.Document = std::move(document);
  e.Signer = std::move(signer);
  e.Success = success;
  e.Error = std::move(error);
  return e;
}

std::string DataDocument(size_t byte_count) { return fmt::format("<{} bytes>", byte_count); }

Subscription Bus::Subscribe(size_t capacity) {
  // Built before locking, so the allocation holds no one else up.
  auto queue = std::make_shared<common::BoundedQueue<SignEvent>>(capacity);
  std::unique_lock lock(mu_);
  subs_.push_back(queue);
  return queue;
}

void Bus::Publish(const SignEvent& event) const {
  std::shared_lock lock(mu_);
  for (const auto& q : subs_) q->TrySend(event);
}

std::shared_ptr<Bus> NewBus() { return std::make_shared<Bus>(); }

}  // namespace events
