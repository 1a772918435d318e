// A fixed set of threads that run store calls which may block (a database
// call), so that the threads serving connections never wait on the store.
// Jobs wait in a bounded queue; a full queue refuses a job at once, so that
// its request can be answered 503 rather than wait without end.
//
// post() may be called from any thread. The destructor lets the running jobs
// end, drops the queued ones unrun and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

class StorePool {
 public:
  StorePool(unsigned threads, std::size_t queue_limit);
  ~StorePool();
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // Queues `job`; false (and `job` dropped) when the queue is full.
  [[nodiscard]] bool post(std::move_only_function<void()> job);

 private:
  void run();

  std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;  // under mutex_
  bool stopping_ = false;                              // under mutex_
  std::vector<std::jthread> threads_;                  // last, so joined first
};

}  // namespace server
