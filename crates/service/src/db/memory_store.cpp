#include "memory_store.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "fields.hpp"
#include "write_rules.hpp"

namespace service::db {
namespace {

// Whether `record` may be loaded: new (true), stored with exactly its fields
// (false, skipped), or stored otherwise (nullopt).
template <class Record>
std::optional<bool> is_new(const Repository& repository, const Record& record) {
  const Record* stored = repository.stored<Record>(record.id);
  if (stored == nullptr) return true;
  Record same = record;
  same.version = stored->version;
  if (same == *stored) return false;
  return std::nullopt;
}

// The refusal of a write or removal whose `expect` does not hold for the
// record `stored` (nullptr when none); none when it holds (write_rules.hpp).
template <class Record>
std::optional<std::variant<Conflict, Stale>> refusal(const Stored<Record>* stored,
                                                     const Expect& expect) {
  return stored == nullptr ? refusal(false, 0, 0, expect)
                           : refusal(true, stored->version, stored->written, expect);
}

// What a kept idempotency key holds in bytes, its bookkeeping included.
template <class Kept>
std::size_t kept_size(std::string_view key, const Kept& kept) {
  constexpr std::size_t kBookkeeping = 128;  // the map's node, the heap's entry
  return 2 * key.size() + kept.fingerprint.size() + kept.answer.size() + kBookkeeping;
}

// What a change kept in the feed holds in bytes, roughly: its texts and
// its bookkeeping.
template <class Record>
std::size_t record_bytes(const Record& record) noexcept {
  std::size_t n = record.id.size();
  for_each_field(record, [&](const FieldName& /*unused*/, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, Text>) {
      n += value.size();
    } else if constexpr (std::is_same_v<T, OptionalText>) {
      n += value ? value->size() : 0;
    } else if constexpr (std::is_same_v<T, TextList>) {
      for (const Text& text : value) n += sizeof(Text) + text.size();
    }
  });
  return n;
}
std::size_t change_bytes(const Change& change) noexcept {
  std::size_t n = sizeof(Change) + change.id.size();
  if (!change.record) return n;
  if (const auto* r = std::get_if<Recipient>(&*change.record)) return n + record_bytes(*r);
  if (const auto* p = std::get_if<Package>(&*change.record)) return n + record_bytes(*p);
  if (const auto* i = std::get_if<Item>(&*change.record)) return n + record_bytes(*i);
  return n;
}

template <class Record>
StoredRecord stored_record(const Stored<Record>& stored) {
  return StoredRecord{.record = static_cast<const Record&>(stored),
                      .written = stored.written,
                      .placed = stored.placed};
}

}  // namespace

MemoryStore::MemoryStore() {
  std::random_device random;
  const std::uint64_t value = (std::uint64_t{random()} << 32) | random();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  identity_ = std::string("m") + hex;
}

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

void MemoryStore::raise(std::string_view recipient_id) {
  const auto it = revisions_.find(recipient_id);
  if (it != revisions_.end()) {
    it->second = ++last_revision_;
  } else {
    revisions_.emplace(Text(recipient_id), ++last_revision_);
  }
}

template <class Record>
StoreResult<PutOutcome> MemoryStore::write(Record record, Expect expect, std::vector<Text>& told) {
  const Stored<Record>* before = repository_.stored<Record>(record.id);
  if (auto refused = refusal(before, expect)) {
    return std::visit([](auto r) -> PutOutcome { return r; }, *refused);
  }
  try {
    // The recipient the record leaves is known only before the write; the
    // one it concerns now, after it (from the stored nodes, which stay put).
    const std::optional<Text> left = left_by(record);
    const Text id = record.id;
    Change change{.position = 0,
                  .op = Change::Op::put,
                  .kind = kind_of<Record>,
                  .id = id,
                  .version = 0,
                  .record = AnyRecord(record)};
    open_slots(1);
    // The version check has held: the write is at the stored version.
    const UpsertOutcome done = [&] {
      try {
        return repository_.upsert(std::move(record), before != nullptr ? before->version : 0);
      } catch (...) {
        drop_slots(1);
        throw;
      }
    }();
    const Version version = std::get<Updated>(done).new_version;
    if (version == 1) count_stored<Record>(1);
    change.version = version;
    std::get<Record>(*change.record).version = version;
    fill_slots(std::span(&change, 1));
    if (left) raise(*left);
    const Text* now = concerned_now<Record>(id);
    if (now != nullptr) raise(*now);
    if (listener_) {
      if (left) told.push_back(*left);
      if (now != nullptr) told.push_back(*now);
    }
    return Written{version, repository_.last_write()};
  } catch (const std::overflow_error&) {
    // The repository changed nothing.
    return std::unexpected(
        StoreError{StoreError::Kind::version_overflow, std::string(kVersionOverflow)});
  }
}

void MemoryStore::tell(const std::vector<Text>& told, bool fed) const {
  for (const Text& id : told) listener_(id);
  if (feed_listener_ && fed) feed_listener_();
}

void MemoryStore::open_slots(std::size_t n) {
  const std::size_t before = feed_.size();
  try {
    for (std::size_t i = 0; i < n; ++i) feed_.emplace_back();
  } catch (...) {
    feed_.resize(before);
    throw;
  }
}

void MemoryStore::drop_slots(std::size_t n) noexcept { feed_.resize(feed_.size() - n); }

void MemoryStore::fill_slots(std::span<Change> changes) noexcept {
  static_assert(std::is_nothrow_move_assignable_v<Change>);
  auto slot = feed_.end() - static_cast<std::ptrdiff_t>(changes.size());
  for (Change& change : changes) {
    *slot = std::move(change);
    slot->position = ++head_;
    feed_bytes_ += change_bytes(*slot);
    ++slot;
  }
  while (feed_.size() > history_ || (feed_bytes_ > kFeedBytes && feed_.size() > 1)) {
    feed_bytes_ -= change_bytes(feed_.front());
    feed_.pop_front();
  }
}

StoreResult<ChangesOutcome> MemoryStore::changes(std::optional<Position> after, std::size_t limit) {
  const std::shared_lock lock(mutex_);
  const Position oldest_after = head_ - static_cast<Position>(feed_.size());
  const Position from = after.value_or(oldest_after);
  if (from < oldest_after || from > head_) return PositionGone{};
  ChangePage page{.changes = {}, .head = head_};
  // Copied under the lock: a page ends at kChangePageBytes too.
  std::size_t bytes = 0;
  for (auto it = feed_.begin() + (from - oldest_after);
       it != feed_.end() && page.changes.size() < limit && (bytes < kChangePageBytes || bytes == 0);
       ++it) {
    bytes += change_bytes(*it);
    page.changes.push_back(*it);
  }
  return page;
}

StoreResult<Position> MemoryStore::feed_head() {
  const std::shared_lock lock(mutex_);
  return head_;
}

template <class Record>
StoreResult<RemoveOutcome> MemoryStore::erase(std::string_view id, Expect expect, bool cascade,
                                              std::vector<Text>& told) {
  const Stored<Record>* stored = repository_.stored<Record>(id);
  if (stored == nullptr) {
    if (expect.written && *expect.written != 0) return Stale{};
    return NotStored{};
  }
  if (auto refused = refusal(stored, expect)) {
    return std::visit([](auto r) -> RemoveOutcome { return r; }, *refused);
  }
  Removed removed{.version = stored->version, .packages = 0, .items = 0};
  // Everything that can throw comes first, so that a failed allocation
  // leaves the store as it was: what the removal takes with it, and the
  // revision's slot of the recipient whose snapshot it changes.
  std::vector<const Stored<Package>*> packages;
  std::vector<const Stored<Item>*> items;
  if constexpr (kind_of<Record> == RecordKind::recipient) {
    if (cascade) {
      constexpr auto kAll = std::numeric_limits<std::size_t>::max();
      packages = repository_.children_after<Package>(id, 0, kAll);
      for (const Stored<Package>* p : packages) {
        const auto of = repository_.children_after<Item>(p->id, 0, kAll);
        items.insert(items.end(), of.begin(), of.end());
      }
    }
  }
  std::optional<Text> concerned;
  if (const Text* now = concerned_now<Record>(id)) {
    concerned = *now;
    revisions_.try_emplace(*concerned, 0);
  }
  if (listener_ && concerned) told.push_back(*concerned);
  // The feed's changes, in the order of the removals below.
  std::vector<Change> gone;
  gone.reserve(items.size() + packages.size() + 1);
  const auto removal = [&](RecordKind kind, const Text& removed_id, Version version) {
    gone.push_back(Change{.position = 0,
                          .op = Change::Op::remove,
                          .kind = kind,
                          .id = removed_id,
                          .version = version,
                          .record = std::nullopt});
  };
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    removal(RecordKind::item, (*it)->id, (*it)->version);
  }
  for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
    removal(RecordKind::package, (*it)->id, (*it)->version);
  }
  removal(kind_of<Record>, stored->id, stored->version);
  open_slots(gone.size());
  // From here on nothing throws. The children go first, each list from
  // its end, where an unlink finds its node at once.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    (void)repository_.remove<Item>((*it)->id);
  }
  for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
    (void)repository_.remove<Package>((*it)->id);
  }
  (void)repository_.remove<Record>(id);
  removed.packages = packages.size();
  removed.items = items.size();
  stored_[kind_index<Package>].fetch_sub(packages.size(), std::memory_order_relaxed);
  stored_[kind_index<Item>].fetch_sub(items.size(), std::memory_order_relaxed);
  stored_[kind_index<Record>].fetch_sub(1, std::memory_order_relaxed);
  if (concerned) raise(*concerned);
  fill_slots(gone);
  return removed;
}

std::optional<std::array<std::size_t, kRecordKinds>> MemoryStore::record_counts() const {
  std::array<std::size_t, kRecordKinds> counts{};
  for (std::size_t k = 0; k < kRecordKinds; ++k) {
    counts[k] = stored_[k].load(std::memory_order_relaxed);
  }
  return counts;
}

StoreResult<PutOutcome> MemoryStore::put(AnyRecord record, Expect expect) {
  std::vector<Text> told;
  StoreResult<PutOutcome> outcome = Stale{};
  bool fed = false;
  {
    const std::unique_lock lock(mutex_);
    const Position before = head_;
    outcome = std::visit([&](auto& one) { return write(std::move(one), expect, told); }, record);
    fed = head_ != before;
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
    const Position before = head_;
    visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      outcome = erase<Record>(id, expect, cascade, told);
    });
    fed = head_ != before;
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
    page.more = found.size() > query.limit;
    const std::size_t n = page.more ? query.limit : found.size();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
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
      take(repository_.children_after<Record>(query.parent, query.after_placed, wanted));
    }
  });
  return page;
}

StoreResult<RecipientRead> MemoryStore::read_recipient(std::string_view recipient_id) {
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
  auto outcome = load_locked(batch);
  if (std::holds_alternative<LoadReport>(outcome)) {
    if (listener_) listener_("");
    if (feed_listener_) feed_listener_();
  }
  return outcome;
}

LoadOutcome MemoryStore::load_locked(const Batch& batch) {
  const std::unique_lock lock(mutex_);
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
      if (!verdict && !refused.first_differing[kind_index<Record>]) {
        refused.first_differing[kind_index<Record>] = i;
        refuse = true;
      }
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
  if (fresh_any) open_slots(1);
  try {
    for_each_kind(apply);
  } catch (...) {
    fill_slots(std::span(&reset, 1));
    throw;
  }
  for (std::size_t k = 0; k < kRecordKinds; ++k) {
    stored_[k].fetch_add(report.written[k], std::memory_order_relaxed);
  }
  if (fresh_any) fill_slots(std::span(&reset, 1));
  return report;
}

// A transaction on the memory store, under its exclusive lock: each write is
// judged, and its outcome drawn, on a copy of the records it touches (the
// overlay), and recorded; commit() replays the recorded writes on the
// repository, where each meets exactly the state it was judged on, so that
// a rolled-back transaction never touched the store.
class MemoryStore::Tx final : public Transaction {
 public:
  explicit Tx(MemoryStore& store) : store_(store), next_write_(store.repository_.last_write()) {}

  StoreResult<std::optional<StoredRecord>> read_record(RecordKind kind,
                                                       std::string_view id) override {
    return find(kind, id);
  }

  // The record as this transaction sees it.
  [[nodiscard]] std::optional<StoredRecord> find(RecordKind kind, std::string_view id) const {
    if (const auto it = overlay_.find(Key{kind, Text(id)}); it != overlay_.end()) {
      return it->second;
    }
    std::optional<StoredRecord> found;
    visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      if (const Stored<Record>* stored = store_.repository_.stored<Record>(id)) {
        found.emplace(stored_record(*stored));
      }
    });
    return found;
  }

  StoreResult<PutOutcome> put(AnyRecord record, Expect expect) override {
    const auto kind = static_cast<RecordKind>(record.index());
    const Text id = std::visit([](const auto& r) { return r.id; }, record);
    const std::optional<StoredRecord> current = find(kind, id);
    const StoredRecord* stored = current ? &*current : nullptr;
    const Version version =
        stored == nullptr ? 0 : std::visit([](const auto& r) { return r.version; }, stored->record);
    if (auto refused = refusal(stored != nullptr, version, stored ? stored->written : 0, expect)) {
      return std::visit([](auto r) -> PutOutcome { return r; }, *refused);
    }
    if (version == std::numeric_limits<Version>::max()) {
      return std::unexpected(
          StoreError{StoreError::Kind::version_overflow, std::string(kVersionOverflow)});
    }
    const WriteNumber written = ++next_write_;
    StoredRecord after{.record = record, .written = written, .placed = 0};
    std::visit(
        [&]<class Record>(Record& r) {
          r.version = version + 1;
          if constexpr (has_parent<Record>) {
            constexpr auto parent = KindTraits<Record>::parent;
            const bool stays =
                stored != nullptr && std::get<Record>(stored->record).*parent == r.*parent;
            after.placed = stays ? stored->placed : written;
          }
        },
        after.record);
    const Written outcome{version + 1, written};
    ops_.push_back(Op{.record = std::move(record),
                      .kind = kind,
                      .id = id,
                      .expect = expect,
                      .cascade = false,
                      .written = written});
    overlay_.insert_or_assign(Key{kind, id}, std::move(after));
    return outcome;
  }

  StoreResult<RemoveOutcome> remove(RecordKind kind, std::string_view id, Expect expect,
                                    bool cascade) override {
    if (cascade && !ops_.empty()) {
      return std::unexpected(StoreError{StoreError::Kind::refused,
                                        "a cascade may be a transaction's first write only"});
    }
    const std::optional<StoredRecord> current = find(kind, id);
    if (!current) {
      if (expect.written && *expect.written != 0) return Stale{};
      return NotStored{};
    }
    const StoredRecord& stored = *current;
    const Version version = std::visit([](const auto& r) { return r.version; }, stored.record);
    if (auto refused = refusal(true, version, stored.written, expect)) {
      return std::visit([](auto r) -> RemoveOutcome { return r; }, *refused);
    }
    Removed removed{.version = version, .packages = 0, .items = 0};
    if (cascade && kind == RecordKind::recipient) {
      // The first write: the repository holds what the overlay would.
      constexpr auto kAll = std::numeric_limits<std::size_t>::max();
      const Repository& repository = store_.repository_;
      for (const Stored<Package>* p : repository.children_after<Package>(id, 0, kAll)) {
        ++removed.packages;
        overlay_.insert_or_assign(Key{RecordKind::package, p->id}, std::nullopt);
        for (const Stored<Item>* i : repository.children_after<Item>(p->id, 0, kAll)) {
          ++removed.items;
          overlay_.insert_or_assign(Key{RecordKind::item, i->id}, std::nullopt);
        }
      }
    }
    // Each record removed takes a write number, the named one last.
    next_write_ += static_cast<WriteNumber>(1 + removed.packages + removed.items);
    ops_.push_back(Op{.record = std::nullopt,
                      .kind = kind,
                      .id = Text(id),
                      .expect = expect,
                      .cascade = cascade,
                      .written = next_write_});
    overlay_.insert_or_assign(Key{kind, Text(id)}, std::nullopt);
    return removed;
  }

  StoreResult<Claim> claim(std::string_view key, std::string_view fingerprint,
                           std::chrono::seconds ttl) override {
    if (store_.kept_bytes_ > kKeptKeyBytes) store_.forget_expired_locked();
    if (store_.kept_bytes_ > kKeptKeyBytes) {
      return std::unexpected(StoreError{
          StoreError::Kind::unavailable,
          "the memory store keeps as many idempotency keys as it may until some expire"});
    }
    const auto it = store_.keys_.find(key);
    if (it != store_.keys_.end() && it->second.expires > Clock::now()) {
      if (it->second.fingerprint == fingerprint) return Replay{it->second.answer};
      return KeyMismatch{};
    }
    claimed_.emplace(Claimed{Text(key), Text(fingerprint), ttl, std::nullopt});
    return Fresh{};
  }

  void keep(std::string answer) override {
    if (claimed_) claimed_->answer = std::move(answer);
  }

  StoreResult<void> undo_writes() override {
    ops_.clear();
    overlay_.clear();
    next_write_ = store_.repository_.last_write();
    return {};
  }

  // Applies the recorded writes and keeps the claimed key's answer; the
  // recipients to tell go to `told`. REQUIRES: the exclusive lock, held
  // since this transaction began.
  StoreResult<void> commit(std::vector<Text>& told) {
    for (Op& op : ops_) {
      WriteNumber written = 0;
      if (op.record) {
        auto outcome = std::visit(
            [&](auto& r) { return store_.write(std::move(r), op.expect, told); }, *op.record);
        if (outcome && std::holds_alternative<Written>(*outcome)) {
          written = std::get<Written>(*outcome).written;
        }
      } else {
        visit_kind(op.kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
          auto outcome = store_.erase<Record>(op.id, op.expect, op.cascade, told);
          if (outcome && std::holds_alternative<Removed>(*outcome)) {
            written = store_.repository_.last_write();
          }
        });
      }
      // Each write meets the state it was judged on, under the same lock:
      // not reached unless the overlay and the repository disagree.
      if (written != op.written) {
        return std::unexpected(StoreError{StoreError::Kind::refused,
                                          "a transaction's write did not replay as judged"});
      }
    }
    if (claimed_ && claimed_->answer) {
      const Clock::time_point expires = Clock::now() + claimed_->ttl;
      KeptKey kept{std::move(claimed_->fingerprint), std::move(*claimed_->answer), expires};
      const std::size_t bytes = kept_size(claimed_->key, kept);
      const auto [it, fresh] = store_.keys_.try_emplace(claimed_->key);
      if (!fresh) store_.kept_bytes_ -= kept_size(it->first, it->second);
      it->second = std::move(kept);
      store_.kept_bytes_ += bytes;
      store_.expiries_.emplace(expires, std::move(claimed_->key));
    }
    return {};
  }

 private:
  struct Op {
    std::optional<AnyRecord> record;  // a put's; none for a removal
    RecordKind kind;
    Text id;
    Expect expect;
    bool cascade;
    WriteNumber written;  // the number it was judged to take
  };
  using Key = std::pair<RecordKind, Text>;
  struct Claimed {
    Text key;
    Text fingerprint;
    std::chrono::seconds ttl;
    std::optional<std::string> answer;
  };

  MemoryStore& store_;
  WriteNumber next_write_;
  std::vector<Op> ops_;
  std::map<Key, std::optional<StoredRecord>> overlay_;  // none: removed
  std::optional<Claimed> claimed_;
};

StoreResult<void> MemoryStore::transact(const Work& work) {
  std::vector<Text> told;
  StoreResult<void> committed;
  bool fed = false;
  {
    std::unique_lock lock(mutex_);
    const Position before = head_;
    Tx tx(*this);
    auto finish = work(tx);
    if (!finish) return std::unexpected(std::move(finish.error()));
    if (*finish == Finish::roll_back) return {};
    try {
      committed = tx.commit(told);
    } catch (...) {
      // Out of memory amid the replay: what was applied is told of still.
      fed = head_ != before;
      lock.unlock();
      tell(told, fed);
      throw;
    }
    fed = head_ != before;
  }
  tell(told, fed);
  return committed;
}

StoreResult<std::size_t> MemoryStore::forget_expired_keys() {
  const std::unique_lock lock(mutex_);
  return forget_expired_locked();
}

std::size_t MemoryStore::forget_expired_locked() {
  const Clock::time_point now = Clock::now();
  std::size_t forgotten = 0;
  while (!expiries_.empty() && expiries_.top().first <= now) {
    const auto it = keys_.find(expiries_.top().second);
    // A key kept again since has a later entry of its own.
    if (it != keys_.end() && it->second.expires <= now) {
      kept_bytes_ -= kept_size(it->first, it->second);
      keys_.erase(it);
      ++forgotten;
    }
    expiries_.pop();
  }
  return forgotten;
}

}  // namespace service::db
