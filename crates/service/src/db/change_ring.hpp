// The memory store's change feed: a bounded ring of the changes its writes
// made, the oldest first, each at the next position. It keeps the last
// `history` changes, and at most kMaxBytes of them (the oldest forgotten
// first, the last one always kept). A write makes room for its changes
// before it applies (open) and fills that room after (fill), so that
// recording them cannot fail once the write is done; a write that fails
// gives its room back (drop).
//
// The ring owns copies of the changes it keeps. It has no lock of its own:
// its owner calls it under one, exclusive for open, drop, fill and keep,
// shared at least for head and page, which only read.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>

#include "store.hpp"

namespace service::db {

class ChangeRing {
 public:
  // The bytes of changes kept at most, as change_bytes counts them.
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  // Keeps at least the last `history` changes from the next fill on.
  // REQUIRES: 1 <= history.
  void keep(std::size_t history) noexcept { history_ = history; }

  // The position of the last change; 0 before any.
  [[nodiscard]] Position head() const noexcept { return head_; }

  // Room for `n` changes at the end. Strong guarantee: when an allocation
  // throws, the ring is as it was.
  void open(std::size_t n);
  // Gives back the room of the last open(n). Cannot throw.
  void drop(std::size_t n) noexcept;
  // Moves `changes` into the room the last open(changes.size()) made, at
  // the next positions, then forgets the oldest changes beyond the history
  // and the bytes kept. Cannot throw.
  void fill(std::span<Change> changes) noexcept;

  // The changes after `after` (after the oldest kept when none), at most
  // `limit` of them, ending too once they hold kChangePageBytes (one at
  // least); PositionGone when `after` is older than the oldest kept or
  // beyond the head. REQUIRES: no room open.
  [[nodiscard]] ChangesOutcome page(std::optional<Position> after, std::size_t limit) const;

 private:
  std::deque<Change> changes_;  // the oldest first, the last at head_
  Position head_ = 0;
  std::size_t bytes_ = 0;  // of changes_, as change_bytes counts them
  std::size_t history_ = kDefaultChangeHistory;
};

}  // namespace service::db
