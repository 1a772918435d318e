/*
 * Turns what the store reports into state that request threads share: change notices wake the
 * watch hubs, and call outcomes move a reachability flag and the counts behind the failure log.
 * Token lists are immutable and held by shared pointer, so a check compares outside the lock while
 * a reload swaps in a new list. Separate mutexes guard the tokens, the runtime state and the
 * failure log. An optional sweeper thread calls the store at an interval and must end before the
 * store does.
 */
#include "app/backend.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include "base/oplog.hpp"
#include "metrics/metered_store.hpp"

namespace server {

// The callbacks capture this, which stays valid because a Backend can be neither copied nor moved.
// A given write token becomes a list of one; a null list means that no token is needed.
Backend::Backend(std::unique_ptr<db::Store> store, std::optional<std::string> write_token,
                 LogSink log, std::size_t snapshot_cache_bytes)
    : store_(std::make_unique<MeteredStore>(
          std::move(store), metrics_,
          [this](bool reachable) { reachable ? store_answered() : store_unreachable(); })),
      write_tokens_(write_token ? std::make_shared<const Tokens>(Tokens{std::move(*write_token)})
                                : nullptr),
      log_(std::move(log)),
      snapshot_cache_(snapshot_cache_bytes) {
  // Connected here and not in the initializer list, because the hubs are declared after store_ and
  // are not yet built when it is.
  store_->on_change([this](std::string_view id) { watchers_.changed(id); });
  store_->on_feed([this] { followers_.changed(""); });
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // Every byte of the longer text is visited, whatever matched before.
  const std::size_t n = std::max(a.size(), b.size());
  // Unequal lengths count as a difference from the start; otherwise the zero padding below would
  // make "a" equal to "a" followed by a zero byte.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // OR only ever sets bits, so a later equal byte cannot hide an earlier mismatch.
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

bool Backend::needs_token(Access access) const {
  const std::scoped_lock lock(token_mutex_);
  return access == Access::write ? write_tokens_ != nullptr : read_tokens_ != nullptr;
}

bool Backend::admits(Access access, std::optional<std::string_view> presented) const {
  std::shared_ptr<const Tokens> writes;
  std::shared_ptr<const Tokens> reads;
  {
    // The copied pointers keep both lists alive after the lock is released, even if replace_tokens
    // swaps them out meanwhile.
    const std::scoped_lock lock(token_mutex_);
    writes = write_tokens_;
    reads = read_tokens_;
  }
  if (access == Access::write ? writes == nullptr : reads == nullptr) return true;
  if (!presented) return false;
  // Every token is compared, whichever matched.
  bool found = false;
  // A write token also opens reads, but a read token does not open writes. Either entry may be
  // null: the first for a read when there are no write tokens, the second for a write.
  for (const auto* tokens : {writes.get(), access == Access::read ? reads.get() : nullptr}) {
    if (tokens == nullptr) continue;
    for (const std::string& token : *tokens) {
      // The comparison stands left of ||, so an earlier match does not short-circuit it.
      found = constant_time_equal(*presented, token) || found;
    }
  }
  return found;
}

// The new list is built before locking, and the old one, left in the local by the swap, is freed
// after the lock is released, since locals are destroyed in reverse order.
void Backend::replace_tokens(Access access, Tokens tokens) {
  auto replaced = std::make_shared<const Tokens>(std::move(tokens));
  const std::scoped_lock lock(token_mutex_);
  (access == Access::write ? write_tokens_ : read_tokens_).swap(replaced);
}

// The sink runs with failure_mutex_ held, so it must not call log on this backend. It gets the
// text without the level.
void Backend::emit(oplog::Level level, std::string_view line) {
  if (log_) return log_(line);
  oplog::write(level, line);
}

// The sweeper and the store first, so that nothing calls the store once it
// is gone, and its change feed stops before the watchers go.
Backend::~Backend() {
  if (key_sweeper_.joinable()) {
    key_sweeper_.request_stop();
    key_sweeper_.join();
  }
  // Members are destroyed in reverse order of declaration, which would take the hubs away before
  // the store that calls them.
  store_.reset();
}

void Backend::forget_expired_keys_every(std::chrono::milliseconds interval) {
  key_sweeper_ = std::jthread([this, interval](const std::stop_token& stop) {
    // Guards no shared data; the timed wait needs a lock to release. The first sweep comes after
    // one full interval.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Woken early only by a stop, which ends it.
    while (!woken.wait_for(lock, stop, interval, [&] { return stop.stop_requested(); })) {
      // A failure is the store's to count (its metrics); the next round
      // tries again.
      try {
        if (const auto forgotten = store_->forget_expired_keys(); !forgotten) continue;
      } catch (const std::exception& error) {  // out of memory: the next round tries again
        // An exception that left the thread's function would end the process through
        // std::terminate.
        log(std::string("the sweep of expired idempotency keys failed: ") + error.what(),
            oplog::Level::error);
      }
    }
  });
}

void Backend::mark_started() {
  const std::scoped_lock lock(runtime_mutex_);
  runtime_.mark_started();
  // Pairs with the acquire load in started(): a thread that sees true also sees the writes made
  // before it.
  started_.store(true, std::memory_order_release);
}

std::pair<service::runtime::HealthStatus, service::runtime::SyncStatus> Backend::runtime_status()
    const {
  const std::scoped_lock lock(runtime_mutex_);
  return {runtime_.status(), runtime_.sync().status};
}

std::string Backend::metrics_text() const {
  const SnapshotCache::Counts cache = snapshot_cache_.counts();
  return metrics_.render({{cache.hits, cache.misses, cache.evictions, cache.bytes},
                          send_budget_.held(),
                          send_budget_.refusals(),
                          send_budget_.cuts(),
                          store_->record_counts(),
                          store_->writable()});
}

void Backend::store_failed(const db::StoreError& error) {
  // A refusal is an answer: the store is reachable, and the statement wrong.
  if (error.kind == db::StoreError::Kind::refused) {
    store_answered();
  } else {
    store_unreachable();
  }
  log_store_failure(error);
}

void Backend::store_unreachable() {
  store_reachable_.store(false, std::memory_order_relaxed);
  const std::scoped_lock lock(failure_mutex_);
  ++failures_;
}

void Backend::log_store_failure(const db::StoreError& error) {
  const bool refused = error.kind == db::StoreError::Kind::refused;
  const auto now = std::chrono::steady_clock::now();
  const std::scoped_lock lock(failure_mutex_);
  // With failures at 0, 0.3, 0.6 and 1.2 seconds, the first is logged, the next two are only
  // counted, and the last is logged with "(and 2 more failures)".
  if (last_logged_ && now - *last_logged_ < std::chrono::seconds(1)) {
    ++suppressed_;
    return;
  }
  std::string line = (refused ? "store refused: " : "store unavailable: ") + error.message;
  if (suppressed_ > 0) line += " (and " + std::to_string(suppressed_) + " more failures)";
  emit(oplog::Level::error, line);
  // Reset after the line is out, so a sink that throws leaves the count for the next line.
  suppressed_ = 0;
  last_logged_ = now;
}

void Backend::log(std::string_view line, oplog::Level level) {
  const std::scoped_lock lock(failure_mutex_);  // one call of the sink at a time
  emit(level, line);
}

void Backend::store_answered() {
  if (store_reachable_.load(std::memory_order_relaxed)) return;
  // Several threads may see the store come back at once; the exchange lets one of them go on to
  // report it.
  if (store_reachable_.exchange(true, std::memory_order_relaxed)) return;
  const std::scoped_lock lock(failure_mutex_);
  // The flag falls before failures_ rises, so a recovery in between can find zero here and logs
  // nothing.
  if (failures_ > 0) {
    emit(oplog::Level::info,
         "store reachable again after " + std::to_string(failures_) + " failed calls");
  }
  failures_ = 0;
  suppressed_ = 0;
  // Without a last time, the next failure is logged at once, however soon it comes.
  last_logged_.reset();
}

}  // namespace server
