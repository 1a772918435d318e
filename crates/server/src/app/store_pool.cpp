#include "app/store_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/oplog.hpp"

namespace server {

StorePool::StorePool(unsigned threads, std::size_t queue_limit)
    : queue_limit_(std::max<std::size_t>(queue_limit, 1)),
      write_limit_(service::db::write_share(std::max(threads, 2U))) {
  for (unsigned i = 0; i < std::max(threads, 2U); ++i) threads_.emplace_back([this] { run(); });
}

StorePool::~StorePool() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  threads_.clear();  // joins
}

bool StorePool::post(std::move_only_function<void()> job, Lane lane) {
  {
    const std::scoped_lock lock(mutex_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    // Writes held back behind a locked row never fill the queue for reads.
    if (lane == Lane::write && queued_writes_ >= queue_limit_ - queue_limit_ / 4) return false;
    if (lane == Lane::write) ++queued_writes_;
    queue_.push_back({std::move(job), lane});
    if (queue_.size() > idle_) waits_.fetch_add(1, std::memory_order_relaxed);
  }
  ready_.notify_one();
  return true;
}

std::size_t StorePool::queued() const {
  const std::scoped_lock lock(mutex_);
  return queue_.size();
}

std::deque<StorePool::Job>::iterator StorePool::runnable() {
  if (writing_ < write_limit_) return queue_.begin();
  return std::find_if(queue_.begin(), queue_.end(),
                      [](const Job& job) { return job.lane == Lane::read; });
}

void StorePool::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || runnable() != queue_.end(); });
      --idle_;
      if (stopping_) return;
      const auto next = runnable();
      job = std::move(*next);
      queue_.erase(next);
      if (job.lane == Lane::write) {
        ++writing_;
        --queued_writes_;
      }
    }
    try {
      job.run();
    } catch (const std::exception& error) {
      // Out of memory, say: the job's request gets its deadline's answer,
      // and the thread goes on.
      oplog::writef(oplog::Level::error, "a store call failed: %s", error.what());
    }
    if (job.lane == Lane::write) {
      {
        const std::scoped_lock lock(mutex_);
        --writing_;
      }
      ready_.notify_one();  // a write held back may run now (any idle thread takes it)
    }
  }
}

}  // namespace server
