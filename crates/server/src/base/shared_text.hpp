// An immutable text that many answers send at once (a rendered snapshot),
// and the count of the answers sending it now, so that the bytes waiting
// to be sent can be counted once per text rather than once per reader
// (net/send_budget.hpp).
//
// Shared through std::shared_ptr<const SharedText>; the text never changes,
// and the count is atomic: safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace server {

class SharedText {
 public:
  explicit SharedText(std::string text) : text_(std::move(text)) {}
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }

  // The answers sending it: the first one in says true, and so does the
  // last one out.
  bool sender_in() const noexcept { return senders_.fetch_add(1, std::memory_order_relaxed) == 0; }
  bool sender_out() const noexcept { return senders_.fetch_sub(1, std::memory_order_relaxed) == 1; }

 private:
  std::string text_;
  mutable std::atomic<std::uint32_t> senders_{0};
};

}  // namespace server
