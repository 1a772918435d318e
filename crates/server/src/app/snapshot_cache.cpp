#include "app/snapshot_cache.hpp"

#include <condition_variable>
#include <cstdio>
#include <functional>

#include "base/body_file.hpp"
#include "base/oplog.hpp"

namespace server {

struct SnapshotCache::Flight {
  std::mutex mutex;
  std::condition_variable landed;
  bool done = false;                 // under mutex
  std::optional<Rendered> rendered;  // under mutex, once done
};

namespace {
// A body larger than this share of its shard goes to the large tier, so
// that one body never empties a shard of the many small ones.
constexpr std::size_t kShardShare = 4;
}  // namespace

SnapshotCache::SnapshotCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {
  // Three quarters for the shards, one for the large tier.
  for (Shard& shard : shards_) shard.capacity = capacity_bytes / 4 * 3 / kShards;
  large_.capacity = capacity_bytes / 4;
}

SnapshotCache::Shard& SnapshotCache::shard_of(std::string_view id) {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

std::size_t SnapshotCache::cost(const Entry& entry) noexcept {
  // The body, the key twice over (the entry's and the index's view of it
  // cost no copy, but the nodes do), and the nodes themselves.
  return entry.body->size() + entry.id.size() + 128;
}

SnapshotCache::Body SnapshotCache::find_in(Shard& shard, std::string_view id, Revision revision) {
  const std::scoped_lock lock(shard.mutex);
  const auto it = shard.index.find(id);
  if (it == shard.index.end() || it->second->revision != revision) return nullptr;
  ++shard.hits;
  shard.order.splice(shard.order.begin(), shard.order, it->second);
  return it->second->body;
}

SnapshotCache::Body SnapshotCache::find_held(std::string_view id, Revision revision) {
  const std::scoped_lock lock(held_mutex_);
  const auto it = held_.find(std::string(id));
  if (it == held_.end() || it->second.revision != revision) return nullptr;
  return it->second.body.lock();
}

SnapshotCache::Body SnapshotCache::find(std::string_view id, Revision revision) {
  if (Body body = find_in(shard_of(id), id, revision)) return body;
  if (Body body = find_in(large_, id, revision)) return body;
  if (Body body = find_held(id, revision)) {
    held_hits_.fetch_add(1, std::memory_order_relaxed);
    return body;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

bool SnapshotCache::holds(std::string_view id, Revision revision) {
  for (Shard* shard : {&shard_of(id), &large_}) {
    const std::scoped_lock lock(shard->mutex);
    const auto it = shard->index.find(id);
    if (it == shard->index.end() || it->second->revision != revision) continue;
    shard->order.splice(shard->order.begin(), shard->order, it->second);
    return true;
  }
  return find_held(id, revision) != nullptr;
}

void SnapshotCache::put_in(Shard& shard, Entry entry) {
  const std::size_t size = cost(entry);
  const std::scoped_lock lock(shard.mutex);
  if (const auto it = shard.index.find(entry.id); it != shard.index.end()) {
    if (it->second->revision > entry.revision) return;  // a later one is kept
    shard.bytes -= cost(*it->second);
    shard.order.erase(it->second);
    shard.index.erase(it);
  }
  while (!shard.order.empty() && shard.bytes + size > shard.capacity) {
    const Entry& last = shard.order.back();
    shard.bytes -= cost(last);
    shard.index.erase(last.id);
    shard.order.pop_back();
    ++shard.evictions;
  }
  shard.order.push_front(std::move(entry));
  shard.index.emplace(shard.order.front().id, shard.order.begin());
  shard.bytes += size;
}

void SnapshotCache::put(std::string_view id, Revision revision, Body body) {
  if (!body || capacity_ == 0) return;
  Entry entry{std::string(id), revision, std::move(body)};
  const std::size_t size = cost(entry);
  Shard& shard = shard_of(id);
  if (size <= shard.capacity / kShardShare) return put_in(shard, std::move(entry));
  if (size <= large_.capacity) return put_in(large_, std::move(entry));
  const std::scoped_lock lock(held_mutex_);
  Held& held = held_[entry.id];
  if (held.revision > revision && !held.body.expired()) return;
  held = Held{revision, entry.body};
  // Entries whose body is gone are dropped once they are as many as those
  // left at the last sweep, so the map stays within twice what is held.
  if (held_.size() >= 2 * held_pruned_at_ + 8) {
    std::erase_if(held_, [](const auto& kept) { return kept.second.body.expired(); });
    held_pruned_at_ = held_.size();
  }
}

void SnapshotCache::keep_file(const std::optional<Rendered>& rendered) noexcept {
  if (!rendered || !rendered->body || rendered->body->file() != nullptr ||
      rendered->body->size() < BodyFile::kMinBytes) {
    return;
  }
  try {
    auto file = BodyFile::make(rendered->body->text());
    if (!file) {
      // As many as may be live are (a normal state: said once), or the
      // call failed.
      static std::atomic<bool> said{false};
      if (file.error() != std::errc::too_many_files_open || !said.exchange(true)) {
        oplog::write(oplog::Level::warn, "a large snapshot goes out without a file of its own: " +
                                             file.error().message());
      }
      return;
    }
    rendered->body->keep_file(std::make_shared<const BodyFile>(std::move(*file)));
  } catch (...) {
    // Out of memory: it is sent as its text.
    oplog::write(oplog::Level::warn, "a large snapshot goes out without a file of its own");
  }
}

std::pair<std::shared_ptr<SnapshotCache::Flight>, bool> SnapshotCache::board(std::string_view id) {
  const std::scoped_lock lock(flights_mutex_);
  auto [it, fresh] = flights_.try_emplace(std::string(id));
  if (fresh) it->second = std::make_shared<Flight>();
  return {it->second, fresh};
}

void SnapshotCache::land(std::string_view id, const std::shared_ptr<Flight>& flight,
                         const std::optional<Rendered>& rendered) noexcept {
  // The waiting callers are told first: whatever fails after, none waits
  // in vain. (Copying the optional copies a shared pointer: no allocation.)
  {
    const std::scoped_lock lock(flight->mutex);
    flight->done = true;
    flight->rendered = rendered;
  }
  flight->landed.notify_all();
  try {
    {
      const std::scoped_lock lock(flights_mutex_);
      const auto it = flights_.find(id);
      if (it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    if (rendered && rendered->body) put(id, rendered->revision, rendered->body);
  } catch (...) {
    // Out of memory: the body is not kept, and the next reader renders it.
    oplog::write(oplog::Level::warn, "a rendered snapshot could not be kept");
  }
}

std::optional<SnapshotCache::Rendered> SnapshotCache::wait(Flight& flight,
                                                           std::chrono::milliseconds patience) {
  std::unique_lock lock(flight.mutex);
  if (!flight.landed.wait_for(lock, patience, [&flight] { return flight.done; })) {
    return std::nullopt;
  }
  if (!flight.rendered || !flight.rendered->body) return std::nullopt;
  return flight.rendered;
}

SnapshotCache::Counts SnapshotCache::counts() const {
  Counts total;
  total.misses = misses_.load(std::memory_order_relaxed);
  total.hits = held_hits_.load(std::memory_order_relaxed);
  auto add = [&total](const Shard& shard) {
    const std::scoped_lock lock(shard.mutex);
    total.hits += shard.hits;
    total.evictions += shard.evictions;
    total.bytes += shard.bytes;
    total.entries += shard.index.size();
  };
  for (const Shard& shard : shards_) add(shard);
  add(large_);
  return total;
}

}  // namespace server
