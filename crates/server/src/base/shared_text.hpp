// An immutable text that many answers send at once (a rendered snapshot),
// and the count of the answers sending it now, so that the bytes waiting
// to be sent can be counted once per text rather than once per reader
// (net/send_budget.hpp). A large one may carry a sealed file of the same
// bytes (base/body_file.hpp), which a plain TCP answer sends instead.
//
// Shared through std::shared_ptr<const SharedText>; the text never changes,
// and the count is atomic: safe from any thread. The file is set at most
// once, by whoever made the text, before it is shared with another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace server {

class BodyFile;

class SharedText {
 public:
  explicit SharedText(std::string text) : text_(std::move(text)) {}
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }

  // The sealed file of the same bytes; null when there is none.
  [[nodiscard]] const BodyFile* file() const noexcept { return file_.get(); }
  // Gives it that file: before the text is shared with another thread.
  void keep_file(std::shared_ptr<const BodyFile> file) const noexcept { file_ = std::move(file); }

  // The answers sending it: the first one in says true, and so does the
  // last one out.
  bool sender_in() const noexcept { return senders_.fetch_add(1, std::memory_order_relaxed) == 0; }
  bool sender_out() const noexcept { return senders_.fetch_sub(1, std::memory_order_relaxed) == 1; }

 private:
  std::string text_;
  mutable std::shared_ptr<const BodyFile> file_;
  mutable std::atomic<std::uint32_t> senders_{0};
};

}  // namespace server
