#include "memory_store.hpp"

#include <cstdint>
#include <cstdio>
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
StoreResult<UpsertOutcome> MemoryStore::write(Record record, Version expected_version) {
  std::optional<Text> left;
  std::optional<Text> told;  // for the listener, told once the lock is released
  UpsertOutcome outcome;
  {
    const std::unique_lock lock(mutex_);
    try {
      // The recipient the record leaves is known only before the write; the
      // one it concerns now, after it (from the stored nodes, which stay put).
      left = left_by(record);
      const Text id = record.id;
      outcome = repository_.upsert(std::move(record), expected_version);
      if (!std::holds_alternative<Updated>(outcome)) return outcome;
      if (std::get<Updated>(outcome).new_version == 1) count_stored<Record>(1);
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

std::optional<std::array<std::size_t, kRecordKinds>> MemoryStore::record_counts() const {
  std::array<std::size_t, kRecordKinds> counts{};
  for (std::size_t k = 0; k < kRecordKinds; ++k) {
    counts[k] = stored_[k].load(std::memory_order_relaxed);
  }
  return counts;
}

StoreResult<UpsertOutcome> MemoryStore::upsert(AnyRecord record, Version expected) {
  return std::visit([&](auto& one) { return write(std::move(one), expected); }, record);
}

StoreResult<RecipientRead> MemoryStore::read_recipient(std::string_view recipient_id) {
  const std::shared_lock lock(mutex_);
  const auto it = revisions_.find(recipient_id);
  return RecipientRead{repository_.recipient_bundle(recipient_id),
                       it == revisions_.end() ? 0 : it->second};
}

StoreResult<std::optional<AnyRecord>> MemoryStore::read_record(RecordKind kind,
                                                               std::string_view id) {
  const std::shared_lock lock(mutex_);
  std::optional<AnyRecord> found;
  visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    if (const Record* stored = repository_.stored<Record>(id)) found.emplace(*stored);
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
