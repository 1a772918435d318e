// The bytes of answers waiting to be sent, against a budget: each answer
// being written holds a Pin for its bytes, and a shared body (a rendered
// snapshot, however many readers send it) is counted once, while any
// answer sends it. Past the budget the server refuses new readers and cuts
// the stalled ones (net/server.hpp); the count is what a slow or stalled
// reader makes the process hold.
//
// Owned by the Backend, so that every server on it counts into one budget.
// Safe from any thread: the counts are atomic, and a Pin is a value owned
// by the answer it counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/shared_text.hpp"

namespace server {

class SendBudget {
 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{256} << 20;

  explicit SendBudget(std::size_t limit_bytes = kDefaultBytes) : limit_(limit_bytes) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  void set_limit(std::size_t bytes) noexcept { limit_.store(bytes, std::memory_order_relaxed); }
  [[nodiscard]] std::size_t limit() const noexcept {
    return limit_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  // Held at or past the limit: no new reader is let in.
  [[nodiscard]] bool exhausted() const noexcept { return held() >= limit(); }
  // How far past the limit it is held.
  [[nodiscard]] std::size_t excess() const noexcept {
    const std::size_t now = held();
    const std::size_t most = limit();
    return now > most ? now - most : 0;
  }

  // The bytes of one answer being sent: its own (`own`), and `shared`,
  // counted while it is sent by any answer. Released when destroyed.
  class Pin {
   public:
    Pin() = default;
    Pin(SendBudget& budget, std::shared_ptr<const SharedText> shared, std::size_t own) noexcept
        : budget_(&budget), shared_(std::move(shared)), own_(own) {
      std::size_t add = own_;
      if (shared_ && shared_->sender_in()) add += shared_->size();
      budget_->held_.fetch_add(add, std::memory_order_relaxed);
    }
    Pin(Pin&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          shared_(std::move(other.shared_)),
          own_(std::exchange(other.own_, 0)) {}
    Pin& operator=(Pin&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        shared_ = std::move(other.shared_);
        own_ = std::exchange(other.own_, 0);
      }
      return *this;
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin() { release(); }

    // The bytes it stands for: its own and the shared body whole.
    [[nodiscard]] std::size_t bytes() const noexcept {
      return own_ + (shared_ ? shared_->size() : 0);
    }

   private:
    void release() noexcept {
      if (budget_ == nullptr) return;
      std::size_t sub = own_;
      if (shared_ && shared_->sender_out()) sub += shared_->size();
      budget_->held_.fetch_sub(sub, std::memory_order_relaxed);
      budget_ = nullptr;
      shared_.reset();
      own_ = 0;
    }

    SendBudget* budget_ = nullptr;
    std::shared_ptr<const SharedText> shared_;
    std::size_t own_ = 0;
  };

  // Counted for the metrics by the server that enforces the budget.
  void count_refusal() noexcept { refusals_.fetch_add(1, std::memory_order_relaxed); }
  void count_cut() noexcept { cuts_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t refusals() const noexcept {
    return refusals_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t cuts() const noexcept {
    return cuts_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<std::uint64_t> cuts_{0};
};

}  // namespace server
