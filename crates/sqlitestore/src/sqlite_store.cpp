/*
 * Serves a record store from one SQLite file through a single writer connection and a pool of
 * query-only readers. A read leases a reader, runs the shared queries on it and gives it back when
 * the lease ends. A write becomes an Ask on its caller's stack and joins a queue; the thread whose
 * Ask is at the front leads, running its write alone or a run of grouped ones in one transaction,
 * then wakes the others and the next leader. Callers announce their own landed writes to the
 * listeners after submit() returns. Reads and writes need a successful open() first, and are
 * refused once interrupt() has set stop_.
 */
#include "sqlite_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "connection.hpp"
#include "file_guard.hpp"
#include "queries.hpp"
#include "schema.hpp"
#include "writes.hpp"

namespace sqlitestore {

using detail::Connection;
using detail::WriteTransaction;

namespace {

db::StoreError unavailable(std::string message) {
  return {db::StoreError::Kind::unavailable, std::move(message)};
}

}  // namespace

// A reader borrowed from the pool, given back when the lease ends.
class SqliteStore::Lease {
 public:
  Lease(SqliteStore& store, std::unique_ptr<Connection> connection) noexcept
      : store_(&store), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // A lease that was moved from holds no connection and gives nothing back. The store must outlive
  // its leases, since the reader goes back into the store's own pool.
  ~Lease() {
    if (!connection_) return;
    const std::scoped_lock lock(store_->readers_mutex_);
    store_->readers_.push_back(std::move(connection_));
    store_->returned_.notify_one();
  }
  Connection& operator*() const noexcept { return *connection_; }

 private:
  SqliteStore* store_;
  std::unique_ptr<Connection> connection_;
};

// Zero readers become one: with an empty pool, lease() would wait out its whole time and fail on
// each read. Nothing is opened here.
SqliteStore::SqliteStore(std::string path, std::size_t readers, std::chrono::milliseconds timeout)
    : path_(std::move(path)), reader_count_(std::max<std::size_t>(readers, 1)), timeout_(timeout) {}

SqliteStore::~SqliteStore() = default;

// Callers take turns on open_mutex_, and one that finds the store open succeeds at once. A failed
// attempt leaves open_ false, so open() may be called again, but not after interrupt().
db::StoreResult<void> SqliteStore::open() {
  const std::scoped_lock lock(open_mutex_);
  if (open_.load()) return {};
  if (stop_.load()) return std::unexpected(unavailable("the store was interrupted"));
  auto opened = open_file();
  if (!opened) opened.error().message = path_ + ": " + opened.error().message;
  return opened;
}

// Everything is built in locals and moved into the members only once the last step that can return
// an error has passed. On a failure the locals go in reverse order, so the connections close
// before the file's lock is let go.
db::StoreResult<void> SqliteStore::open_file() {
  // Declared first, so that it goes last should the rest fail.
  auto file_lock = detail::FileLock::take(path_);
  if (!file_lock) return std::unexpected(std::move(file_lock.error()));
  if (auto fine = detail::check_file(**file_lock, path_, timeout_, stop_); !fine) {
    return std::unexpected(std::move(fine.error()));
  }
  auto writer = Connection::open(path_, true, timeout_, stop_);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // The file the writer opened by its name is the one locked: not another
  // put in its place meanwhile.
  if (struct stat now = {}; ::stat(path_.c_str(), &now) != 0 ||
                            detail::FileLock::Key{now.st_dev, now.st_ino} != (*file_lock)->key()) {
    return std::unexpected(
        db::StoreError{db::StoreError::Kind::schema, "it was replaced while it was being opened"});
  }
  (*writer)->set_deadline(Clock::now() + timeout_);
  // This comes before the counters and the readers, because on a new file it creates the tables,
  // the counters' row among them.
  auto identity = detail::prepare_schema(**writer, path_);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto counters = detail::read_counters(**writer);
  if (!counters) return std::unexpected(std::move(counters.error()));
  std::vector<std::unique_ptr<Connection>> readers;
  for (std::size_t n = 0; n < reader_count_; ++n) {
    auto reader = Connection::open(path_, false, timeout_, stop_);
    if (!reader) return std::unexpected(std::move(reader.error()));
    // SQLite then refuses a statement that would change the file on this connection, so a write
    // cannot slip past the queue through a reader.
    if (auto done = (*reader)->exec("PRAGMA query_only = ON"); !done) {
      return std::unexpected(std::move(done.error()));
    }
    readers.push_back(std::move(*reader));
  }
  // Plain pointers beside the owning ones: they stay valid when the owners are moved, and they let
  // interrupt() reach a reader that is out on lease and so missing from readers_.
  every_.push_back(writer->get());
  for (const auto& reader : readers) every_.push_back(reader.get());
  identity_ = std::move(*identity);
  // The baseline for committed(): a later transaction that begins with other counters than these
  // shows that someone else wrote to the file.
  last_committed_ = std::make_unique<detail::Counters>(*counters);
  for (std::size_t k = 0; k < db::kRecordKinds; ++k) {
    // A negative count is taken as 0; converted as it stands, -1 would become the largest
    // std::size_t.
    counts_[k].store(static_cast<std::size_t>(std::max<std::int64_t>(counters->stored[k], 0)));
  }
  // Asked for while *file_lock still holds the lock, which the next line moves away.
  known_ = (*file_lock)->known();
  lock_ = std::move(*file_lock);
  writer_ = std::move(*writer);
  {
    const std::scoped_lock readers_lock(readers_mutex_);
    readers_ = std::move(readers);
  }
  // Set last: other threads look at open_ before they use the members filled in above, which carry
  // no lock of their own.
  open_.store(true);
  return {};
}

// Does not wait for the calls it stops. An open() still under way may finish after it, but
// usable() checks stop_ first and refuses the store all the same.
void SqliteStore::interrupt() noexcept {
  stop_.store(true);
  {
    // Taken once, so that a reader's waiter sees stop_ or is woken.
    const std::scoped_lock lock(readers_mutex_);
  }
  returned_.notify_all();
  if (!open_.load()) return;
  for (Connection* c : every_) c->interrupt();
}

std::string SqliteStore::identity() const { return open_.load() ? identity_ : std::string(); }

// Answers from memory, without a connection; none before the store is open. Each kind is loaded by
// itself, so a call that overlaps a commit may pair one kind's new count with another's old one.
std::optional<std::array<std::size_t, db::kRecordKinds>> SqliteStore::record_counts() const {
  if (!open_.load()) return std::nullopt;
  std::array<std::size_t, db::kRecordKinds> counts{};
  for (std::size_t k = 0; k < db::kRecordKinds; ++k) counts[k] = counts_[k].load();
  return counts;
}

db::StoreResult<void> SqliteStore::usable() const {
  if (stop_.load()) return std::unexpected(unavailable("the store was interrupted"));
  if (!open_.load()) return std::unexpected(unavailable("the store is not open"));
  return {};
}

// The earlier of the store's own limit and the caller's. With a timeout of 5 s, a caller with 2 s
// left gets 2 s, and one with 9 s left gets 5 s.
SqliteStore::Clock::time_point SqliteStore::deadline() const {
  const Clock::time_point own = Clock::now() + timeout_;
  const auto caller = db::CallDeadline::current();
  return caller && *caller < own ? *caller : own;
}

// Waits for a free reader, and one deadline covers both the wait and the statements after it: 3 s
// of waiting out of 5 leave 2 for the read. A thread should hold one lease at a time, for with a
// single reader a second would wait for the first until its time was up.
db::StoreResult<SqliteStore::Lease> SqliteStore::lease() {
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  const Clock::time_point until = deadline();
  std::unique_lock lock(readers_mutex_);
  // wait_until gives the condition's value, false when time ran out. stop_ is looked at again
  // because it ends the wait as well, perhaps with no reader in the pool.
  if (!returned_.wait_until(lock, until, [&] { return !readers_.empty() || stop_.load(); }) ||
      stop_.load()) {
    return std::unexpected(unavailable("no reader came free in time"));
  }
  std::unique_ptr<Connection> connection = std::move(readers_.back());
  readers_.pop_back();
  lock.unlock();
  connection->set_deadline(until);
  return Lease(*this, std::move(connection));
}

// --- Reads ------------------------------------------------------------------

db::StoreResult<std::optional<db::StoredRecord>> SqliteStore::read_record(db::RecordKind kind,
                                                                          std::string_view id) {
  auto c = lease();
  if (!c) return std::unexpected(std::move(c.error()));
  return detail::read_record(**c, kind, id);
}

db::StoreResult<db::Page> SqliteStore::list(const db::ListQuery& query) {
  auto c = lease();
  if (!c) return std::unexpected(std::move(c.error()));
  return detail::list(**c, query);
}

db::StoreResult<db::RecipientRead> SqliteStore::read_recipient(std::string_view recipient_id) {
  auto c = lease();
  if (!c) return std::unexpected(std::move(c.error()));
  // Handed to keep() with the result. Taken after the snapshot began, it could already count a
  // forget() for a write the snapshot does not show, and the old revision would pass for a current
  // one.
  const std::uint64_t began = known_->generation();  // before the read's snapshot
  // Declared after the lease, so it ends before the connection goes back to the pool; the next
  // borrower finds no transaction open.
  auto snapshot = detail::ReadTransaction::begin(**c);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto read = detail::read_recipient(**c, recipient_id);
  if (read) known_->keep(recipient_id, read->revision, began);
  return read;
}

// None means that the revision is not known here, not that the recipient has none; revision() then
// reads it from the file.
std::optional<db::Revision> SqliteStore::known_revision(std::string_view recipient_id) {
  if (!open_.load()) return std::nullopt;
  return known_->find(recipient_id);
}

db::StoreResult<db::Revision> SqliteStore::revision(std::string_view recipient_id) {
  if (auto known = known_revision(recipient_id)) return *known;
  auto c = lease();
  if (!c) return std::unexpected(std::move(c.error()));
  // Taken before the read for the same reason as in read_recipient(). A failed read keeps nothing.
  const std::uint64_t began = known_->generation();
  auto read = detail::revision(**c, recipient_id);
  if (read) known_->keep(recipient_id, *read, began);
  return read;
}

db::StoreResult<db::ChangesOutcome> SqliteStore::changes(std::optional<db::Position> after,
                                                         std::size_t limit) {
  auto c = lease();
  if (!c) return std::unexpected(std::move(c.error()));
  // The feed is read by several statements; one snapshot keeps a write that lands between them
  // from showing in some and not in others.
  auto snapshot = detail::ReadTransaction::begin(**c);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return detail::changes(**c, after, limit);
}

db::StoreResult<db::Position> SqliteStore::feed_head() {
  auto c = lease();
  if (!c) return std::unexpected(std::move(c.error()));
  auto counters = detail::read_counters(**c);
  if (!counters) return std::unexpected(std::move(counters.error()));
  return counters->head;
}

// --- The writer -------------------------------------------------------------

void SqliteStore::submit(Ask& ask) {
  // Woken without a lock to take: the leader releases each Ask's semaphore
  // after it let go of the queue, so that no thread it wakes waits for it
  // (a condition variable would have to be signalled under the lock, for
  // the Ask goes once its caller sees it done).
  thread_local std::binary_semaphore own_wake(0);
  // One semaphore per thread is enough, since a thread waits in one submit() at a time.
  ask.wake = &own_wake;
  std::unique_lock lock(queue_mutex_);
  queue_.push_back(&ask);
  // An Ask stays in the queue while it runs, so whoever arrives meanwhile finds another at the
  // front and waits. That gives the writer connection to one thread at a time.
  const bool leads = queue_.front() == &ask;
  lock.unlock();
  if (!leads) {
    // Woken for one of two reasons: a leader ran this Ask with its group (done), or this Ask is
    // now at the front and must lead. The wait has no time limit; run_group() refuses an Ask whose
    // deadline has passed by then.
    own_wake.acquire();
    if (ask.done) return;
  }
  lock.lock();
  // The lead: this write, and the grouped ones queued behind it.
  std::vector<Ask*> group{&ask};
  // The group stops at the first solo Ask, which keeps the queue's order. With A, B, solo C and D
  // queued, A leads A and B, then C runs alone, then D leads.
  if (!ask.solo) {
    for (std::size_t i = 1; i < queue_.size() && group.size() < kGroupMost && !queue_[i]->solo;
         ++i) {
      group.push_back(queue_[i]);
    }
  }
  // New Asks may queue up while the group runs. They join at the back, so the group stays the
  // first entries.
  lock.unlock();
  std::exception_ptr thrown;  // out of memory, or thrown by a transaction's work
  try {
    run_group(group);
  } catch (...) {
    // None of them is answered as landed; the leader's own call throws.
    thrown = std::current_exception();
    for (Ask* a : group) a->failed = unavailable("the write failed amid an exception");
  }
  // A full disk or an I/O error since the group's last commit (a commit
  // that follows one in the group clears it: see committed()).
  if (writer_->take_lack_of_room()) writable_.store(false);
  // Before any of them is answered: what they raised is no longer known
  // (a solo write may have raised any revision). Whether or not they
  // landed, which forgets no more than it must.
  std::vector<db::Text> raised;
  for (const Ask* a : group) {
    if (a->solo) raised.emplace_back();
    raised.insert(raised.end(), a->told.begin(), a->told.end());
  }
  known_->forget(raised);
  lock.lock();
  // Popping by number is right because only the leader removes entries, and its group is still at
  // the front.
  for (std::size_t i = 0; i < group.size(); ++i) queue_.pop_front();
  // Chosen under the lock. If there is one, its thread found the queue occupied and is waiting to
  // be woken; if there is none, the next arrival leads by itself.
  Ask* const next = queue_.empty() ? nullptr : queue_.front();
  for (Ask* a : group) a->done = true;
  lock.unlock();
  // Each Ask lives on its caller's stack until its caller is released.
  for (Ask* a : group) {
    // The leader must not release its own semaphore: nobody waits on it now, and the count left
    // over would let this thread's next submit() through before its turn.
    if (a != &ask) a->wake->release();
  }
  // Its done is still false, so it goes on to lead. This comes before the rethrow below, or an
  // exception would leave the queue standing still.
  if (next != nullptr) next->wake->release();
  if (thrown) std::rethrow_exception(thrown);
}

// Called by the leading thread only. An Ask's `failed` overrides whatever its work has put in its
// own result, so it is set wherever a result that looks good did not land.
void SqliteStore::run_group(const std::vector<Ask*>& group) {
  const Clock::time_point now = Clock::now();
  std::vector<Ask*> pending;
  for (Ask* a : group) {
    if (stop_.load()) {
      a->failed = unavailable("the store was interrupted");
    } else if (a->deadline <= now) {
      a->failed = unavailable("the call's time was up before its write began");
    } else {
      pending.push_back(a);
    }
  }
  if (pending.empty()) return;
  // submit() groups nothing with a solo Ask, so it is the only one here. Its work begins and
  // commits its own transaction.
  if (pending.front()->solo) {
    pending.front()->solo(*pending.front());
    return;
  }
  // Each further pass has one Ask fewer, so the loop ends. If B breaks the transaction of A, B and
  // C, A's work is gone too: B is dropped, and A and C are run again from the start.
  while (!pending.empty()) {
    // Beginning and committing get the latest deadline of the group, so that one impatient caller
    // does not fail the rest; each Ask's own statements run under its own.
    Clock::time_point latest = now;
    for (const Ask* a : pending) latest = std::max(latest, a->deadline);
    writer_->set_deadline(latest);
    auto tx = WriteTransaction::begin(*writer_, history_.load());
    if (!tx) {
      for (Ask* a : pending) a->failed = tx.error();
      return;
    }
    bool again = false;
    bool any_made = false;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (Clock::now() >= (*it)->deadline) {
        // Its time ran out while the file's lock was waited for.
        (*it)->failed = unavailable("the call's time was up before its write began");
        continue;
      }
      any_made = true;
      writer_->set_deadline((*it)->deadline);
      // An Ask that answers false without breaking the transaction keeps the error in its own
      // result, and the group goes on.
      const bool answered = (*it)->grouped(*tx, **it);
      if (tx->broken()) {
        // It failed and SQLite ended the transaction with it: it keeps its
        // failure, and the others go again without it.
        if (answered) (*it)->failed = unavailable("its transaction was ended by a failure");
        // This invalidates `it`, so the inner loop is left at once.
        pending.erase(it);
        again = true;
        break;
      }
    }
    if (again) continue;
    writer_->set_deadline(latest);
    if (auto done = tx->commit(); !done) {
      // Results already filled in as successes did not land, so each Ask is marked as failed.
      for (Ask* a : pending) a->failed = done.error();
      return;
    }
    // When every Ask had run out of time the transaction held no write, and there is nothing to
    // record.
    if (any_made) committed(tx->began_with(), tx->counters());
    return;
  }
}

// Runs after a commit, on the thread that leads the queue; that is why last_committed_ needs no
// lock.
void SqliteStore::committed(const detail::Counters& began, const detail::Counters& now) {
  if (began != *last_committed_) {
    // Another store on the file wrote since: any recipient may have
    // changed. Told here, not with one of the writes, whose own may have
    // failed in this commit (and then tells nothing).
    known_->forget_all();
    // The listeners are called here while this thread's Ask is still at the front of the queue:
    // one that wrote to this store would wait for ever behind it.
    if (change_listener_) change_listener_("");
    if (feed_listener_) feed_listener_();
  }
  *last_committed_ = now;
  // Written: the file has room again, whatever failed before.
  static_cast<void>(writer_->take_lack_of_room());
  writable_.store(true);
  for (std::size_t k = 0; k < db::kRecordKinds; ++k) {
    counts_[k].store(static_cast<std::size_t>(std::max<std::int64_t>(now.stored[k], 0)));
  }
  // Counts transactions, not writes: five puts in one group add one.
  commits_.fetch_add(1);
}

// Called on the writing thread after submit() has returned. The write has landed, the revisions it
// raised are forgotten and the lead has been passed on, so a slow listener holds up its own caller
// but not the queue.
void SqliteStore::tell(const Ask& ask) const {
  if (change_listener_) {
    for (const db::Text& id : ask.told) change_listener_(id);
  }
  if (ask.fed && feed_listener_) feed_listener_();
}

db::StoreResult<db::PutOutcome> SqliteStore::put(db::AnyRecord record, db::Expect expect) {
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  db::StoreResult<db::PutOutcome> out = std::unexpected(unavailable("not made"));
  Ask ask;
  ask.deadline = deadline();
  // May run more than once, and on another caller's thread, when a group is repeated. So it starts
  // by clearing what an earlier pass noted, and passes `record` on without moving from it. The
  // references stay valid because the caller is held in submit().
  ask.grouped = [&](WriteTransaction& tx, Ask& a) {
    a.told.clear();
    a.fed = false;
    out = tx.put(record, expect, a.told, a.fed);
    return out.has_value();
  };
  submit(ask);
  // Checked before `out`, which may hold the success of a transaction that was then lost.
  if (ask.failed) return std::unexpected(std::move(*ask.failed));
  if (out) tell(ask);
  return out;
}

db::StoreResult<db::RemoveOutcome> SqliteStore::remove(db::RecordKind kind, std::string_view id,
                                                       db::Expect expect, bool cascade) {
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  db::StoreResult<db::RemoveOutcome> out = std::unexpected(unavailable("not made"));
  Ask ask;
  ask.deadline = deadline();
  // Repeatable like put()'s work. `id` is only a view, which is enough because the caller waits in
  // submit() until the work is over.
  ask.grouped = [&](WriteTransaction& tx, Ask& a) {
    a.told.clear();
    a.fed = false;
    out = tx.remove(kind, id, expect, cascade, a.told, a.fed);
    return out.has_value();
  };
  submit(ask);
  if (ask.failed) return std::unexpected(std::move(*ask.failed));
  if (out) tell(ask);
  return out;
}

db::StoreResult<db::LoadOutcome> SqliteStore::load(const db::Batch& batch) {
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  db::StoreResult<db::LoadOutcome> out = std::unexpected(unavailable("not made"));
  Ask ask;
  // A load's time grows with it.
  const std::size_t records = batch.recipients.size() + batch.packages.size() + batch.items.size();
  const auto caller = db::CallDeadline::current();
  // A caller's deadline replaces the store's own here, even a later one. Without one, each full
  // 10,000 records add another timeout: 9,999 records get one, 25,000 get 1 + 2 = 3.
  ask.deadline =
      caller ? *caller : Clock::now() + timeout_ * static_cast<std::int64_t>(1 + records / 10'000);
  ask.solo = [&](Ask& a) {
    writer_->set_deadline(a.deadline);
    auto tx = WriteTransaction::begin(*writer_, history_.load());
    if (!tx) {
      out = std::unexpected(std::move(tx.error()));
      return;
    }
    out = tx->load(batch, a.fed);
    // A refused load is still an answer, so tell() runs for it; clearing `fed` keeps it from
    // announcing a feed that did not change.
    if (!out || std::holds_alternative<db::LoadRefused>(*out)) {
      a.fed = false;
      return;
    }
    if (auto done = tx->commit(); !done) {
      out = std::unexpected(std::move(done.error()));
      a.fed = false;
      return;
    }
    committed(tx->began_with(), tx->counters());
    a.told.assign(1, db::Text());  // every recipient may have changed
  };
  submit(ask);
  if (ask.failed) return std::unexpected(std::move(*ask.failed));
  if (out) tell(ask);
  return out;
}

// The vacuum comes after the commit and its result is ignored: `out` is already set, so a failure
// there does not turn the call into an error.
db::StoreResult<std::size_t> SqliteStore::forget_expired_keys() {
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  db::StoreResult<std::size_t> out = std::unexpected(unavailable("not made"));
  Ask ask;
  ask.deadline = deadline();
  ask.solo = [&](Ask& a) {
    writer_->set_deadline(a.deadline);
    auto tx = WriteTransaction::begin(*writer_, history_.load());
    if (!tx) {
      out = std::unexpected(std::move(tx.error()));
      return;
    }
    out = tx->forget_expired_keys();
    if (!out) return;
    if (auto done = tx->commit(); !done) {
      out = std::unexpected(std::move(done.error()));
      return;
    }
    committed(tx->began_with(), tx->counters());
    // The pages the keys held go back to the file system, a few at a time.
    writer_->attempt("PRAGMA incremental_vacuum(64)");
  };
  submit(ask);
  if (ask.failed) return std::unexpected(std::move(*ask.failed));
  if (out) tell(ask);
  return out;
}

// The SQL runs inside a transaction that is already open, so it must not begin or commit one
// itself; SQLite refuses a BEGIN within a transaction.
db::StoreResult<void> SqliteStore::execute(const std::string& sql) {
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  db::StoreResult<void> out = std::unexpected(unavailable("not made"));
  Ask ask;
  ask.deadline = deadline();
  ask.solo = [&](Ask& a) {
    writer_->set_deadline(a.deadline);
    auto tx = WriteTransaction::begin(*writer_, history_.load());
    if (!tx) {
      out = std::unexpected(std::move(tx.error()));
      return;
    }
    out = writer_->exec(sql);
    // Committed only if the whole text ran; otherwise the transaction is left uncommitted and the
    // error is the answer.
    if (out) out = tx->commit();
  };
  submit(ask);
  if (ask.failed) return std::unexpected(std::move(*ask.failed));
  return out;
}

// A transaction on the writer, alone: its writes go straight into the
// writer's transaction, which its reads see.
class SqliteStore::Tx final : public db::Transaction {
 public:
  // Holds references into the running solo Ask, so a work must not keep this object beyond its own
  // call.
  Tx(WriteTransaction& tx, Ask& ask) noexcept : tx_(tx), ask_(ask) {}

  db::StoreResult<std::optional<db::StoredRecord>> read_record(db::RecordKind kind,
                                                               std::string_view id) override {
    return tx_.read_record(kind, id);
  }
  db::StoreResult<db::PutOutcome> put(db::AnyRecord record, db::Expect expect) override {
    // What is told and fed adds up in the Ask over all calls, unlike in SqliteStore::put(), since
    // they belong to one transaction that runs once.
    auto out = tx_.put(std::move(record), expect, ask_.told, ask_.fed);
    // Only a put that wrote counts; after any other outcome a cascade is still allowed.
    if (out && std::holds_alternative<db::Written>(*out)) wrote_ = true;
    return out;
  }
  db::StoreResult<db::RemoveOutcome> remove(db::RecordKind kind, std::string_view id,
                                            db::Expect expect, bool cascade) override {
    if (cascade && wrote_) {
      return std::unexpected(db::StoreError{db::StoreError::Kind::refused,
                                            "a cascade may be a transaction's first write only"});
    }
    auto out = tx_.remove(kind, id, expect, cascade, ask_.told, ask_.fed);
    if (out && std::holds_alternative<db::Removed>(*out)) wrote_ = true;
    return out;
  }
  db::StoreResult<db::Claim> claim(std::string_view key, std::string_view fingerprint,
                                   std::chrono::seconds ttl) override {
    auto out = tx_.claim(key, fingerprint);
    if (out && std::holds_alternative<db::Fresh>(*out)) {
      // Only a fresh key is remembered, with no answer yet. A second fresh claim takes the place
      // of the first, and the commit then keeps an answer for the later one only.
      claimed_.emplace(db::ClaimedKey{db::Text(key), db::Text(fingerprint), ttl, std::nullopt});
    }
    return out;
  }
  void keep(std::string answer) override {
    if (claimed_) claimed_->answer = std::move(answer);
  }
  db::StoreResult<void> undo_writes() override {
    // The claimed key and its answer outlive the undo, so a work can drop its writes and still
    // commit an answer. With wrote_ cleared, a cascade may come first again.
    auto out = tx_.undo_writes();
    if (out) {
      ask_.told.clear();
      ask_.fed = false;
      wrote_ = false;
    }
    return out;
  }
  // Keeps the claimed key's answer, when there is one: at the commit.
  db::StoreResult<void> keep_claimed() {
    if (!claimed_ || !claimed_->answer) return {};
    return tx_.keep_key(claimed_->key, claimed_->fingerprint, *claimed_->answer, claimed_->ttl);
  }

 private:
  WriteTransaction& tx_;
  Ask& ask_;
  bool wrote_ = false;
  std::optional<db::ClaimedKey> claimed_;
};

// The work runs on the calling thread, since a solo Ask is led by its own caller, and an exception
// from it comes out of this call. It must write through the Tx it is given: a write made on the
// store itself would queue behind this one and never return.
db::StoreResult<void> SqliteStore::transact(const Work& work) {
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  db::StoreResult<void> out = std::unexpected(unavailable("not made"));
  Ask ask;
  ask.deadline = deadline();
  ask.solo = [&](Ask& a) {
    // Clears the notes along with setting the answer, because a rollback the work asked for counts
    // as success and tell() would otherwise announce writes that were dropped.
    const auto undone = [&](db::StoreResult<void> answer) {
      a.told.clear();
      a.fed = false;
      out = std::move(answer);
    };
    writer_->set_deadline(a.deadline);
    auto tx = WriteTransaction::begin(*writer_, history_.load());
    if (!tx) return undone(std::unexpected(std::move(tx.error())));
    Tx calls(*tx, a);
    auto finish = work(calls);
    if (!finish) return undone(std::unexpected(std::move(finish.error())));
    if (*finish == db::Finish::roll_back) return undone({});
    // Written before the commit, so that the key's answer and the work's writes land together or
    // not at all.
    if (auto kept = calls.keep_claimed(); !kept) return undone(std::unexpected(kept.error()));
    if (auto done = tx->commit(); !done) return undone(std::unexpected(std::move(done.error())));
    committed(tx->began_with(), tx->counters());
    out = {};
  };
  submit(ask);
  if (ask.failed) return std::unexpected(std::move(*ask.failed));
  if (out) tell(ask);
  return out;
}

}  // namespace sqlitestore
