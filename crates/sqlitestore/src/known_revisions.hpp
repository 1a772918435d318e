// The revisions of recipients that a process's stores of one file read or
// wrote last, so that a snapshot the server's cache keeps is answered
// without a query (Store::known_revision). They are exact while the
// process's stores are the file's only writers, which its FileLock holds
// every server to: a commit forgets the revisions it raised before any of
// its writes is answered, and a revision read from the file is kept only
// when no commit came between the read's start and its keeping (the
// generation it began at). Revision 0 (no such recipient) is not kept, so
// that ids a client makes up do not fill it. Bounded by the bytes of its
// entries (each id's and kEntryBytes more): past kMostBytes it starts again,
// empty.
//
// Shared by the stores of one file in a process (FileLock owns it); every
// member is safe to call from any thread, and none waits for long (one
// mutex, held for a lookup or an insert).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/store.hpp"

namespace sqlitestore::detail {

namespace db = service::db;

class KnownRevisions {
 public:
  static constexpr std::size_t kMostBytes = std::size_t{16} << 20;
  // What an entry costs beside its id's bytes: the node, the string, the
  // value and the bucket.
  static constexpr std::size_t kEntryBytes = 96;

  [[nodiscard]] std::optional<db::Revision> find(std::string_view id) const {
    const std::shared_lock lock(mutex_);
    const auto it = known_.find(id);
    if (it == known_.end()) return std::nullopt;
    return it->second;
  }

  // To be read before the read whose revision is then kept.
  [[nodiscard]] std::uint64_t generation() const noexcept {
    return generation_.load(std::memory_order_acquire);
  }

  // Keeps `revision` of `id`, read by a read that began at `began`, unless
  // a commit came since.
  void keep(std::string_view id, db::Revision revision, std::uint64_t began) {
    if (revision == 0) return;
    const std::scoped_lock lock(mutex_);
    if (generation_.load(std::memory_order_relaxed) != began) return;
    if (bytes_ + id.size() + kEntryBytes > kMostBytes) {
      known_ = {};  // its buckets too
      bytes_ = 0;
    }
    const auto [it, made] = known_.try_emplace(std::string(id), revision);
    if (made) {
      bytes_ += id.size() + kEntryBytes;
    } else {
      it->second = revision;
    }
  }

  // Before a commit that raised the revisions of `ids` is answered; an
  // empty id stands for every recipient (another store wrote the file).
  void forget(const std::vector<db::Text>& ids) {
    const std::scoped_lock lock(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
    for (const db::Text& id : ids) {
      if (id.empty()) {
        known_ = {};
        bytes_ = 0;
        return;
      }
      if (const auto it = known_.find(std::string_view(id)); it != known_.end()) {
        bytes_ -= it->first.size() + kEntryBytes;
        known_.erase(it);
      }
    }
  }

  // Before a commit whose outcome is not known, or one that may have
  // raised any revision.
  void forget_all() { forget({db::Text()}); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, db::Revision, Hash, std::equal_to<>> known_;
  std::size_t bytes_ = 0;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace sqlitestore::detail
