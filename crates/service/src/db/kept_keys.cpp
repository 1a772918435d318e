/*
 * Remembers answers by key until they expire, using a map for lookups and a heap ordered by expiry
 * for cleanup. The two are not updated in step: keeping a key again replaces its map entry but
 * adds a second heap entry, so cleanup checks the map before erasing. The byte total follows the
 * map entries.
 */
#include "kept_keys.hpp"

#include <utility>

namespace service::db {

// The key counts twice because the map and the heap each hold a copy.
std::size_t KeptKeys::size_of(std::string_view key, const Kept& kept) noexcept {
  constexpr std::size_t kBookkeeping = 128;  // the map's node, the heap's entry
  return 2 * key.size() + kept.fingerprint.size() + kept.answer.size() + kBookkeeping;
}

StoreResult<Claim> KeptKeys::look_up(std::string_view key, std::string_view fingerprint,
                                     Clock::time_point now) {
  if (bytes_ > kMaxBytes) forget_expired(now);
  if (bytes_ > kMaxBytes) {
    return std::unexpected(
        StoreError{StoreError::Kind::unavailable,
                   "the memory store keeps as many idempotency keys as it may until some expire"});
  }
  const auto it = keys_.find(key);
  // An expired entry may still be in the map, so it is treated as absent here.
  if (it != keys_.end() && it->second.expires > now) {
    if (it->second.fingerprint == fingerprint) return Replay{it->second.answer};
    return KeyMismatch{};
  }
  return Fresh{};
}

void KeptKeys::keep(Text key, std::string fingerprint, std::string answer,
                    Clock::time_point expires) {
  Kept kept{std::move(fingerprint), std::move(answer), expires};
  const std::size_t bytes = size_of(key, kept);
  const auto [it, fresh] = keys_.try_emplace(key);
  // The old entry's size must come off before the next line overwrites it.
  if (!fresh) bytes_ -= size_of(it->first, it->second);
  it->second = std::move(kept);
  bytes_ += bytes;
  expiries_.emplace(expires, std::move(key));
}

std::size_t KeptKeys::forget_expired(Clock::time_point now) {
  std::size_t forgotten = 0;
  while (!expiries_.empty() && expiries_.top().first <= now) {
    // A key kept until 10 and again until 20 survives a call at 15: the entry for 10 is popped,
    // the map says 20.
    const auto it = keys_.find(expiries_.top().second);
    // A key kept again since has a later entry of its own.
    if (it != keys_.end() && it->second.expires <= now) {
      bytes_ -= size_of(it->first, it->second);
      keys_.erase(it);
      ++forgotten;
    }
    expiries_.pop();
  }
  return forgotten;
}

}  // namespace service::db
