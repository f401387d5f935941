#include "events/bus.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace events {

std::chrono::seconds LocalUTCOffset(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&tt, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

SignEvent NowEvent(std::string kind, std::string document, std::string signer, bool success,
                   std::string error) {
  SignEvent e;
  e.Time = std::chrono::system_clock::now();
  e.UTCOffset = LocalUTCOffset(e.Time);
  e.Kind = std::move(kind);
  e.Document = std::move(document);
  e.Signer = std::move(signer);
  e.Success = success;
  e.Error = std::move(error);
  return e;
}

std::string DataDocument(size_t byte_count) { return fmt::format("<{} bytes>", byte_count); }

Subscription Bus::Subscribe(size_t capacity) {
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
