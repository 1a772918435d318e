/*
 * Keeps a bounded history of changes and hands it out in pages by position. A write first appends
 * empty slots, the step where allocation may fail, then either moves its changes into them or cuts
 * them off again. Positions are consecutive, so the head and the deque's length are enough to
 * locate a kept change. The byte total counts filled slots only and uses the same estimate on
 * entry and on eviction.
 */
#include "change_ring.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "fields.hpp"

namespace service::db {
namespace {

// What a record kept in the feed holds in bytes, roughly: its texts and the
// bookkeeping of its lists.
template <class Record>
std::size_t held_bytes(const Record& record) noexcept {
  // Counted separately because for_each_field does not visit the id.
  std::size_t n = record.id.size();
  for_each_field(record, [&](const FieldName& /*unused*/, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, Text>) {
      n += value.size();
    } else if constexpr (std::is_same_v<T, OptionalText>) {
      n += value ? value->size() : 0;
    } else if constexpr (std::is_same_v<T, TextList>) {
      for (const Text& text : value) n += sizeof(Text) + text.size();
    }
  });
  return n;
}

// What a change kept in the feed holds in bytes, roughly: its texts and
// its bookkeeping.
std::size_t change_bytes(const Change& change) noexcept {
  const std::size_t n = sizeof(Change) + change.id.size();
  if (!change.record) return n;
  if (const auto* r = std::get_if<Recipient>(&*change.record)) return n + held_bytes(*r);
  if (const auto* p = std::get_if<Package>(&*change.record)) return n + held_bytes(*p);
  if (const auto* i = std::get_if<Item>(&*change.record)) return n + held_bytes(*i);
  return n;
}

}  // namespace

void ChangeRing::open(std::size_t n) {
  const std::size_t before = changes_.size();
  try {
    for (std::size_t i = 0; i < n; ++i) changes_.emplace_back();
  } catch (...) {
    changes_.resize(before);
    throw;
  }
}

void ChangeRing::drop(std::size_t n) noexcept { changes_.resize(changes_.size() - n); }

void ChangeRing::fill(std::span<Change> changes) noexcept {
  static_assert(std::is_nothrow_move_assignable_v<Change>);
  // The open slots are the last ones, so a span longer than the room opened would overwrite kept
  // changes.
  auto slot = changes_.end() - static_cast<std::ptrdiff_t>(changes.size());
  for (Change& change : changes) {
    *slot = std::move(change);
    slot->position = ++head_;
    bytes_ += change_bytes(*slot);
    ++slot;
  }
  // Eviction follows the filling, so a large write can push out its own earliest changes.
  while (changes_.size() > history_ || (bytes_ > kMaxBytes && changes_.size() > 1)) {
    bytes_ -= change_bytes(changes_.front());
    changes_.pop_front();
  }
}

ChangesOutcome ChangeRing::page(std::optional<Position> after, std::size_t limit) const {
  // With head 10 and 4 changes kept, this is 6: after 6 starts at position 7, after 5 is gone,
  // after 10 gives an empty page.
  const Position oldest_after = head_ - static_cast<Position>(changes_.size());
  const Position from = after.value_or(oldest_after);
  if (from < oldest_after || from > head_) return PositionGone{};
  ChangePage page{.changes = {}, .head = head_};
  std::size_t bytes = 0;
  // The size is tested before each copy, so the last change may carry the page past
  // kChangePageBytes.
  for (auto it = changes_.begin() + static_cast<std::ptrdiff_t>(from - oldest_after);
       it != changes_.end() && page.changes.size() < limit &&
       (bytes < kChangePageBytes || bytes == 0);
       ++it) {
    bytes += change_bytes(*it);
    page.changes.push_back(*it);
  }
  return page;
}

}  // namespace service::db
