// Signing outcomes of the local API, fanned out to whoever watches them (the
// console dashboard). Publishing never waits for a slow reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/sync.h"

namespace events {

struct SignEvent {
  // When the attempt ended, with the UTC offset of the local zone at that
  // moment so a viewer shows the wall-clock time the user saw.
  std::chrono::system_clock::time_point Time;
  std::chrono::seconds UTCOffset{0};
  std::string Kind;      // "data" or "pdf"
  std::string Document;  // uploaded file name, or "<N bytes>" for raw data
  std::string Signer;    // common name of the signing certificate, or empty
  bool Success = false;
  std::string Error;  // error text on failure, else empty
};

// An event stamped with the current time and local offset.
SignEvent NowEvent(std::string kind, std::string document, std::string signer, bool success,
                   std::string error);

// "<%d bytes>": how raw data appears as the document of an event.
std::string DataDocument(size_t byte_count);

using Subscription = std::shared_ptr<common::BoundedQueue<SignEvent>>;

class Bus {
 public:
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new queue of at most `capacity` events, receiving every event published
  // from now on. There is no unsubscribe: the bus lives as long as its
  // readers.
  Subscription Subscribe(size_t capacity);

  // Offers the event to every subscriber without waiting; a full queue drops
  // it for that subscriber only.
  void Publish(const SignEvent& event) const;

 private:
  mutable std::shared_mutex mu_;  // guards subs_
  std::vector<Subscription> subs_;
};

std::shared_ptr<Bus> NewBus();

}  // namespace events
