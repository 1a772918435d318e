/*
 * Keeps snapshot bodies in memory by id and revision, split into shards that each have their own
 * lock, byte budget and recency list. A lookup moves its entry to the front of the list, and put
 * evicts from the back. The index points into the list, so both change together under the shard's
 * lock.
 */
#include "snapshot_cache.hpp"

#include <functional>

namespace server {

SnapshotCache::SnapshotCache(std::size_t capacity_bytes)
    : shard_capacity_(capacity_bytes / kShards) {}

SnapshotCache::Shard& SnapshotCache::shard_of(std::string_view id) {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

std::size_t SnapshotCache::cost(const Entry& entry) noexcept {
  // The body, the key twice over (the entry's and the index's view of it
  // cost no copy, but the nodes do), and the nodes themselves.
  return entry.body->size() + entry.id.size() + 128;
}

SnapshotCache::Body SnapshotCache::find(std::string_view id, service::db::Revision revision) {
  Shard& shard = shard_of(id);
  const std::scoped_lock lock(shard.mutex);
  const auto it = shard.index.find(id);
  // An entry at another revision counts as a miss but stays until put replaces it or it is
  // evicted.
  if (it == shard.index.end() || it->second->revision != revision) {
    ++shard.misses;
    return nullptr;
  }
  ++shard.hits;
  // Splicing relinks the node without copying, so the iterator held in the index stays valid.
  shard.order.splice(shard.order.begin(), shard.order, it->second);
  return it->second->body;
}

bool SnapshotCache::holds(std::string_view id, service::db::Revision revision) {
  Shard& shard = shard_of(id);
  const std::scoped_lock lock(shard.mutex);
  const auto it = shard.index.find(id);
  if (it == shard.index.end() || it->second->revision != revision) return false;
  // Refreshes recency as find does, but leaves the hit and miss counts alone.
  shard.order.splice(shard.order.begin(), shard.order, it->second);
  return true;
}

void SnapshotCache::put(std::string_view id, service::db::Revision revision, Body body) {
  if (!body) return;
  Entry entry{std::string(id), revision, std::move(body)};
  const std::size_t size = cost(entry);
  if (size > shard_capacity_) return;
  Shard& shard = shard_of(id);
  const std::scoped_lock lock(shard.mutex);
  if (const auto it = shard.index.find(id); it != shard.index.end()) {
    if (it->second->revision > revision) return;  // a later one is kept
    shard.bytes -= cost(*it->second);
    shard.order.erase(it->second);
    shard.index.erase(it);
  }
  // With a capacity of 1000, 900 bytes held and a size of 300, this evicts until at most 700
  // remain.
  while (!shard.order.empty() && shard.bytes + size > shard_capacity_) {
    const Entry& last = shard.order.back();
    shard.bytes -= cost(last);
    // Must precede pop_back, which destroys the id that last refers to.
    shard.index.erase(last.id);
    shard.order.pop_back();
    ++shard.evictions;
  }
  shard.order.push_front(std::move(entry));
  shard.index.emplace(shard.order.front().id, shard.order.begin());
  shard.bytes += size;
}

SnapshotCache::Counts SnapshotCache::counts() const {
  Counts total;
  for (const Shard& shard : shards_) {
    // Locks one shard at a time, so under concurrent use the totals may mix different moments.
    const std::scoped_lock lock(shard.mutex);
    total.hits += shard.hits;
    total.misses += shard.misses;
    total.evictions += shard.evictions;
    total.bytes += shard.bytes;
    total.entries += shard.index.size();
  }
  return total;
}

}  // namespace server
