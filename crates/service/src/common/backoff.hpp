// The pauses between attempts at something that keeps failing (reaching a
// store, say): the first pause, then each one twice the one before, up to
// the longest; a success starts again from the first.
//
// A plain value: used by one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>

namespace service {

class Backoff {
 public:
  constexpr Backoff(std::chrono::milliseconds first = std::chrono::milliseconds(100),
                    std::chrono::milliseconds longest = std::chrono::milliseconds(5'000)) noexcept
      : first_(first), longest_(longest), next_(first) {}

  // The pause before the next attempt; the one after it is twice as long.
  [[nodiscard]] constexpr std::chrono::milliseconds next() noexcept {
    const std::chrono::milliseconds pause = next_;
    next_ = std::min(next_ * 2, longest_);
    return pause;
  }
  // After a success: the next pause is the first again.
  constexpr void reset() noexcept { next_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds next_;
};

}  // namespace service
