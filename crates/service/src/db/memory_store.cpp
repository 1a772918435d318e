#include "memory_store.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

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
// record `stored` (nullptr when none); none when it holds.
template <class Record>
std::optional<std::variant<Conflict, Stale>> refusal(const Stored<Record>* stored,
                                                     const Expect& expect) {
  if (expect.written) {
    const bool holds = *expect.written == 0
                           ? stored == nullptr
                           : stored != nullptr && stored->written == *expect.written;
    if (!holds) return Stale{};
  }
  if (expect.version && stored != nullptr && stored->version != *expect.version) {
    return Conflict{*expect.version, stored->version};
  }
  return std::nullopt;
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
  if constexpr (kind_of<Record> == RecordKind::package) {
    const Package* before = repository_.stored<Package>(record.id);
    if (before != nullptr && before->recipient_id != record.recipient_id) {
      return before->recipient_id;
    }
  } else if constexpr (kind_of<Record> == RecordKind::item) {
    const Item* before = repository_.stored<Item>(record.id);
    if (before != nullptr && before->active &&
        (!record.active || before->package_id != record.package_id)) {
      if (const Package* p = repository_.stored<Package>(before->package_id)) {
        return p->recipient_id;
      }
    }
  }
  return std::nullopt;
}

template <class Record>
const Text* MemoryStore::concerned_now(std::string_view id) const {
  const Record* stored = repository_.stored<Record>(id);
  if (stored == nullptr) return nullptr;
  if constexpr (kind_of<Record> == RecordKind::recipient) {
    return &stored->id;
  } else if constexpr (kind_of<Record> == RecordKind::package) {
    return &stored->recipient_id;
  } else {
    static_assert(kind_of<Record> == RecordKind::item);
    if (!stored->active) return nullptr;
    const Package* p = repository_.stored<Package>(stored->package_id);
    return p == nullptr ? nullptr : &p->recipient_id;
  }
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
StoreResult<PutOutcome> MemoryStore::write(Record record, Expect expect) {
  std::optional<Text> left;
  std::optional<Text> told;  // for the listener, told once the lock is released
  PutOutcome outcome;
  {
    const std::unique_lock lock(mutex_);
    const Stored<Record>* before = repository_.stored<Record>(record.id);
    if (auto refused = refusal(before, expect)) {
      return std::visit([](auto r) -> PutOutcome { return r; }, *refused);
    }
    try {
      // The recipient the record leaves is known only before the write; the
      // one it concerns now, after it (from the stored nodes, which stay put).
      left = left_by(record);
      const Text id = record.id;
      // The version check has held: the write is at the stored version.
      const UpsertOutcome done =
          repository_.upsert(std::move(record), before != nullptr ? before->version : 0);
      const Version version = std::get<Updated>(done).new_version;
      outcome = Written{version, repository_.last_write()};
      if (version == 1) count_stored<Record>(1);
      if (left) raise(*left);
      if (const Text* now = concerned_now<Record>(id)) {
        raise(*now);
        if (listener_) told = *now;
      }
    } catch (const std::overflow_error&) {
      // The repository changed nothing.
      return std::unexpected(
          StoreError{StoreError::Kind::version_overflow, std::string(kVersionOverflow)});
    }
  }
  if (listener_) {
    if (left) listener_(*left);
    if (told) listener_(*told);
  }
  return outcome;
}

template <class Record>
StoreResult<RemoveOutcome> MemoryStore::erase(std::string_view id, Expect expect, bool cascade) {
  std::optional<Text> told;
  RemoveOutcome outcome;
  {
    const std::unique_lock lock(mutex_);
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
    if (listener_ && concerned) told = concerned;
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
    outcome = removed;
  }
  if (told) listener_(*told);
  return outcome;
}

std::optional<std::array<std::size_t, kRecordKinds>> MemoryStore::record_counts() const {
  std::array<std::size_t, kRecordKinds> counts{};
  for (std::size_t k = 0; k < kRecordKinds; ++k) {
    counts[k] = stored_[k].load(std::memory_order_relaxed);
  }
  return counts;
}

StoreResult<PutOutcome> MemoryStore::put(AnyRecord record, Expect expect) {
  return std::visit([&](auto& one) { return write(std::move(one), expect); }, record);
}

StoreResult<RemoveOutcome> MemoryStore::remove(RecordKind kind, std::string_view id, Expect expect,
                                               bool cascade) {
  StoreResult<RemoveOutcome> outcome = NotStored{};
  visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    outcome = erase<Record>(id, expect, cascade);
  });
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
    page.records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) page.records.push_back(stored_record(*found[i]));
  };
  if (query.kind == RecordKind::recipient) {
    take(repository_.recipients_after(query.after_id, wanted));
  } else {
    visit_kind(query.kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      if constexpr (has_parent<Record>) {
        take(repository_.children_after<Record>(query.parent, query.after_placed, wanted));
      }
    });
  }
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

StoreResult<LoadOutcome> MemoryStore::load(const Batch& batch) {
  auto outcome = load_locked(batch);
  if (listener_ && std::holds_alternative<LoadReport>(outcome)) listener_("");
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
  for_each_kind(apply);
  for (std::size_t k = 0; k < kRecordKinds; ++k) {
    stored_[k].fetch_add(report.written[k], std::memory_order_relaxed);
  }
  return report;
}

}  // namespace service::db
