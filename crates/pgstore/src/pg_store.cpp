#include "pg_store.hpp"

#include <algorithm>
#include <exception>
#include <random>
#include <utility>

#include "connection.hpp"
#include "listener.hpp"
#include "sequencer.hpp"

namespace pgstore {

class PgStore::Lease {
 public:
  Lease(PgStore& store, Lane lane) : store_(store), lane_(lane) {
    std::unique_lock lock(store_.mutex_);
    store_.returned_.wait(lock, [&] {
      return !store_.free_.empty() &&
             (lane_ == Lane::read || store_.writing_ < store_.write_limit_);
    });
    connection_ = std::move(store_.free_.back());
    store_.free_.pop_back();
    try {
      if (!connection_) {
        connection_ = std::make_unique<detail::Connection>(
            store_.conninfo_, store_.timeout_, store_.primary_epoch_,
            1 + store_.next_shard_.fetch_add(1) % detail::Connection::kShards);
      }
      store_.lent_.push_back(connection_.get());
    } catch (...) {
      // Out of memory: the slot goes back (an empty one opens later).
      store_.free_.push_back(std::move(connection_));
      throw;
    }
    if (lane_ == Lane::write) ++store_.writing_;
  }
  ~Lease() {
    {
      const std::scoped_lock lock(store_.mutex_);
      std::erase(store_.lent_, connection_.get());
      store_.free_.push_back(std::move(connection_));
      if (lane_ == Lane::write) --store_.writing_;
    }
    // A write may wait for a connection that a read (for the share) can't.
    store_.returned_.notify_all();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  detail::Connection& operator*() const { return *connection_; }

 private:
  PgStore& store_;
  Lane lane_;
  std::unique_ptr<detail::Connection> connection_;
};

template <class F>
auto PgStore::with(Lane lane, F&& f) -> decltype(f(std::declval<detail::Connection&>())) {
  if (interrupted_.load(std::memory_order_relaxed)) {
    return std::unexpected(
        db::StoreError{db::StoreError::Kind::unavailable, "the store was interrupted"});
  }
  const Lease lease(*this, lane);
  // An interrupt that came while this call waited for its connection.
  if (interrupted_.load(std::memory_order_relaxed)) {
    return std::unexpected(
        db::StoreError{db::StoreError::Kind::unavailable, "the store was interrupted"});
  }
  auto result = f(*lease);
  // A disk-full or I/O class failure of a write, until a write lands.
  const bool lacked_room = (*lease).take_lack_of_room();
  if (lane == Lane::write && (lacked_room || result)) writable_.store(!lacked_room);
  if (!answered_by_primary(*lease)) {
    return std::unexpected(db::StoreError{db::StoreError::Kind::unavailable,
                                          "the database failed over during the call"});
  }
  return result;
}

bool PgStore::answered_by_primary(detail::Connection& c) {
  if (!c.connected() || c.identity().empty()) return true;  // a failure says so itself
  // Opened before the primary moved, or before the database was restored
  // under it: what it read is not told under the store's identity. The
  // connection goes; the next opens anew.
  const bool current = c.opened_epoch() == primary_epoch_.now() && c.identity() == identity();
  if (!current) c.close();
  return current;
}

bool PgStore::adopt_identity(const std::string& identity) {
  const std::scoped_lock lock(identity_mutex_);
  if (identity == identity_) return false;
  const bool first = identity_.empty();
  identity_ = identity;
  return !first;
}

void PgStore::interrupt() noexcept {
  interrupted_.store(true, std::memory_order_relaxed);
  const std::scoped_lock lock(mutex_);
  for (detail::Connection* lent : lent_) lent->interrupt();
  returned_.notify_all();  // the writes queued make themselves, and so fail
}

PgStore::PgStore(std::string conninfo, std::size_t connections, std::chrono::milliseconds timeout)
    : conninfo_(std::move(conninfo)),
      timeout_(timeout),
      // A connection that reached a database of another identity: every
      // recipient may have changed (the listener tells it so itself).
      primary_epoch_([this](const std::string& identity) {
        if (!adopt_identity(identity)) return;
        const std::scoped_lock lock(change_mutex_);
        if (change_listener_) change_listener_("");
      }),
      free_(std::max<std::size_t>(connections, 2)),
      write_limit_(db::write_share(free_.size())),
      next_shard_(std::random_device{}()) {
  lent_.reserve(free_.size());  // a lease never allocates to be listed
}
// The listener's thread reads the identity and tells the pool's user: it
// stops before any member it reaches is gone.
PgStore::~PgStore() {
  sequencer_.reset();
  listener_.reset();
}

void PgStore::on_change(ChangeListener listener) {
  {
    const std::scoped_lock lock(change_mutex_);
    change_listener_ = listener;
  }
  // A restored database (or one failed over): its revisions may have gone
  // back, so the new identity makes every tag new.
  listener_ = std::make_unique<detail::Listener>(
      conninfo_, timeout_, primary_epoch_, std::move(listener),
      [this](const std::string& seen) { return adopt_identity(seen); });
}

db::StoreResult<db::PutOutcome> PgStore::put(db::AnyRecord record, db::Expect expect) {
  PutAsk ask(record, expect, write_deadline());
  puts_.make(
      ask,
      // Until a write can have a connection, or none ever will.
      [&] {
        return interrupted_.load(std::memory_order_relaxed) ||
               (!free_.empty() && writing_ < write_limit_);
      },
      [&](std::span<PutAsk*> batch) noexcept {
        if (batch.size() == 1) {
          batch.front()->alone = true;  // this one alone
        } else {
          make_writes(batch);  // answers every write of the batch, this one included
        }
      });
  if (ask.answer) return std::move(*ask.answer);
  if (ask.alone) return put_alone(ask);
  return std::unexpected(db::StoreError{db::StoreError::Kind::unavailable, "no answer"});
}

db::StoreError PgStore::not_begun() const {
  return {db::StoreError::Kind::unavailable,
          "the write did not begin within " + std::to_string(timeout_.count()) + " ms"};
}

std::chrono::steady_clock::time_point PgStore::write_deadline() const {
  auto until = std::chrono::steady_clock::now() + timeout_;
  if (const auto caller = db::CallDeadline::current()) until = std::min(until, *caller);
  return until;
}

template <class Answer, class Direct, class InTransaction>
Answer PgStore::write_by(std::chrono::steady_clock::time_point deadline, const Direct& direct,
                         const InTransaction& in_transaction) {
  return with(Lane::write, [&](detail::Connection& c) -> Answer {
    // Its time is reckoned once it has its connection, open.
    if (auto open = c.ensure_open(); !open) return std::unexpected(std::move(open.error()));
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::unexpected(not_begun());
    // Its statements on their own, their own timeouts ending each by the
    // deadline, near enough. One that must go again (a deadlock ended it,
    // say, after a second's wait) with less than a timeout left goes on
    // as a waited write does.
    if (left >= timeout_ - kOverrunMost / 2) {
      auto made = [&] {
        const detail::Connection::Within within(c, deadline + kOverrunMost);
        return direct(c);
      }();
      if (made || !c.cut_short()) return made;
    }
    // Else a transaction that ends by the deadline.
    std::optional<Answer> answer;
    const auto done = c.transact(
        [&](db::Transaction& tx) -> db::StoreResult<db::Finish> {
          answer = in_transaction(tx);
          return *answer ? db::Finish::commit : db::Finish::roll_back;
        },
        {.until = deadline, .lock_wait = std::nullopt});
    if (!done) return std::unexpected(done.error());  // its commit's outcome, say, unknown
    if (!answer) return std::unexpected(not_begun());
    return std::move(*answer);
  });
}

db::StoreResult<db::PutOutcome> PgStore::put_alone(const PutAsk& ask) {
  return write_by<db::StoreResult<db::PutOutcome>>(
      ask.deadline, [&](detail::Connection& c) { return c.put(*ask.record, ask.expect); },
      [&](db::Transaction& tx) { return tx.put(*ask.record, ask.expect); });
}

void PgStore::make_writes(std::span<PutAsk*> batch) noexcept {
  try {
    make_batch(batch);
  } catch (const std::exception& error) {
    // Out of memory, say: every one of them fails, its outcome unknown.
    for (PutAsk* ask : batch) {
      ask->alone = false;
      ask->answer =
          std::unexpected(db::StoreError{db::StoreError::Kind::unavailable, error.what()});
    }
  }
}

void PgStore::make_batch(std::span<PutAsk*> batch) {
  using Answer = db::StoreResult<db::PutOutcome>;
  const auto key = [](const PutAsk* ask) {
    return std::pair(
        ask->record->index(),
        std::visit([](const auto& r) -> std::string_view { return r.id; }, *ask->record));
  };
  std::ranges::sort(batch, {}, key);
  std::vector<std::optional<Answer>> answers(batch.size());
  std::vector<bool> late(batch.size(), false);  // its time up before the batch began
  bool all_made = false;  // the last attempt made every write; its commit alone may have failed
  const auto done = with(Lane::write, [&](detail::Connection& c) -> db::StoreResult<void> {
    if (auto open = c.ensure_open(); !open) return open;
    const auto now = std::chrono::steady_clock::now();
    auto until = std::chrono::steady_clock::time_point::max();  // the first deadline of the rest
    for (std::size_t i = 0; i < batch.size(); ++i) {
      late[i] = batch[i]->deadline <= now;
      if (!late[i]) until = std::min(until, batch[i]->deadline);
    }
    if (std::ranges::all_of(late, std::identity{})) return {};
    return c.transact(
        [&](db::Transaction& tx) -> db::StoreResult<db::Finish> {
          all_made = false;
          for (std::size_t i = 0; i < batch.size(); ++i) {
            if (late[i]) continue;
            answers[i] = tx.put(*batch[i]->record, batch[i]->expect);
            // An overflow is the write's answer; any other failure ends them all.
            if (!*answers[i] &&
                answers[i]->error().kind != db::StoreError::Kind::version_overflow) {
              return std::unexpected(answers[i]->error());
            }
          }
          // Its time up before its commit: undone, so that the others go alone.
          if (std::chrono::steady_clock::now() >= until) return std::unexpected(not_begun());
          all_made = true;
          return db::Finish::commit;
        },
        {.until = until, .lock_wait = kBatchLockWait});
  });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    PutAsk& ask = *batch[i];
    if (late[i]) {
      ask.answer = std::unexpected(not_begun());
    } else if (done) {
      ask.answer = std::move(answers[i]);
    } else if (all_made) {
      ask.answer = Answer(std::unexpected(done.error()));  // its commit's outcome unknown
    } else {
      ask.alone = true;  // undone before its commit: each goes again alone, none waiting on another
    }
  }
}
db::StoreResult<db::RemoveOutcome> PgStore::remove(db::RecordKind kind, std::string_view id,
                                                   db::Expect expect, bool cascade) {
  return write_by<db::StoreResult<db::RemoveOutcome>>(
      write_deadline(), [&](detail::Connection& c) { return c.remove(kind, id, expect, cascade); },
      [&](db::Transaction& tx) { return tx.remove(kind, id, expect, cascade); });
}
db::StoreResult<db::Page> PgStore::list(const db::ListQuery& query) {
  return with(Lane::read, [&](detail::Connection& c) { return c.list(query); });
}
db::StoreResult<db::RecipientRead> PgStore::read_recipient(std::string_view recipient_id) {
  return with(Lane::read, [&](detail::Connection& c) { return c.read(recipient_id); });
}
db::StoreResult<std::optional<db::StoredRecord>> PgStore::read_record(db::RecordKind kind,
                                                                      std::string_view id) {
  return with(Lane::read, [&](detail::Connection& c) { return c.read_record(kind, id); });
}
db::StoreResult<db::Revision> PgStore::revision(std::string_view recipient_id) {
  // The callers that ask at once share one lookup: the first that finds
  // no lookup under way makes one for every ask queued by then, its own
  // included, and hands each its answer; an ask queued meanwhile waits for
  // the next.
  RevisionAsk ask(recipient_id);
  revisions_.make(
      ask, [] { return true; }, [&](std::span<RevisionAsk*> batch) noexcept { look_up(batch); });
  // The batch held this ask, so it has its answer.
  if (!ask.answer)
    return std::unexpected(db::StoreError{db::StoreError::Kind::unavailable, "no answer"});
  return std::move(*ask.answer);
}
void PgStore::look_up(std::span<RevisionAsk*> batch) noexcept {
  // An error (or an exception) still answers every ask of the batch.
  db::StoreResult<std::vector<db::Revision>> found =
      std::unexpected(db::StoreError{db::StoreError::Kind::unavailable, "the lookup did not run"});
  try {
    std::vector<std::string_view> ids;
    ids.reserve(batch.size());
    for (const RevisionAsk* a : batch) ids.push_back(a->id);
    found = with(Lane::read, [&](detail::Connection& c) { return c.revisions(ids); });
  } catch (const std::exception& e) {
    found = std::unexpected(db::StoreError{db::StoreError::Kind::unavailable, e.what()});
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (found) {
      batch[i]->answer = (*found)[i];
    } else {
      batch[i]->answer = std::unexpected(found.error());
    }
  }
}
std::string PgStore::identity() const {
  const std::scoped_lock lock(identity_mutex_);
  return identity_;
}
db::StoreResult<db::LoadOutcome> PgStore::load(const db::Batch& batch) {
  return with(Lane::write, [&](detail::Connection& c) { return c.load(batch); });
}
db::StoreResult<void> PgStore::transact(const Work& work) {
  return with(Lane::write, [&](detail::Connection& c) {
    return c.transact(work, {.until = db::CallDeadline::current(), .lock_wait = std::nullopt});
  });
}
db::StoreResult<std::size_t> PgStore::forget_expired_keys() {
  constexpr std::int64_t kRound = 10'000;
  std::size_t forgotten = 0;
  for (int round = 0; round < 100; ++round) {
    auto removed =
        with(Lane::write, [&](detail::Connection& c) { return c.forget_expired_keys(kRound); });
    if (!removed) return removed;
    forgotten += *removed;
    if (*removed < static_cast<std::size_t>(kRound)) break;
  }
  return forgotten;
}
db::StoreResult<void> PgStore::open() {
  return with(Lane::read, [&](detail::Connection& c) -> db::StoreResult<void> {
    if (auto opened = c.ensure_open(); !opened) return opened;
    adopt_identity(c.identity());
    const std::scoped_lock lock(sequencer_mutex_);
    if (!sequencer_) {
      sequencer_ = std::make_unique<detail::Sequencer>(conninfo_, timeout_, primary_epoch_,
                                                       history_, [this] {
                                                         const std::scoped_lock lock(feed_mutex_);
                                                         if (feed_listener_) feed_listener_();
                                                       });
    }
    return {};
  });
}
db::StoreResult<db::ChangesOutcome> PgStore::changes(std::optional<db::Position> after,
                                                     std::size_t limit) {
  return with(Lane::read, [&](detail::Connection& c) { return c.changes(after, limit); });
}
db::StoreResult<db::Position> PgStore::feed_head() {
  return with(Lane::read, [&](detail::Connection& c) { return c.feed_head(); });
}
db::StoreResult<void> PgStore::execute(const std::string& sql) {
  return with(Lane::read, [&](detail::Connection& c) { return c.execute(sql); });
}

}  // namespace pgstore
