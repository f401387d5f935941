// The table through which the read loop hands "approval-response" frames to
// the interactive sign requests waiting for them.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sync.h"
#include "relay/frame.h"

namespace relay {

class Approvals {
 public:
  using Queue = common::BoundedQueue<Frame>;

  // A queue with room for one frame, registered under the request id. Two
  // requests may carry the same id: each gets its own queue and both see
  // the answer (the gate lets only one of them use it). After Close the
  // queue comes back closed, so a late waiter does not wait.
  std::shared_ptr<Queue> Register(const std::string& id) {
    auto q = std::make_shared<Queue>(1);
    std::lock_guard lock(mu_);
    if (closed_) {
      q->Close();
    } else {
      waiting_[id].push_back(q);
    }
    return q;
  }

  // Removes this very queue, and only it.
  void Unregister(const std::string& id, const std::shared_ptr<Queue>& q) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    std::erase(it->second, q);
    if (it->second.empty()) waiting_.erase(it);
  }

  // Hands a copy of the frame to every waiter of its id without blocking; a
  // waiter whose one place is taken, or an id nobody waits for, drops it.
  void Route(const Frame& f) {
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(f.id); it != waiting_.end()) {
      for (auto& q : it->second) (void)q->TrySend(f);
    }
  }

  // Wakes every waiter; later registrations get closed queues.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, queues] : waiting_) {
      for (auto& q : queues) q->Close();
    }
  }

 private:
  std::mutex mu_;  // apMu: guards waiting_ and closed_
  std::map<std::string, std::vector<std::shared_ptr<Queue>>> waiting_;
  bool closed_ = false;
};

}  // namespace relay
