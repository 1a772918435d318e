// The store contract: the versioned writes and the bundle lookup of
// Repository, a bulk load of first writes, and the failures a store outside
// the process can have, as values. Every store (memory, PostgreSQL) keeps
// this one contract; the contract tests run over each of them.
//
// A Store owns its records. Every member is safe to call from several
// threads at once: each implementation brings the isolation it needs (a
// reader-writer lock in memory, the database's own transactions elsewhere).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fields.hpp"
#include "kinds.hpp"
#include "outcome.hpp"
#include "records.hpp"

namespace service::db {

// Why a store operation gave no answer. The store is unchanged by it.
struct StoreError {
  enum class Kind : std::uint8_t {
    unavailable,       // the store cannot be reached, did not answer in time, or failed
    version_overflow,  // the stored version is already the largest Version
    schema,            // the store holds data of a layout this build refuses
    refused,           // the store refused the operation itself (a bug, a constraint):
                       // trying again will not help; the last (the metrics count up to it)
  };
  Kind kind = Kind::unavailable;
  std::string message;
};

// The message of Kind::version_overflow, the same on every store.
inline constexpr std::string_view kVersionOverflow = "the stored version is the largest there is";

template <class T>
using StoreResult = std::expected<T, StoreError>;

// A recipient id's bundle revision: it grows whenever anything that id's
// snapshot is computed from changes (the recipient record; a package
// joining, leaving or rewritten; an item of one of its packages joining,
// leaving, turning active or inactive, or rewritten while active), also
// before the recipient itself is stored. A write that moves a package or an
// item raises the revisions of both recipients concerned. A write may raise
// it without changing what the snapshot shows; a change the snapshot shows
// always raises it. A recipient id's revisions never repeat (another id's
// may be the same numbers).
using Revision = std::int64_t;

// A record as a store keeps it: the record with its version, the number of
// the write that stored this version of it (Store::put), and, for a kind
// with a parent, the number that orders it among its parent's children
// (Store::list). Numbers of one store never stand for two writes.
struct StoredRecord {
  AnyRecord record;
  WriteNumber written = 0;
  WriteNumber placed = 0;
};

// What a write or a removal requires of the record stored under its id.
struct Expect {
  // The caller's expected version: Conflict when the record is stored at
  // another version, or when none is stored and it is not 0 (actual 0),
  // so that a stale writer never brings a removed record back: only 0
  // creates. None: no check.
  std::optional<Version> version;
  // The number of the write that stored the record as the caller saw it:
  // Stale unless the record is stored and was last written by it, or, for
  // 0, unless no record is stored. None: no check. Checked before version.
  std::optional<WriteNumber> written;
};

// A write that was applied: the record's new version and write number.
struct Written {
  Version version = 0;
  WriteNumber written = 0;
  friend bool operator==(const Written&, const Written&) = default;
};
// Expect::written did not hold; nothing changed.
struct Stale {
  friend bool operator==(const Stale&, const Stale&) = default;
};
// No record of that kind is stored under the id; nothing changed.
struct NotStored {
  friend bool operator==(const NotStored&, const NotStored&) = default;
};
// A removal that was applied: the version the record had, and what a
// cascade removed with it.
struct Removed {
  Version version = 0;
  std::size_t packages = 0;
  std::size_t items = 0;
  friend bool operator==(const Removed&, const Removed&) = default;
};
using PutOutcome = std::variant<Written, Conflict, Stale>;
using RemoveOutcome = std::variant<Removed, NotStored, Conflict, Stale>;

// One page of a listing (Store::list).
struct ListQuery {
  RecordKind kind = RecordKind::recipient;
  // Every record of the kind in id order (bytes), as recipients always are.
  bool every = false;
  // Otherwise, for packages, the recipient id they name; for items, the
  // package id.
  std::string parent;
  // Where the previous page ended: in id order, its last id; under a
  // parent, its last record's `placed`. The first page: none and 0.
  std::optional<std::string> after_id;
  WriteNumber after_placed = 0;
  std::size_t limit = 100;
  // The store stops taking records once those taken hold this many bytes
  // of text (record_bytes), one record at least, so that a page costs what
  // it sends, never `limit` times the largest record; `more` tells of the
  // rest.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();

  // Whether the listing is in id order.
  [[nodiscard]] bool by_id() const noexcept { return every || kind == RecordKind::recipient; }
};
// The bytes of text a record holds: its id and every text and list entry,
// the measure of ListQuery::max_bytes.
[[nodiscard]] inline std::size_t record_bytes(const AnyRecord& record) {
  return std::visit(
      [](const auto& r) {
        std::size_t bytes = r.id.size();
        for_each_field(r, [&](const FieldName&, const auto& value) {
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, Text>) {
            bytes += value.size();
          } else if constexpr (std::is_same_v<T, OptionalText>) {
            bytes += value ? value->size() : 0;
          } else if constexpr (std::is_same_v<T, TextList>) {
            for (const Text& entry : value) bytes += entry.size();
          }
        });
        return bytes;
      },
      record);
}

struct Page {
  std::vector<StoredRecord> records;
  bool more = false;  // records follow the last of this page
};

struct RecipientRead {
  std::optional<RecipientBundle> bundle;  // none when no such recipient
  Revision revision = 0;
};

// Records to store as first writes; each list in the order its records join
// (see recipient_bundle).
struct Batch {
  std::vector<Recipient> recipients;
  std::vector<Package> packages;
  std::vector<Item> items;

  // The list of Record's kind.
  template <class Record>
  [[nodiscard]] std::vector<Record>& of() noexcept {
    return std::get<kind_index<Record>>(std::tie(recipients, packages, items));
  }
  template <class Record>
  [[nodiscard]] const std::vector<Record>& of() const noexcept {
    return std::get<kind_index<Record>>(std::tie(recipients, packages, items));
  }
};

// A load that was applied: per kind, the records written (at version 1) and
// those skipped because the store already held them with exactly these
// fields.
struct LoadReport {
  std::array<std::size_t, kRecordKinds> written{};
  std::array<std::size_t, kRecordKinds> skipped{};
};

// A load that was refused and wrote nothing: per kind, the index in the
// batch of the first record that the store holds with other fields.
struct LoadRefused {
  std::array<std::optional<std::size_t>, kRecordKinds> first_differing{};
};

using LoadOutcome = std::variant<LoadReport, LoadRefused>;

// A place in the change feed (Store::changes): 0 before the first change,
// then one more for each change.
using Position = std::int64_t;

// One accepted write as the feed tells it: a record stored (put) or removed
// (remove) at `version`; or a load (reset), after which a follower lists
// the store again.
struct Change {
  enum class Op : std::uint8_t { put, remove, reset };
  Position position = 0;
  Op op = Op::put;
  RecordKind kind = RecordKind::recipient;  // put and remove
  Text id;                                  // put and remove
  Version version = 0;                      // put and remove
  std::optional<AnyRecord> record;          // put: the record as stored at `version`
  friend bool operator==(const Change&, const Change&) = default;
};

// Changes that follow a position, in feed order, and the last position
// there was when they were read.
// The bytes after which a page of changes ends (see Store::changes).
inline constexpr std::size_t kChangePageBytes = std::size_t{4} << 20;

struct ChangePage {
  std::vector<Change> changes;
  Position head = 0;
  friend bool operator==(const ChangePage&, const ChangePage&) = default;
};
// The position asked for is older than the history kept (or was never
// one of this store's): a follower lists the store again.
struct PositionGone {
  friend bool operator==(const PositionGone&, const PositionGone&) = default;
};
using ChangesOutcome = std::variant<ChangePage, PositionGone>;

// The changes a store keeps when told nothing else (Store::keep_changes).
inline constexpr std::size_t kDefaultChangeHistory = 100'000;

// What an idempotency key holds when a transaction claims it
// (Transaction::claim).
struct Fresh {  // held by nothing: carry the request out, and keep its answer
  friend bool operator==(const Fresh&, const Fresh&) = default;
};
struct Replay {  // held with the same fingerprint: the answer kept with it
  std::string answer;
  friend bool operator==(const Replay&, const Replay&) = default;
};
struct KeyMismatch {  // held with another fingerprint
  friend bool operator==(const KeyMismatch&, const KeyMismatch&) = default;
};
struct InFlight {  // claimed by a transaction not yet ended (another session's)
  friend bool operator==(const InFlight&, const InFlight&) = default;
};
using Claim = std::variant<Fresh, Replay, KeyMismatch, InFlight>;
// The key a transaction claimed (Transaction::claim gave Fresh), held by the
// transaction until it ends: with its fingerprint, how long its answer is
// kept from the commit, and that answer once Transaction::keep gave it.
// Each store's Transaction owns its own; used by the thread it is lent to.
struct ClaimedKey {
  std::string key;
  std::string fingerprint;
  std::chrono::seconds ttl;
  std::optional<std::string> answer;
};

// The longest idempotency key a store keeps.
inline constexpr std::size_t kLongestKey = 255;

// The calls of one transaction (Store::transact). Its reads see its own
// writes; nobody else sees any of them before it commits, and then all of
// them at once. Its calls answer as the Store's own do. Lent to one thread
// for the length of the work.
class Transaction {
 public:
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] virtual StoreResult<std::optional<StoredRecord>> read_record(
      RecordKind kind, std::string_view id) = 0;
  [[nodiscard]] virtual StoreResult<PutOutcome> put(AnyRecord record, Expect expect) = 0;
  // A cascade may be the first write of a transaction only (Kind::refused
  // after another).
  [[nodiscard]] virtual StoreResult<RemoveOutcome> remove(RecordKind kind, std::string_view id,
                                                          Expect expect, bool cascade) = 0;
  // Looks up the idempotency key `key`, an unexpired one: Fresh, and the
  // key is this transaction's until it ends, when no unexpired answer is
  // kept under it; else what it holds. Called at most once, before any
  // other call. REQUIRES: 1 <= key.size() <= kLongestKey.
  [[nodiscard]] virtual StoreResult<Claim> claim(std::string_view key, std::string_view fingerprint,
                                                 std::chrono::seconds ttl) = 0;
  // After a claim that gave Fresh: `answer` is kept under the key with its
  // fingerprint, for the claim's ttl from the commit, when the transaction
  // commits (and so lands with its writes, or not at all).
  virtual void keep(std::string answer) = 0;
  // After a claim that gave Fresh: undoes every write of the transaction
  // so far, so that its commit keeps the answer alone (a refusal kept).
  [[nodiscard]] virtual StoreResult<void> undo_writes() = 0;
  // Takes the locks of the stored records `rows` names, in the order given
  // (a caller gives (kind, id) order, so that transactions sharing records
  // never wait on each other in a cycle), before it writes them; a store
  // whose writers never wait on each other's rows takes none.
  [[nodiscard]] virtual StoreResult<void> lock_rows(
      const std::vector<std::pair<RecordKind, std::string>>& rows) {
    (void)rows;
    return {};
  }

 protected:
  ~Transaction() = default;
};

// How the work of a transaction ends it.
enum class Finish : std::uint8_t { commit, roll_back };

// Of `lanes` threads or connections for a store's calls, the most that
// writes may hold at once (a write may wait on a row that another session
// holds): all but a quarter of them, and at least one left for reads.
[[nodiscard]] constexpr std::size_t write_share(std::size_t lanes) noexcept {
  const std::size_t kept = lanes / 4 > 1 ? lanes / 4 : 1;
  return lanes > kept ? lanes - kept : 1;
}

// The time by which a caller needs the store calls it makes on this
// thread to end: a request that is answered at its own deadline, say. A
// store that waits on something outside the process begins no write after
// it and ends each by it (its own timeout bounds them besides); a store in
// memory has no need of it. Set for a scope, the innermost counting; each
// thread has its own.
class CallDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CallDeadline(Clock::time_point until) noexcept : outer_(current_) { current_ = until; }
  ~CallDeadline() { current_ = outer_; }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  [[nodiscard]] static std::optional<Clock::time_point> current() noexcept { return current_; }

 private:
  std::optional<Clock::time_point> outer_;
  static inline thread_local std::optional<Clock::time_point> current_;
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  // The conditional write: when `expect` holds (see Expect), stores the
  // whole record at version 1 for an id not yet stored, or at V + 1 over the
  // stored V, with a new write number; else Stale or Conflict{expected, V}
  // and nothing changed. Of several writers expecting one version or one
  // write number exactly one wins. Ids compare as exact bytes, and texts
  // keep every byte. The record's own `version` is ignored.
  // Kind::version_overflow when V is the largest Version, nothing changed.
  // A record of any kind converts to AnyRecord.
  [[nodiscard]] virtual StoreResult<PutOutcome> put(AnyRecord record, Expect expect) = 0;

  // The versioned writes: Updated{1} for an id not yet stored, whatever
  // `expected_version` says; Updated{V + 1} when it equals the stored V,
  // replacing the whole record; otherwise Conflict{expected, V} and nothing
  // changed. put with the version check alone, and again expecting none
  // when put found none stored (which refuses any version but 0).
  [[nodiscard]] StoreResult<UpsertOutcome> upsert(AnyRecord record, Version expected_version) {
    auto put_outcome = put(record, Expect{.version = expected_version, .written = {}});
    if (!put_outcome) return std::unexpected(std::move(put_outcome.error()));
    if (const auto* done = std::get_if<Written>(&*put_outcome)) return Updated{done->version};
    const Conflict refused = std::get<Conflict>(*put_outcome);  // no Stale without Expect::written
    if (refused.actual != 0 || expected_version == 0) return refused;
    put_outcome = put(std::move(record), Expect{.version = 0, .written = {}});
    if (!put_outcome) return std::unexpected(std::move(put_outcome.error()));
    if (const auto* done = std::get_if<Written>(&*put_outcome)) return Updated{done->version};
    return Conflict{expected_version, std::get<Conflict>(*put_outcome).actual};
  }

  // Removes the record of `kind` stored under `id` when `expect` holds, in
  // one step; NotStored when there is none (and Expect::written is not
  // given: Stale then). With `cascade` (a recipient only), also every
  // package naming it and every item of those packages, counted in Removed.
  // The revisions of the snapshots it changes are raised as a write's are.
  // REQUIRES: !cascade || kind == RecordKind::recipient.
  [[nodiscard]] virtual StoreResult<RemoveOutcome> remove(RecordKind kind, std::string_view id,
                                                          Expect expect, bool cascade) = 0;

  // One page of a listing, read in one consistent state: recipients in id
  // order (bytes); the packages naming a recipient (stored or not) in the
  // order they joined it, the bundle's; or the items of a package, active
  // or not, in the order they were placed in it (a first write, or a move
  // to it). A record that stays where it is for a whole paged listing is
  // in exactly one of its pages. Found through an index: the cost grows
  // with the page, not with the store. REQUIRES: 1 <= query.limit.
  [[nodiscard]] virtual StoreResult<Page> list(const ListQuery& query) = 0;

  // Copies of the recipient, its packages and their active items, read in
  // one consistent state of the store, with the recipient id's revision in
  // that state; no bundle when no such recipient.
  // Order, the same on every store: packages in the order they joined the
  // recipient (a package joins by its first write, or by a write that moves
  // it to another recipient); items package by package in that order, each
  // package's items in the order they joined it (an item joins by its first
  // write as active, by a move to another package, or by turning active
  // again). A rewrite in place keeps a record's place.
  [[nodiscard]] virtual StoreResult<RecipientRead> read_recipient(
      std::string_view recipient_id) = 0;

  // A copy of the record of `kind` stored under `id` (exact bytes), with its
  // version and write numbers; none when no such record is stored.
  [[nodiscard]] virtual StoreResult<std::optional<StoredRecord>> read_record(
      RecordKind kind, std::string_view id) = 0;

  // read_recipient's bundle alone.
  [[nodiscard]] StoreResult<std::optional<RecipientBundle>> recipient_bundle(
      std::string_view recipient_id) {
    auto read = read_recipient(recipient_id);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->bundle);
  }

  // The current revision of `recipient_id`; 0 when nothing it depends on
  // was ever written. Cheaper than read_recipient: one lookup.
  [[nodiscard]] virtual StoreResult<Revision> revision(std::string_view recipient_id) = 0;

  // Names the store whose revisions these are: the same for every instance
  // on one shared store, and never the same for two stores whose revisions
  // could repeat (a memory store draws a random one each time). Known once
  // open() has succeeded.
  [[nodiscard]] virtual std::string identity() const = 0;

  // Stores every record of `batch` as a first write, in one step: either
  // all are applied or none. Raises the revisions as the writes would. A record already stored with
  // exactly its fields is skipped; when any is stored with other fields, nothing is written and the
  // answer says which. The new records join in batch order, after every record already stored. Ids
  // must be unique within each list.
  [[nodiscard]] virtual StoreResult<LoadOutcome> load(const Batch& batch) = 0;

  // Runs `work` as one transaction: what it writes is applied together
  // when it answers Finish::commit, and not at all when it answers
  // roll_back or an error (which transact then answers), or when the
  // commit fails. A commit that fails as unavailable may have landed: its
  // outcome is unknown (a kept key tells). `work` runs on the calling
  // thread and must not call the Store; a store may call it again from the
  // start, in a new transaction (PostgreSQL, when the database ended the
  // first to break a deadlock), so it must leave nothing behind but what
  // the last call made.
  using Work = std::function<StoreResult<Finish>(Transaction&)>;
  [[nodiscard]] virtual StoreResult<void> transact(const Work& work) = 0;

  // Forgets the idempotency keys whose time has run out; the count.
  [[nodiscard]] virtual StoreResult<std::size_t> forget_expired_keys() = 0;

  // The change feed: every accepted write, as one change for each record
  // it stored or removed (a cascade and a transaction give one a record, in
  // the order they were made), and a load as one reset. Every reader, on
  // every instance of a shared store, sees one sequence: a record's changes
  // in version order, a write acknowledged before another began ahead of
  // it, a transaction's changes together. At most `limit` changes that
  // follow `after` (none: from the oldest kept); PositionGone when `after`
  // is older than the history kept, or past the last position there is.
  // A page also ends once its changes pass kChangePageBytes (one change at
  // least): a page that ends before the head has more after it.
  // REQUIRES: 1 <= limit.
  [[nodiscard]] virtual StoreResult<ChangesOutcome> changes(std::optional<Position> after,
                                                            std::size_t limit) = 0;
  // The last position there is: every change a read begun after this call
  // does not see comes after it.
  [[nodiscard]] virtual StoreResult<Position> feed_head() = 0;
  // Keeps at least the last `history` changes (more may be kept).
  // REQUIRES: 1 <= history; called before the store is shared.
  virtual void keep_changes(std::size_t history) = 0;
  // Tells `listener` whenever changes may have followed the last position
  // told of; called as ChangeListener is. REQUIRES: called at most once,
  // before the store is shared.
  using FeedListener = std::function<void()>;
  virtual void on_feed(FeedListener listener) = 0;

  // Tells `listener` of every change of a revision from now on: the
  // recipient id, or "" when any recipient may have changed (after a load,
  // or when a store shared with other processes may have missed news of
  // theirs). Called on the thread that made the change or on one of the
  // store's own, never under the store's locks; it must not block.
  // REQUIRES: called at most once, before the store is shared.
  using ChangeListener = std::function<void(std::string_view recipient_id)>;
  virtual void on_change(ChangeListener listener) = 0;

  // Reaches the store and checks what it holds: Kind::unavailable while it
  // cannot be reached (try again later), Kind::schema when it must not be
  // used at all. The other members may be called before it succeeds (and
  // then fail as unavailable).
  [[nodiscard]] virtual StoreResult<void> open() { return {}; }

  // True when a call can wait on something outside the process (a database),
  // so that it must not run on a thread that serves connections.
  [[nodiscard]] virtual bool may_block() const noexcept { return false; }

  // Ends the calls under way at once (they fail as unavailable), and
  // every later call: for a server whose grace to stop has run out. A
  // store that never blocks has nothing to end.
  virtual void interrupt() noexcept {}

  // The recipient's revision when the store can tell it at once, without a
  // call outside the process or a wait (the memory store always can; the
  // SQLite store when it read or wrote it last), so that a thread that
  // serves connections may answer from a cache; none when only revision()
  // would tell. Safe from any thread.
  [[nodiscard]] virtual std::optional<Revision> known_revision(std::string_view recipient_id) {
    static_cast<void>(recipient_id);
    return std::nullopt;
  }

  // What the store is, as /status names it: "memory" (this default),
  // "sqlite" or "postgresql".
  [[nodiscard]] virtual std::string_view kind_name() const noexcept { return "memory"; }
  // False from a write that failed for want of room or for an I/O error
  // (a full disk, a file-size limit) until a later write lands; true for
  // a store that cannot run out of room (this default). Safe from any
  // thread; never blocks.
  [[nodiscard]] virtual bool writable() const noexcept { return true; }

  // How many records of each kind (by RecordKind) it holds, when it can
  // tell at once, without a lock or a call outside the process; else none.
  [[nodiscard]] virtual std::optional<std::array<std::size_t, kRecordKinds>> record_counts() const {
    return std::nullopt;
  }
};

}  // namespace service::db
