// The rendered snapshots of recently read recipients (by a key that names
// the store's identity and the recipient), each with the revision it was
// rendered at, so that an unchanged snapshot is sent as it
// is, without reading the store's records or writing JSON. Bounded in
// bytes; the least recently read go first. A body too large to keep among
// the others is kept in a tier of its own (a quarter of the bytes), and
// one larger still is found again for as long as any answer holds it.
// Concurrent readers that miss the same recipient render it once: the
// first renders, the others wait for its body (render_once). A body that
// render_once makes of BodyFile::kMinBytes or more gets a sealed file of
// its bytes there too (base/body_file.hpp), on the rendering thread, for
// plain TCP answers to send without a copy; the cache counts its text.
//
// Safe to call from any thread: the entries are spread over shards, each
// behind its own lock, and a body is an immutable shared text that stays
// valid for whoever holds it after it leaves the cache.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/shared_text.hpp"
#include "db/store.hpp"

namespace server {

class SnapshotCache {
 public:
  using Body = std::shared_ptr<const SharedText>;
  using Revision = service::db::Revision;

  // Holds up to about `capacity_bytes` of bodies and keys; 0 holds nothing.
  explicit SnapshotCache(std::size_t capacity_bytes);

  // The body of `id` rendered at `revision`; nullptr when there is none.
  [[nodiscard]] Body find(std::string_view id, Revision revision);

  // Whether the body of `id` at `revision` is kept, counted neither as a hit
  // nor a miss (it is not sent), but read as recently as one.
  [[nodiscard]] bool holds(std::string_view id, Revision revision);

  // Keeps `body` as `id`'s at `revision`, unless one at a later revision is
  // kept already.
  void put(std::string_view id, Revision revision, Body body);

  struct Rendered {
    Revision revision = 0;
    Body body;
  };
  // For a caller that found no body of `id` at `revision`: while another
  // caller renders `id`, its body once it lands (waiting up to `patience`),
  // when it is at `revision` or later; else what `render()` returns (std::optional<Rendered>:
  // nullopt when it failed, which it reports its own way), which is then kept. Blocks while it
  // waits: for threads that may.
  template <class Render>
  std::optional<Rendered> render_once(std::string_view id, Revision revision,
                                      std::chrono::milliseconds patience, Render&& render);

  struct Counts {
    std::uint64_t hits = 0, misses = 0, evictions = 0;
    std::size_t bytes = 0, entries = 0;
  };
  [[nodiscard]] Counts counts() const;

 private:
  struct Entry {
    std::string id;
    Revision revision;
    Body body;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::list<Entry> order;  // most recently read first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // keys in `order`
    std::size_t capacity = 0;
    std::size_t bytes = 0;
    std::uint64_t hits = 0, evictions = 0;
  };
  // Bodies too large for the large shard, found again while held elsewhere.
  struct Held {
    Revision revision;
    std::weak_ptr<const SharedText> body;
  };
  // A rendering under way, which later callers wait for.
  struct Flight;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(std::string_view id);
  static std::size_t cost(const Entry& entry) noexcept;
  static Body find_in(Shard& shard, std::string_view id, Revision revision);
  static void put_in(Shard& shard, Entry entry);
  Body find_held(std::string_view id, Revision revision);
  // Gives a body that is large enough its sealed file, before it is
  // shared; without one (the file could not be made) it is sent as text.
  static void keep_file(const std::optional<Rendered>& rendered) noexcept;
  // The flight of `id` and whether the caller leads it (renders).
  std::pair<std::shared_ptr<Flight>, bool> board(std::string_view id);
  // The leader's body (nullptr: it failed), kept when it is one, for the
  // waiting callers; the flight ends.
  void land(std::string_view id, const std::shared_ptr<Flight>& flight,
            const std::optional<Rendered>& rendered) noexcept;
  static std::optional<Rendered> wait(Flight& flight, std::chrono::milliseconds patience);

  std::size_t capacity_;
  std::array<Shard, kShards> shards_;
  Shard large_;
  std::mutex held_mutex_;
  std::unordered_map<std::string, Held> held_;  // under held_mutex_
  std::size_t held_pruned_at_ = 0;              // under held_mutex_
  std::mutex flights_mutex_;
  // Under flights_mutex_; found by a view of the id.
  std::unordered_map<std::string, std::shared_ptr<Flight>, TextHash, std::equal_to<>> flights_;
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> held_hits_{0};
};

template <class Render>
std::optional<SnapshotCache::Rendered> SnapshotCache::render_once(
    std::string_view id, Revision revision, std::chrono::milliseconds patience, Render&& render) {
  auto [flight, leads] = board(id);
  if (!leads) {
    if (auto landed = wait(*flight, patience); landed && landed->revision >= revision) {
      return landed;
    }
    // It failed, took too long, or is older than what this caller knows:
    // render here, outside the flight.
    std::optional<Rendered> rendered = render();
    keep_file(rendered);
    if (rendered) put(id, rendered->revision, rendered->body);
    return rendered;
  }
  // The flight lands whatever happens, so that no caller waits in vain.
  struct Landing {
    SnapshotCache& cache;
    std::string_view id;
    const std::shared_ptr<Flight>& flight;
    std::optional<Rendered> rendered;
    ~Landing() { cache.land(id, flight, rendered); }
  } landing{*this, id, flight, std::nullopt};
  landing.rendered = render();
  keep_file(landing.rendered);
  return landing.rendered;
}

}  // namespace server
