// Callers that arrive together, combined: each queues its ask, and the
// first queued leads. The leader alone waits until a group may run (the
// owner's `may_run`, and fewer than `at_once` groups under way), takes the
// asks queued by then (its own first, `most` at most), hands the lead to
// the next still queued, and runs the group, which answers every ask of it;
// the others sleep until they are answered or lead. So a write group, and
// a shared lookup, are made.
//
// A Combiner is shared by the callers of one call, from any number of
// threads at once. The asks are the callers' own (each derives from
// Combined, and lives until its make() returns); the Combiner holds them
// only while they are queued. The mutex and the condition variable are the
// owner's: `may_run` is judged under the mutex, which also guards the
// queue, and the owner notifies the condition variable whenever `may_run`
// may have turned true; so does the Combiner when a group under an
// `at_once` ends.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <semaphore>
#include <span>
#include <type_traits>
#include <vector>

namespace pgstore::detail {

template <class Ask>
class Combiner;

// The part of an ask that its Combiner keeps: the wake-up, and whether it
// came with an answer.
class Combined {
 private:
  template <class Ask>
  friend class Combiner;
  std::binary_semaphore woken_{0};  // answered, or leads
  bool answered_ = false;           // set before woken_
};

template <class Ask>
class Combiner {
  static_assert(std::is_base_of_v<Combined, Ask>);

 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  Combiner(std::mutex& mutex, std::condition_variable& changed, std::size_t most,
           std::size_t at_once = kUnbounded)
      : mutex_(mutex), changed_(changed), most_(most), at_once_(at_once) {}

  // Returns once `ask` is answered, by another's group or by its own.
  // `may_run()`: whether a group may run now, under the mutex. `run(group)`
  // answers each ask of `group` (the caller's included), without the mutex
  // held, and never throws. Throws only when memory runs out, and then
  // `ask` is queued no more and the lead has passed on.
  template <class MayRun, class Run>
  void make(Ask& ask, const MayRun& may_run, const Run& run) {
    static_assert(std::is_nothrow_invocable_v<const Run&, std::span<Ask*>>);
    std::vector<Ask*> group;
    Ask* next = nullptr;  // the lead's next holder
    {
      std::unique_lock lock(mutex_);
      // An ask queued already means one leads (the first queued); else this one does.
      const bool led = !queue_.empty();
      queue_.push_back(&ask);
      if (led) {
        lock.unlock();
        ask.woken_.acquire();
        if (ask.answered_) return;
        lock.lock();  // it leads now
      }
      try {
        changed_.wait(lock, [&] { return running_ < at_once_ && may_run(); });
        // The lead is the first queued: it takes the group from the front.
        const std::size_t taken = std::min(queue_.size(), most_);
        group.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
      } catch (...) {
        queue_.pop_front();  // this one
        if (!queue_.empty()) queue_.front()->woken_.release();
        throw;
      }
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(group.size()));
      if (!queue_.empty()) next = queue_.front();
      if (at_once_ != kUnbounded) ++running_;
    }
    if (next != nullptr) next->woken_.release();
    run(std::span<Ask*>(group));
    if (at_once_ != kUnbounded) {
      {
        const std::scoped_lock lock(mutex_);
        --running_;
      }
      changed_.notify_all();
    }
    for (Ask* answered : group) {
      if (answered == &ask) continue;
      answered->answered_ = true;
      answered->woken_.release();
    }
  }

  // The asks queued, a group's taken or not yet; for tests.
  [[nodiscard]] std::size_t queued() const {
    const std::scoped_lock lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex& mutex_;
  std::condition_variable& changed_;
  std::size_t most_;
  std::size_t at_once_;
  std::deque<Ask*> queue_;   // under mutex_, in the order they came
  std::size_t running_ = 0;  // groups under way, under an at_once; under mutex_
};

}  // namespace pgstore::detail
