/*
 * Keeps each id's wake-up calls in a map ordered by token and runs them on the thread that reports
 * the change, with one mutex held throughout.
 */
#include "app/watch_hub.hpp"

namespace server {

std::uint64_t WatchHub::add(const std::string& id, Wake wake) {
  const std::scoped_lock lock(mutex_);
  const std::uint64_t token = ++next_;
  by_id_[id].emplace(token, std::move(wake));
  ++size_;
  return token;
}

void WatchHub::remove(const std::string& id, std::uint64_t token) {
  const std::scoped_lock lock(mutex_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  // erase gives 1 or 0, so removing a token twice leaves the count right.
  size_ -= it->second.erase(token);
  // Drops the id with its last watcher, so that unwatched ids don't pile up.
  if (it->second.empty()) by_id_.erase(it);
}

void WatchHub::changed(std::string_view id) {
  const std::scoped_lock lock(mutex_);
  if (id.empty()) {
    for (auto& [watched, wakes] : by_id_) {
      for (auto& [token, wake] : wakes) wake();
    }
    return;
  }
  const auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return;
  for (auto& [token, wake] : it->second) wake();
}

std::size_t WatchHub::size() const {
  const std::scoped_lock lock(mutex_);
  return size_;
}

}  // namespace server
