// The rendered snapshots of recently read recipients, each with the
// revision it was rendered at, so that an unchanged snapshot is sent as it
// is, without reading the store's records or writing JSON. Bounded in
// bytes; the least recently read go first.
//
// Safe to call from any thread: the entries are spread over shards, each
// behind its own lock, and a body is an immutable shared string that stays
// valid for whoever holds it after it leaves the cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/store.hpp"

namespace server {

class SnapshotCache {
 public:
  using Body = std::shared_ptr<const std::string>;

  // Holds up to about `capacity_bytes` of bodies and keys; 0 holds nothing.
  explicit SnapshotCache(std::size_t capacity_bytes);

  // The body of `id` rendered at `revision`; nullptr when there is none.
  [[nodiscard]] Body find(std::string_view id, service::db::Revision revision);

  // Whether the body of `id` at `revision` is kept, counted neither as a hit
  // nor a miss (it is not sent), but read as recently as one.
  [[nodiscard]] bool holds(std::string_view id, service::db::Revision revision);

  // Keeps `body` as `id`'s at `revision`, unless one at a later revision is
  // kept already.
  void put(std::string_view id, service::db::Revision revision, Body body);

  struct Counts {
    std::uint64_t hits = 0, misses = 0, evictions = 0;
    std::size_t bytes = 0, entries = 0;
  };
  [[nodiscard]] Counts counts() const;

 private:
  struct Entry {
    std::string id;
    service::db::Revision revision;
    Body body;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::list<Entry> order;  // most recently read first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // keys in `order`
    std::size_t bytes = 0;
    std::uint64_t hits = 0, misses = 0, evictions = 0;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(std::string_view id);
  static std::size_t cost(const Entry& entry) noexcept;

  std::size_t shard_capacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace server
