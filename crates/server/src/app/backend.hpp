// The service's state behind the HTTP face: the store (behind the metrics'
// count of its calls), the runtime's start-up state, the write token, the
// snapshot cache, the watch streams, the budget of bytes waiting to be
// sent and the operator's log of store failures. Knows nothing of HTTP or sockets.
//
// A Backend owns its store and runtime. Every member may be called from
// several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/send_budget.hpp"
#include "app/snapshot_cache.hpp"
#include "app/watch_hub.hpp"
#include "base/codings.hpp"
#include "base/oplog.hpp"
#include "db/store.hpp"
#include "metrics/metrics.hpp"
#include "runtime/startup.hpp"

namespace server {

namespace db = service::db;

// Equal texts, compared in time that depends on their lengths only.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

class Backend {
 public:
  // Where the backend's lines for the operator go: one line a call, no
  // line break. Called from any thread, one call at a time.
  using LogSink = std::function<void(std::string_view line)>;

  // `write_token`: when given, every write needs "Authorization: Bearer
  // <write_token>" (replace_tokens gives more); reads need none until read
  // tokens are given, and probes never do. `log`: the operator's log
  // on stderr (oplog.hpp), with each line's level, when not given.
  // `snapshot_cache_bytes`: how much of rendered snapshots to keep.
  explicit Backend(std::unique_ptr<db::Store> store,
                   std::optional<std::string> write_token = std::nullopt, LogSink log = {},
                   std::size_t snapshot_cache_bytes = kDefaultSnapshotCacheBytes);
  static constexpr std::size_t kDefaultSnapshotCacheBytes = std::size_t{64} << 20;

  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Completes start-up: /status turns 200 and the data routes open.
  void mark_started();
  [[nodiscard]] bool started() const noexcept { return started_.load(std::memory_order_acquire); }

  // The runtime's status and sync state, read together.
  [[nodiscard]] std::pair<service::runtime::HealthStatus, service::runtime::SyncStatus>
  runtime_status() const;

  // The store, behind the metrics' count of its calls.
  [[nodiscard]] db::Store& store() noexcept { return *store_; }
  [[nodiscard]] Metrics& metrics() noexcept { return metrics_; }
  // GET /metrics: the counters, the cache's and the store's figures. Takes
  // no lock of the store's and makes no call to it.
  [[nodiscard]] std::string metrics_text() const;
  [[nodiscard]] SnapshotCache& snapshot_cache() noexcept { return snapshot_cache_; }
  // The watch streams, woken by the store's change feed.
  [[nodiscard]] WatchHub& watchers() noexcept { return watchers_; }
  // The change feed's streams (all under ""), woken when the feed moves.
  [[nodiscard]] WatchHub& followers() noexcept { return followers_; }
  // The bytes of answers waiting to be sent, and their budget.
  [[nodiscard]] SendBudget& send_budget() noexcept { return send_budget_; }

  // The bearer tokens a request may present: writes need one of `write`
  // (when the backend was made with a write token); the data routes' reads
  // need one of `read` or of `write` when there are read tokens. Each list
  // is replaced whole (a reload of its file).
  using Tokens = std::vector<std::string>;
  enum class Access : std::uint8_t { read, write };
  // Whether `presented` is one of the tokens `access` takes, compared in
  // constant time with every one of them; true when it needs none.
  [[nodiscard]] bool admits(Access access, std::optional<std::string_view> presented) const;
  // Whether `access` needs a token at all.
  [[nodiscard]] bool needs_token(Access access) const;
  // REQUIRES: `tokens` is not empty; for write, the backend was made with a
  // write token.
  void replace_tokens(Access access, Tokens tokens);

  // How long the answer of a write with an Idempotency-Key is kept.
  // REQUIRES: set before the backend is shared.
  void set_idempotency_ttl(std::chrono::seconds ttl) noexcept { idempotency_ttl_ = ttl; }
  [[nodiscard]] std::chrono::seconds idempotency_ttl() const noexcept { return idempotency_ttl_; }
  // How answers are compressed. REQUIRES: set before the backend is shared.
  void set_compression(const Compression& compression) noexcept { compression_ = compression; }
  [[nodiscard]] const Compression& compression() const noexcept { return compression_; }
  static constexpr std::chrono::seconds kDefaultIdempotencyTtl{86'400};
  // From now on, the store forgets expired idempotency keys every
  // `interval`, on a thread of the backend's own, until the backend ends.
  // REQUIRES: called at most once.
  void forget_expired_keys_every(std::chrono::milliseconds interval);

  // A line for the operator, through the backend's sink.
  void log(std::string_view line, oplog::Level level = oplog::Level::info);

  // Whether the store answered its last call: the store (behind its
  // MeteredStore) tells after each call, by the rule of
  // MeteredStore::ReachabilitySink; the recovery is logged once.
  [[nodiscard]] bool store_reachable() const noexcept {
    return store_reachable_.load(std::memory_order_relaxed);
  }
  // A failure for the operator's log: logged once, then at most once a
  // second with the count of those left out. For one a store call returned
  // (the store has told its reachability).
  void log_store_failure(const db::StoreError& error);
  // A failure no store call returned (a call past its deadline, the
  // store's open): logged, and the store unreachable unless it is a
  // refusal (StoreError::Kind::refused), which is an answer.
  void store_failed(const db::StoreError& error);
  // The store answered a call no store call reported (its open).
  void store_answered();

 private:
  // To the sink given, or to the operator's log at `level`. REQUIRES:
  // failure_mutex_.
  void emit(oplog::Level level, std::string_view line);
  // A call that did not reach the store, counted for the recovery's line.
  void store_unreachable();

  Metrics metrics_;  // before the store, which counts into it
  std::unique_ptr<db::Store> store_;
  mutable std::mutex token_mutex_;
  std::shared_ptr<const Tokens> write_tokens_;  // under token_mutex_; nullptr: none needed
  std::shared_ptr<const Tokens> read_tokens_;   // likewise
  LogSink log_;
  SnapshotCache snapshot_cache_;
  WatchHub watchers_;
  WatchHub followers_;
  SendBudget send_budget_;
  mutable std::mutex runtime_mutex_;
  service::runtime::ServiceRuntime runtime_;
  std::atomic<bool> started_{false};
  std::atomic<bool> store_reachable_{true};
  std::mutex failure_mutex_;
  std::uint64_t failures_ = 0;    // since the store last answered; under failure_mutex_
  std::uint64_t suppressed_ = 0;  // since the last line logged; under failure_mutex_
  std::optional<std::chrono::steady_clock::time_point> last_logged_;  // under failure_mutex_
  std::chrono::seconds idempotency_ttl_ = kDefaultIdempotencyTtl;
  Compression compression_;
  std::jthread key_sweeper_;  // last: stopped and joined first
};

}  // namespace server
