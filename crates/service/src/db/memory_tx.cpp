// MemoryStore's transaction, and MemoryStore::transact which lends it.

#include <cassert>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "memory_rules.hpp"
#include "memory_store.hpp"

namespace service::db {

// A transaction on the memory store, under its exclusive lock from its
// start to its commit's end. Each write is judged, and its answer drawn,
// by the rules a direct write judges by (memory_rules.hpp), on what the
// transaction sees: the overlay, which holds each record its writes
// touched as those writes leave it, over the repository. commit() replays
// the writes, in order, as direct writes of the store, so that a
// rolled-back transaction never touched the store.
class MemoryStore::Tx final : public Transaction {
 public:
  explicit Tx(MemoryStore& store) : store_(store), last_write_(store.repository_.last_write()) {}

  StoreResult<std::optional<StoredRecord>> read_record(RecordKind kind,
                                                       std::string_view id) override {
    std::optional<StoredRecord> found;
    visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      if (const Stored<Record>* stored = seen<Record>(id)) {
        found.emplace(memory::stored_record(*stored));
      }
    });
    return found;
  }

  StoreResult<PutOutcome> put(AnyRecord record, Expect expect) override {
    return std::visit([&](auto& one) { return put_one(std::move(one), expect); }, record);
  }

  StoreResult<RemoveOutcome> remove(RecordKind kind, std::string_view id, Expect expect,
                                    bool cascade) override {
    if (cascade && !ops_.empty()) {
      return std::unexpected(StoreError{StoreError::Kind::refused,
                                        "a cascade may be a transaction's first write only"});
    }
    StoreResult<RemoveOutcome> outcome = NotStored{};
    visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      outcome = remove_one<Record>(id, expect, cascade);
    });
    return outcome;
  }

  StoreResult<Claim> claim(std::string_view key, std::string_view fingerprint,
                           std::chrono::seconds ttl) override {
    StoreResult<Claim> found = store_.keys_.look_up(key, fingerprint, KeptKeys::Clock::now());
    if (found && std::holds_alternative<Fresh>(*found)) {
      claimed_.emplace(ClaimedKey{Text(key), Text(fingerprint), ttl, std::nullopt});
    }
    return found;
  }

  void keep(std::string answer) override {
    if (claimed_) claimed_->answer = std::move(answer);
  }

  StoreResult<void> undo_writes() override {
    ops_.clear();
    overlay_.clear();
    last_write_ = store_.repository_.last_write();
    return {};
  }

  // Replays the writes as direct writes and keeps the claimed key's
  // answer; the recipients to tell go to `told`. REQUIRES: the exclusive
  // lock, held since this transaction began.
  void commit(std::vector<Text>& told) {
    for (Op& op : ops_) {
      // Each replayed write answers what the transaction answered, and a
      // put places its record where the overlay did: nothing else wrote
      // since (the lock); both are judged by the same rules on the same
      // state, since the overlay holds what the repository holds after the
      // writes before this one (a put's verdict is what Repository::upsert
      // stores, and a removal takes the write numbers Repository::remove
      // takes); and what they judge by is the record's own node and the
      // next write number alone. A disagreement would mean that the
      // overlay has drifted from the repository.
      [[maybe_unused]] bool as_judged = false;
      if (op.record) {
        as_judged = store_.put_locked(std::move(*op.record), op.expect, told) ==
                        PutOutcome(std::get<Written>(op.answer)) &&
                    placed_now(op.kind, op.id) == op.placed;
      } else {
        as_judged = store_.remove_locked(op.kind, op.id, op.expect, op.cascade, told) ==
                    RemoveOutcome(std::get<Removed>(op.answer));
      }
      assert(as_judged && "a transaction's write did not replay as judged");
    }
    if (claimed_ && claimed_->answer) {
      store_.keys_.keep(std::move(claimed_->key), std::move(claimed_->fingerprint),
                        std::move(*claimed_->answer), KeptKeys::Clock::now() + claimed_->ttl);
    }
  }

 private:
  // A write recorded: what it replays, and what it answered.
  struct Op {
    std::optional<AnyRecord> record;  // a put's; none for a removal
    RecordKind kind;
    Text id;
    Expect expect;
    bool cascade;
    std::variant<Written, Removed> answer;
    WriteNumber placed = 0;  // a put's: where it placed its record
  };
  using Key = std::pair<RecordKind, Text>;
  using AnyStored = std::variant<Stored<Recipient>, Stored<Package>, Stored<Item>>;

  // The record of kind Record stored under `id` as this transaction sees
  // it; nullptr when none. Valid until the transaction's next write.
  template <class Record>
  [[nodiscard]] const Stored<Record>* seen(std::string_view id) const {
    const auto it = overlay_.find(Key{kind_of<Record>, Text(id)});
    if (it == overlay_.end()) return store_.repository_.stored<Record>(id);
    const std::optional<AnyStored>& node = it->second;
    if (!node) return nullptr;  // removed
    return &std::get<Stored<Record>>(*node);
  }

  // Where the repository has the record `id` of `kind` placed; 0 when it
  // stores none.
  [[nodiscard]] WriteNumber placed_now(RecordKind kind, std::string_view id) const {
    WriteNumber placed = 0;
    visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      if (const Stored<Record>* stored = store_.repository_.stored<Record>(id)) {
        placed = stored->placed;
      }
    });
    return placed;
  }

  template <class Record>
  StoreResult<PutOutcome> put_one(Record record, Expect expect) {
    const Stored<Record>* before = seen<Record>(record.id);
    const WriteNumber number = last_write_ + 1;
    StoreResult<PutOutcome> outcome = memory::judge_put(before, expect, number);
    if (!outcome || !std::holds_alternative<Written>(*outcome)) return outcome;
    const Written written = std::get<Written>(*outcome);
    Stored<Record> after{record, number, memory::placed_by(before, record, number)};
    after.version = written.version;
    Key key{kind_of<Record>, record.id};
    ops_.push_back(Op{.record = AnyRecord(std::move(record)),
                      .kind = kind_of<Record>,
                      .id = key.second,
                      .expect = expect,
                      .cascade = false,
                      .answer = written,
                      .placed = after.placed});
    overlay_.insert_or_assign(std::move(key), AnyStored(std::move(after)));
    last_write_ = number;
    return outcome;
  }

  template <class Record>
  StoreResult<RemoveOutcome> remove_one(std::string_view id, Expect expect, bool cascade) {
    const Stored<Record>* stored = seen<Record>(id);
    if (auto refused = memory::judge_remove(stored, expect)) return *refused;
    Removed removed{.version = stored->version, .packages = 0, .items = 0};
    if constexpr (kind_of<Record> == RecordKind::recipient) {
      if (cascade) {
        // The first write: the repository holds what the overlay would.
        const memory::Cascade with = memory::cascade_of(store_.repository_, id);
        for (const Stored<Package>* p : with.packages) {
          overlay_.insert_or_assign(Key{RecordKind::package, p->id}, std::nullopt);
        }
        for (const Stored<Item>* i : with.items) {
          overlay_.insert_or_assign(Key{RecordKind::item, i->id}, std::nullopt);
        }
        removed.packages = with.packages.size();
        removed.items = with.items.size();
      }
    }
    ops_.push_back(Op{.record = std::nullopt,
                      .kind = kind_of<Record>,
                      .id = Text(id),
                      .expect = expect,
                      .cascade = cascade,
                      .answer = removed,
                      .placed = 0});
    overlay_.insert_or_assign(Key{kind_of<Record>, Text(id)}, std::nullopt);
    last_write_ += memory::removal_writes(removed);
    return removed;
  }

  MemoryStore& store_;
  // The number of the last write as this transaction sees it.
  WriteNumber last_write_;
  std::vector<Op> ops_;
  std::map<Key, std::optional<AnyStored>> overlay_;  // none: removed
  std::optional<ClaimedKey> claimed_;
};

StoreResult<void> MemoryStore::transact(const Work& work) {
  std::vector<Text> told;
  bool fed = false;
  {
    std::unique_lock lock(mutex_);
    const Position before = feed_.head();
    Tx tx(*this);
    auto finish = work(tx);
    if (!finish) return std::unexpected(std::move(finish.error()));
    if (*finish == Finish::roll_back) return {};
    try {
      tx.commit(told);
    } catch (...) {
      // Out of memory amid the replay: what was applied is told of still.
      fed = feed_.head() != before;
      lock.unlock();
      tell(told, fed);
      throw;
    }
    fed = feed_.head() != before;
  }
  tell(told, fed);
  return {};
}

}  // namespace service::db
