// Internal to the relay package: the bounded pools that run a tunnel's
// request handlers. A thread per request, joined only when the tunnel ends,
// keeps every finished thread's stack mapped (tens of thousands of requests
// exhaust the process) and lets waiting requests hold any amount of memory.
// Here a few workers take the requests in order of arrival, and what the
// requests admitted but not yet finished hold is bounded in bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace relay {

// Bytes that admitted work may hold, shared by the pools of one tunnel.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : limit_(limit) {}
  // False when n more bytes would go over the limit; nothing is taken then.
  bool TryTake(uint64_t n) {
    std::lock_guard lock(mu_);
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void Give(uint64_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
  }

 private:
  std::mutex mu_;  // guards used_
  const uint64_t limit_;
  uint64_t used_ = 0;
};

// A fixed number of worker threads over one queue. Submitting never
// blocks: work the budget cannot hold is refused at once, so the caller can
// answer it. A job's bytes are given back when it has run.
class WorkPool {
 public:
  WorkPool(size_t workers, ByteBudget& budget) : budget_(budget) {
    for (size_t i = 0; i < workers; i++) threads_.emplace_back([this] { Work(); });
  }
  ~WorkPool() { Close(); }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False when the pool is closed or the budget cannot hold bytes more; the
  // job is then not kept.
  bool TrySubmit(uint64_t bytes, std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (closed_ || !budget_.TryTake(bytes)) return false;
    queue_.push_back({bytes, std::move(job)});
    cv_.notify_one();
    return true;
  }

  // Takes no more work, forgets what has not started and waits for what
  // runs. Callers make running jobs end first (the tunnel's cancel).
  void Close() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mu_);
      if (closed_ && threads_.empty()) return;
      closed_ = true;
      dropped.swap(queue_);
      cv_.notify_all();
    }
    for (auto& j : dropped) budget_.Give(j.bytes);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Job {
    uint64_t bytes;
    std::function<void()> run;
  };

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job.run();
      // The job's frame and everything it built are gone before its bytes
      // count as free again.
      job.run = nullptr;
      budget_.Give(job.bytes);
    }
  }

  ByteBudget& budget_;
  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;  // touched by the constructor and Close only
};

}  // namespace relay
