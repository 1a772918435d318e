/*
 * Worker threads share one locked queue: post() appends at the back, run() takes from the front
 * and calls the job with the lock released, so a slow job holds up neither posting nor the other
 * workers.
 */
#include "store_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace server {

StorePool::StorePool(unsigned threads, std::size_t queue_limit)
    : queue_limit_(std::max<std::size_t>(queue_limit, 1)) {
  for (unsigned i = 0; i < std::max(threads, 1U); ++i) threads_.emplace_back([this] { run(); });
}

StorePool::~StorePool() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  threads_.clear();  // joins
}

bool StorePool::post(std::move_only_function<void()> job) {
  {
    const std::scoped_lock lock(mutex_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(job));
    // With two idle threads, the third job queued is counted: it has to wait for a thread.
    if (queue_.size() > idle_) waits_.fetch_add(1, std::memory_order_relaxed);
  }
  ready_.notify_one();
  return true;
}

std::size_t StorePool::queued() const {
  const std::scoped_lock lock(mutex_);
  return queue_.size();
}

void StorePool::run() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      // Tested before the queue is touched, so jobs still queued at shutdown stay unrun.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& error) {
      // Out of memory, say: the job's request gets its deadline's answer,
      // and the thread goes on.
      std::fprintf(stderr, "quorbel-service: a store call failed: %s\n", error.what());
    }
  }
}

}  // namespace server
