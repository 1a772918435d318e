// The primary epoch of a store (PrimaryEpoch, below).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace pgstore::detail {

// The store's count of the times one of its connections found its server
// no longer the writable primary (a session turned read-only, a server in
// recovery: a failover, or a primary fenced before one). Every connection
// opened before the latest count is opened anew before its next call, so
// that none goes on reading from a primary that no longer takes writes.
// It also carries, to the store, the identity each new connection read:
// the other half of telling where the primary is now.
// Owned by the store, shared by its connections, its listener and its
// sequencer (none of which outlives it); safe to call from any thread.
class PrimaryEpoch {
 public:
  // `connected` hears the identity of the database every new connection
  // of the store reached, before any call runs on it.
  explicit PrimaryEpoch(std::function<void(const std::string&)> connected)
      : connected_(std::move(connected)) {}

  void connected(const std::string& identity) const {
    if (connected_) connected_(identity);
  }
  [[nodiscard]] std::uint64_t now() const noexcept {
    return epoch_.load(std::memory_order_acquire);
  }
  // Found by a connection opened at `opened`: the next epoch begins, once
  // for all the connections of that one that find it.
  void lost(std::uint64_t opened) noexcept {
    epoch_.compare_exchange_strong(opened, opened + 1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::uint64_t> epoch_{0};
  std::function<void(const std::string&)> connected_;
};

}  // namespace pgstore::detail
