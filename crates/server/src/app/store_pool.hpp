// A fixed set of threads that run store calls which may block (a database
// call), so that the threads serving connections never wait on the store.
// Jobs wait in a bounded queue; a full queue refuses a job at once, so that
// its request can be answered 503 rather than wait without end (writes may
// fill three quarters of it, so that reads always find room). Writes,
// which may wait on a row another session holds, take at most
// db::write_share(threads) of the threads, so that reads always find one.
//
// post() may be called from any thread. The destructor lets the running jobs
// end, drops the queued ones unrun and joins the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "db/store.hpp"

namespace server {

class StorePool {
 public:
  enum class Lane : std::uint8_t { read, write };

  // At least two threads, so that a write never holds the last one.
  StorePool(unsigned threads, std::size_t queue_limit);
  ~StorePool();
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // Queues `job`; false (and `job` dropped) when the queue is full.
  [[nodiscard]] bool post(std::move_only_function<void()> job, Lane lane = Lane::read);

  // Jobs waiting now for a thread, and how many jobs so far found every
  // thread busy when they were queued.
  [[nodiscard]] std::size_t queued() const;
  [[nodiscard]] std::uint64_t waits() const noexcept {
    return waits_.load(std::memory_order_relaxed);
  }

 private:
  void run();
  struct Job {
    std::move_only_function<void()> run;
    Lane lane;
  };
  // The first job a thread may take now (a write only within the share);
  // queue_.end() when none. Under mutex_.
  std::deque<Job>::iterator runnable();

  std::size_t queue_limit_;
  std::size_t write_limit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;          // under mutex_
  std::size_t writing_ = 0;        // writes running; under mutex_
  std::size_t queued_writes_ = 0;  // writes waiting; under mutex_
  std::size_t idle_ = 0;           // threads waiting for a job; under mutex_
  bool stopping_ = false;          // under mutex_
  std::atomic<std::uint64_t> waits_{0};
  std::vector<std::jthread> threads_;  // last, so joined first
};

}  // namespace server
