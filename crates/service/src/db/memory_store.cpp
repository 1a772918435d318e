/*
 * Applies reads, writes and bulk loads to one in-memory repository, keeping revisions, the change
 * feed and the per-kind counts in step with it. A put or removal is judged first; only an accepted
 * one opens room in the feed, changes the repository, raises the revisions of the recipients
 * concerned and fills that room. The locked halves gather the recipients to tell, and the public
 * methods call the listeners once the lock is released. A load judges its whole batch before its
 * first write and enters the feed as a single reset.
 */
#include "memory_store.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "memory_rules.hpp"
#include "write_rules.hpp"

namespace service::db {
namespace {

using memory::stored_record;

// Whether `record` may be loaded: new (true), stored with exactly its fields
// (false, skipped), or stored otherwise (nullopt).
template <class Record>
std::optional<bool> is_new(const Repository& repository, const Record& record) {
  const Record* stored = repository.stored<Record>(record.id);
  if (stored == nullptr) return true;
  // The comparison leaves the version out by giving the copy the stored one: a batch record at
  // version 1 still counts as the same as a stored one at version 4 when its other fields match.
  Record same = record;
  same.version = stored->version;
  if (same == *stored) return false;
  return std::nullopt;
}

}  // namespace

// The identity is the letter m and 16 hex digits, zero-padded, from two 32-bit draws: a high half
// of 2a and a low half of f give m0000002a0000000f. The buffer's 17th character is for the
// terminating null.
MemoryStore::MemoryStore() {
  std::random_device random;
  const std::uint64_t value = (std::uint64_t{random()} << 32) | random();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  identity_ = std::string("m") + hex;
}

// Returns a value rather than a pointer, because write() uses the answer after the upsert, when
// the stored record no longer shows the former parent. Kinds without a parent have nothing to
// leave and give none.
template <class Record>
std::optional<Text> MemoryStore::left_by(const Record& record) const {
  if constexpr (has_parent<Record>) {
    const Text* left =
        db::left_by<Record>(repository_.stored<Record>(record.id), record,
                            [this](std::string_view id) { return recipient_of(id); });
    if (left != nullptr) return *left;
  }
  return std::nullopt;
}

// The pointer leads into a stored node, so a caller that goes on to remove that node must copy the
// id first, as erase() does.
template <class Record>
const Text* MemoryStore::concerned_now(std::string_view id) const {
  const Record* stored = repository_.stored<Record>(id);
  if (stored == nullptr) return nullptr;
  return concerned_by(*stored, [this](std::string_view p) { return recipient_of(p); });
}

const Text* MemoryStore::recipient_of(std::string_view package_id) const {
  const Package* p = repository_.stored<Package>(package_id);
  return p == nullptr ? nullptr : &p->recipient_id;
}

// All recipients draw from one counter, so no two raises give the same number: raising A, B, then
// A again from the start leaves A at 3 and B at 2. Revisions of one recipient grow but may skip
// numbers.
void MemoryStore::raise(std::string_view recipient_id) {
  const auto it = revisions_.find(recipient_id);
  if (it != revisions_.end()) {
    it->second = ++last_revision_;
  } else {
    // This insertion allocates and so may throw; erase() makes the slot beforehand to be sure of
    // the other branch.
    revisions_.emplace(Text(recipient_id), ++last_revision_);
  }
}

template <class Record>
StoreResult<PutOutcome> MemoryStore::write(Record record, Expect expect, std::vector<Text>& told) {
  const Stored<Record>* before = repository_.stored<Record>(record.id);
  // Judged under the number the upsert is about to take, the last write's plus one, which is the
  // same step a transaction makes on its overlay.
  StoreResult<PutOutcome> judged = memory::judge_put(before, expect, repository_.last_write() + 1);
  // A Conflict, a Stale or an error leaves here, before the feed, the revisions or the repository
  // are touched.
  if (!judged || !std::holds_alternative<Written>(*judged)) return judged;
  // The recipient the record leaves is known only before the write; the
  // one it concerns now, after it (from the stored nodes, which stay put).
  const std::optional<Text> left = left_by(record);
  // Both the id and the change's record are copied now, since the upsert below takes the record by
  // move.
  const Text id = record.id;
  Change change{.position = 0,
                .op = Change::Op::put,
                .kind = kind_of<Record>,
                .id = id,
                .version = 0,
                .record = AnyRecord(record)};
  // Room is made before the repository changes, so that a failure here leaves no stored write
  // without its change in the feed.
  feed_.open(1);
  // Accepted, as judged: at the stored version, which cannot overflow.
  const UpsertOutcome done = [&] {
    try {
      // Passing the version just read makes the upsert's own version check hold, as the exclusive
      // lock lets nobody write in between. That is why the result can be read as Updated below.
      return repository_.upsert(std::move(record), before != nullptr ? before->version : 0);
    } catch (...) {
      // The upsert failed, so no change will come to fill the opened room; it is given back before
      // the exception goes on.
      feed_.drop(1);
      throw;
    }
  }();
  const Version version = std::get<Updated>(done).new_version;
  // Version 1 means that nothing was stored under this id, so the count grows; an overwrite yields
  // 2 or more and leaves it alone.
  if (version == 1) count_stored<Record>(1);
  change.version = version;
  std::get<Record>(*change.record).version = version;
  feed_.fill(std::span(&change, 1));
  // A record that moves from one recipient to another changes both snapshots, so both revisions
  // rise.
  if (left) raise(*left);
  const Text* now = concerned_now<Record>(id);
  if (now != nullptr) raise(*now);
  if (listener_) {
    if (left) told.push_back(*left);
    if (now != nullptr) told.push_back(*now);
  }
  return Written{version, repository_.last_write()};
}

// Must run without the lock: a listener that calls back into the store would otherwise lock a
// mutex its own thread holds. The change listener needs no test here because ids are put in the
// list only when one is set.
void MemoryStore::tell(const std::vector<Text>& told, bool fed) const {
  for (const Text& id : told) listener_(id);
  if (feed_listener_ && fed) feed_listener_();
}

StoreResult<ChangesOutcome> MemoryStore::changes(std::optional<Position> after, std::size_t limit) {
  const std::shared_lock lock(mutex_);
  // Copied under the lock.
  return feed_.page(after, limit);
}

StoreResult<Position> MemoryStore::feed_head() {
  const std::shared_lock lock(mutex_);
  return feed_.head();
}

template <class Record>
StoreResult<RemoveOutcome> MemoryStore::erase(std::string_view id, Expect expect, bool cascade,
                                              std::vector<Text>& told) {
  const Stored<Record>* stored = repository_.stored<Record>(id);
  if (auto refused = memory::judge_remove(stored, expect)) return *refused;
  // The version is taken while the node still exists; the two counts are set after the removals.
  Removed removed{.version = stored->version, .packages = 0, .items = 0};
  // Everything that can throw comes first, so that a failed allocation
  // leaves the store as it was: what the removal takes with it, and the
  // revision's slot of the recipient whose snapshot it changes.
  memory::Cascade with;
  // Only a recipient's removal can cascade; for the other kinds the flag has no effect.
  if constexpr (kind_of<Record> == RecordKind::recipient) {
    if (cascade) with = memory::cascade_of(repository_, id);
  }
  const auto& packages = with.packages;
  const auto& items = with.items;
  std::optional<Text> concerned;
  if (const Text* now = concerned_now<Record>(id)) {
    concerned = *now;
    // With the slot in place, raise() below finds it and allocates nothing. Its 0 reads the same
    // as an absent entry, so an erase that fails after this line shows no changed revision.
    revisions_.try_emplace(*concerned, 0);
  }
  if (listener_ && concerned) told.push_back(*concerned);
  // The feed's changes, in the order of the removals below.
  std::vector<Change> gone;
  // Reserving the full count up front keeps the list from growing while it is filled: one entry
  // for each item and package, and one for the named record.
  gone.reserve(items.size() + packages.size() + 1);
  const auto removal = [&](RecordKind kind, const Text& removed_id, Version version) {
    gone.push_back(Change{.position = 0,
                          .op = Change::Op::remove,
                          .kind = kind,
                          .id = removed_id,
                          .version = version,
                          .record = std::nullopt});
  };
  // With packages P1 (items a, b) and P2 (item c), the changes run c, b, a, P2, P1, then the
  // recipient, so that a reader of the feed sees children go before their parent.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    removal(RecordKind::item, (*it)->id, (*it)->version);
  }
  for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
    removal(RecordKind::package, (*it)->id, (*it)->version);
  }
  removal(kind_of<Record>, stored->id, stored->version);
  feed_.open(gone.size());
  // From here on nothing throws. The children go first, each list from
  // its end, where an unlink finds its node at once.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    (void)repository_.remove<Item>((*it)->id);
  }
  for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
    (void)repository_.remove<Package>((*it)->id);
  }
  (void)repository_.remove<Record>(id);
  // Only the sizes of the two lists may be used from here on: their pointers lead to nodes that
  // are gone.
  removed.packages = packages.size();
  removed.items = items.size();
  stored_[kind_index<Package>].fetch_sub(packages.size(), std::memory_order_relaxed);
  stored_[kind_index<Item>].fetch_sub(items.size(), std::memory_order_relaxed);
  stored_[kind_index<Record>].fetch_sub(1, std::memory_order_relaxed);
  if (concerned) raise(*concerned);
  feed_.fill(gone);
  return removed;
}

// Takes no lock, so the kinds are read one after another and a count taken during a cascade may
// show its packages gone and its recipient still there.
std::optional<std::array<std::size_t, kRecordKinds>> MemoryStore::record_counts() const {
  std::array<std::size_t, kRecordKinds> counts{};
  for (std::size_t k = 0; k < kRecordKinds; ++k) {
    counts[k] = stored_[k].load(std::memory_order_relaxed);
  }
  return counts;
}

StoreResult<PutOutcome> MemoryStore::put_locked(AnyRecord record, Expect expect,
                                                std::vector<Text>& told) {
  return std::visit([&](auto& one) { return write(std::move(one), expect, told); }, record);
}

StoreResult<RemoveOutcome> MemoryStore::remove_locked(RecordKind kind, std::string_view id,
                                                      Expect expect, bool cascade,
                                                      std::vector<Text>& told) {
  StoreResult<RemoveOutcome> outcome = NotStored{};
  visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    outcome = erase<Record>(id, expect, cascade, told);
  });
  return outcome;
}

StoreResult<PutOutcome> MemoryStore::put(AnyRecord record, Expect expect) {
  std::vector<Text> told;
  StoreResult<PutOutcome> outcome = Stale{};
  bool fed = false;
  {
    const std::unique_lock lock(mutex_);
    // The head is compared before and after, under the same lock, so that the feed listener is
    // called only for a put that entered the feed; a refused one leaves the head where it was.
    const Position before = feed_.head();
    outcome = put_locked(std::move(record), expect, told);
    fed = feed_.head() != before;
  }
  tell(told, fed);
  return outcome;
}

StoreResult<RemoveOutcome> MemoryStore::remove(RecordKind kind, std::string_view id, Expect expect,
                                               bool cascade) {
  std::vector<Text> told;
  StoreResult<RemoveOutcome> outcome = NotStored{};
  bool fed = false;
  {
    const std::unique_lock lock(mutex_);
    const Position before = feed_.head();
    outcome = remove_locked(kind, id, expect, cascade, told);
    fed = feed_.head() != before;
  }
  tell(told, fed);
  return outcome;
}

StoreResult<Page> MemoryStore::list(const ListQuery& query) {
  // One more than asked tells whether more follow.
  const std::size_t wanted =
      query.limit == std::numeric_limits<std::size_t>::max() ? query.limit : query.limit + 1;
  Page page;
  const std::shared_lock lock(mutex_);
  const auto take = [&](const auto& found) {
    // With a limit of 2, three records are asked for; finding three sets the flag and two are
    // handed out. The largest limit is passed as it is, since adding one would wrap to 0.
    page.more = found.size() > query.limit;
    const std::size_t n = page.more ? query.limit : found.size();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The first record is taken whatever its size, so a page with a limit above 0 always moves
      // forward. The size is tested before each further record: at 100 bytes allowed and 60 a
      // record, two are taken and the page ends at 120.
      if (i > 0 && bytes >= query.max_bytes) {
        page.more = true;
        break;
      }
      page.records.push_back(stored_record(*found[i]));
      bytes += record_bytes(page.records.back().record);
    }
  };
  visit_kind(query.kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    if (query.by_id()) {
      take(repository_.records_after<Record>(query.after_id, wanted));
    } else if constexpr (has_parent<Record>) {
      // Listing by parent a kind that has none matches no branch and gives an empty page.
      take(repository_.children_after<Record>(query.parent, query.after_placed, wanted));
    }
  });
  return page;
}

StoreResult<RecipientRead> MemoryStore::read_recipient(std::string_view recipient_id) {
  // One lock spans both reads, so the revision belongs to exactly the bundle returned with it.
  const std::shared_lock lock(mutex_);
  const auto it = revisions_.find(recipient_id);
  return RecipientRead{repository_.recipient_bundle(recipient_id),
                       it == revisions_.end() ? 0 : it->second};
}

StoreResult<std::optional<StoredRecord>> MemoryStore::read_record(RecordKind kind,
                                                                  std::string_view id) {
  const std::shared_lock lock(mutex_);
  std::optional<StoredRecord> found;
  visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    if (const Stored<Record>* stored = repository_.stored<Record>(id)) {
      found.emplace(stored_record(*stored));
    }
  });
  return found;
}

StoreResult<Revision> MemoryStore::revision(std::string_view recipient_id) {
  const std::shared_lock lock(mutex_);
  const auto it = revisions_.find(recipient_id);
  return it == revisions_.end() ? 0 : it->second;
}

std::optional<Revision> MemoryStore::known_revision(std::string_view recipient_id) {
  const auto it = revision(recipient_id);
  return it ? std::optional<Revision>(*it) : std::nullopt;
}

StoreResult<LoadOutcome> MemoryStore::load(const Batch& batch) {
  LoadOutcome outcome;
  {
    const std::unique_lock lock(mutex_);
    outcome = load_locked(batch);
  }
  // A refused load wrote nothing and tells nobody. An accepted one makes a single call to each
  // listener, even when every record was skipped.
  if (std::holds_alternative<LoadReport>(outcome)) {
    if (listener_) listener_("");
    if (feed_listener_) feed_listener_();
  }
  return outcome;
}

LoadOutcome MemoryStore::load_locked(const Batch& batch) {
  // Judge every record before writing any, so that a refused load writes
  // nothing. `fresh[k][i]`: record i of kind k is to be written.
  LoadRefused refused;
  bool refuse = false;
  std::array<std::vector<bool>, kRecordKinds> fresh;
  const auto judge = [&]<class Record>(std::type_identity<Record> /*unused*/) {
    const std::vector<Record>& records = batch.of<Record>();
    auto& marks = fresh[kind_index<Record>];
    marks.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::optional<bool> verdict = is_new(repository_, records[i]);
      // Judging goes on after a difference, so a refusal names the first differing index of each
      // kind: if packages 2 and 5 differ, it reports 2.
      if (!verdict && !refused.first_differing[kind_index<Record>]) {
        refused.first_differing[kind_index<Record>] = i;
        refuse = true;
      }
      // Every record gets a mark, a differing one too, to keep the marks aligned with the batch's
      // indexes.
      marks.push_back(verdict.value_or(false));
    }
  };
  for_each_kind(judge);
  if (refuse) return refused;

  LoadReport report;
  const auto apply = [&]<class Record>(std::type_identity<Record> /*unused*/) {
    const std::vector<Record>& records = batch.of<Record>();
    constexpr std::size_t k = kind_index<Record>;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!fresh[k][i]) {
        ++report.skipped[k];
        continue;
      }
      // A first write of an id not stored: always Updated{1}, never overflows.
      (void)repository_.upsert(records[i], 0);
      // Looked up after the upsert, since it reads the record from the repository.
      if (const Text* now = concerned_now<Record>(records[i].id)) raise(*now);
      ++report.written[k];
    }
  };
  // The reset's room first; a load that fails part way (for want of
  // memory) has written some records, and is a reset too.
  bool fresh_any = false;
  for (const auto& marks : fresh)
    fresh_any = fresh_any || std::ranges::find(marks, true) != marks.end();
  Change reset;
  reset.op = Change::Op::reset;
  if (fresh_any) feed_.open(1);
  try {
    for_each_kind(apply);
  } catch (...) {
    feed_.fill(std::span(&reset, 1));
    throw;
  }
  for (std::size_t k = 0; k < kRecordKinds; ++k) {
    stored_[k].fetch_add(report.written[k], std::memory_order_relaxed);
  }
  // One reset stands for the whole load, however many records it wrote; a load that skipped
  // everything adds nothing to the feed.
  if (fresh_any) feed_.fill(std::span(&reset, 1));
  return report;
}

StoreResult<std::size_t> MemoryStore::forget_expired_keys() {
  // Forgetting changes the kept keys, which transactions also use, so the lock is exclusive.
  const std::unique_lock lock(mutex_);
  return keys_.forget_expired(KeptKeys::Clock::now());
}

}  // namespace service::db
