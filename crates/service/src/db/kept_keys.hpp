// The memory store's idempotency keys: under each key, the answer a
// committed write kept and the fingerprint of its request, until it
// expires; and the expiries, soonest first, so that the expired are
// forgotten in the order they ran out. At most kMaxBytes are kept: a
// lookup past it, the expired forgotten, is refused as unavailable.
//
// Owns the keys and answers it keeps. It has no lock of its own: its owner
// calls every member under its exclusive lock (a lookup may forget keys).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repository.hpp"
#include "store.hpp"

namespace service::db {

class KeptKeys {
 public:
  using Clock = std::chrono::steady_clock;
  // The bytes of keys, fingerprints and answers kept at most, their
  // bookkeeping included.
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  // What `key` holds at `now`: Replay of its answer when it is kept
  // unexpired with `fingerprint`, KeyMismatch when with another, else
  // Fresh. Past kMaxBytes, forgets the expired first, and is refused as
  // unavailable when still past it.
  [[nodiscard]] StoreResult<Claim> look_up(std::string_view key, std::string_view fingerprint,
                                           Clock::time_point now);
  // Keeps `answer` and `fingerprint` under `key` until `expires`, in place
  // of what the key held.
  void keep(Text key, std::string fingerprint, std::string answer, Clock::time_point expires);
  // Forgets the keys expired at `now`; how many.
  std::size_t forget_expired(Clock::time_point now);

 private:
  struct Kept {
    std::string fingerprint;
    std::string answer;
    Clock::time_point expires;
  };
  // What a kept key holds in bytes, its bookkeeping included.
  static std::size_t size_of(std::string_view key, const Kept& kept) noexcept;

  detail::RecordMap<Kept> keys_;
  // When each key runs out, soonest first. A key kept again has a later
  // entry; the earlier one then finds it unexpired and leaves it.
  using Expiry = std::pair<Clock::time_point, Text>;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;
  std::size_t bytes_ = 0;  // of keys_, as size_of counts them
};

}  // namespace service::db
