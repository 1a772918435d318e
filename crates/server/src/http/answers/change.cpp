// The change of one record under its preconditions, which the store checks
// against a write number in the same step as the change: the one their tag
// names, in a single call, when the store can judge them so; else the one
// read: read, judged, written, and read again when another write landed
// between.
#include <type_traits>
#include <utility>

#include "http/answers/writing.hpp"
#include "http/problem.hpp"
#include "wire/codec.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

template <class Record>
Response conflict(const db::Conflict& conflict, unsigned version) {
  return problem(http::status::conflict,
                 std::string(db::kind_name<Record>) + " version conflict: expected version " +
                     std::to_string(conflict.expected) +
                     (conflict.actual == 0 ? std::string(", none stored")
                                           : ", stored version " + std::to_string(conflict.actual)),
                 version,
                 json::object{{"expected", conflict.expected}, {"actual", conflict.actual}});
}

// How often a conditional write reads and tries again when another write
// lands between its read and its own, when the request has no deadline;
// with one (the server's, on the store's threads), until it.
constexpr int kConditionalAttempts = 8;
bool may_go_again(int attempts) {
  if (attempts == 0) return true;
  if (const auto deadline = db::CallDeadline::current()) {
    return db::CallDeadline::Clock::now() < *deadline;
  }
  return attempts < kConditionalAttempts;
}

// The change of record `id` under `conditions`, through `ops`. When the
// store can judge the preconditions (Conditions::written) and the change
// needs nothing stored, it is made at once, expecting that write number;
// Stale then says they did not hold when it was made, and the read path
// below answers as it would have without that try. When a precondition is
// given, or `needs_stored`, the record is read first and
// the preconditions judged on it; `apply(stored, expect)` then makes the
// change (stored: the record read, nullptr when none or not read), with
// `expect` holding the expected version and, after a read, the write number
// read, so that the store refuses it as Stale when another write came
// between. apply gives the change, or none for Stale: then it goes round
// again (see may_go_again).
template <class Record, class Ops, class Apply>
Change change_record(Backend& backend, Ops& ops, std::string_view id, const Conditions& conditions,
                     bool needs_stored, unsigned version, Apply&& apply) {
  if (conditions.written && !needs_stored) {
    const db::Expect expect{.version = conditions.expected_version, .written = conditions.written};
    if (std::optional<Change> change = apply(nullptr, expect)) return std::move(*change);
  }
  const bool reads = needs_stored || conditions.read_first();
  for (int attempt = 0; may_go_again(attempt); ++attempt) {
    db::Expect expect{.version = conditions.expected_version, .written = std::nullopt};
    std::optional<db::StoredRecord> found;
    const Record* stored = nullptr;
    if (reads) {
      auto read = ops.read_record(db::kind_of<Record>, id);
      if (!read) return store_failure(backend, read.error(), version);
      found = std::move(*read);
      stored = found ? std::get_if<Record>(&found->record) : nullptr;
      const std::string tag = stored != nullptr
                                  ? entity_tag(backend.store().identity(), found->written)
                                  : std::string();
      if (auto refused = conditions.refusal(tag, stored != nullptr, version)) {
        return std::move(*refused);
      }
      expect.written = stored != nullptr ? found->written : 0;
    }
    if (std::optional<Change> change = apply(stored, expect)) return std::move(*change);
    if (!reads) break;  // not reached: only a read gives Stale a cause
  }
  return unavailable("the record changed under every attempt to write it; try again", version);
}

// The change a put or a removal of record `id` made, or the answer to one
// the store refused or could not make; none for Stale.
template <class Record, class Outcome>
std::optional<Change> outcome_change(Backend& backend, db::StoreResult<Outcome> outcome,
                                     std::string_view id, unsigned version) {
  if (!outcome) return store_failure(backend, outcome.error(), version);
  return std::visit(
      [&](const auto& told) -> std::optional<Change> {
        using Told = std::remove_cvref_t<decltype(told)>;
        if constexpr (std::is_same_v<Told, db::Written> || std::is_same_v<Told, db::Removed>) {
          return told;
        } else if constexpr (std::is_same_v<Told, db::NotStored>) {
          return record_not_found(db::kind_name<Record>, id, version);
        } else if constexpr (std::is_same_v<Told, db::Conflict>) {
          return conflict<Record>(told, version);
        } else {
          static_assert(std::is_same_v<Told, db::Stale>);
          return std::nullopt;
        }
      },
      *outcome);
}

// A put's: outcome_change's, and the 409 of a record at the largest version.
template <class Record>
std::optional<Change> put_change(Backend& backend, db::StoreResult<db::PutOutcome> outcome,
                                 std::string_view id, unsigned version) {
  if (!outcome && outcome.error().kind == db::StoreError::Kind::version_overflow) {
    return problem(http::status::conflict,
                   std::string(db::kind_name<Record>) + " version overflow: " +
                       std::string(db::kVersionOverflow) + ", so this record takes no more writes",
                   version);
  }
  return outcome_change<Record>(backend, std::move(outcome), id, version);
}

// `change(std::type_identity<Record>)` for the record kind `kind`; a 500 for
// none (not reached: a kind names a record).
template <class Each>
Change of_kind(db::RecordKind kind, unsigned version, Each&& change) {
  std::optional<Change> made;
  db::visit_kind(kind, [&](auto record) { made = change(record); });
  if (!made) return problem(http::status::internal_server_error, "no such kind", version);
  return std::move(*made);
}

}  // namespace

template <class Ops>
Change put_record(Backend& backend, Ops& ops, const db::AnyRecord& record,
                  const Conditions& conditions, unsigned version) {
  return std::visit(
      [&]<class Record>(const Record& typed) {
        return change_record<Record>(backend, ops, typed.id, conditions, false, version,
                                     [&](const Record* /*stored*/, const db::Expect& expect) {
                                       return put_change<Record>(backend, ops.put(typed, expect),
                                                                 typed.id, version);
                                     });
      },
      record);
}

template <class Ops>
Change patch_record(Backend& backend, Ops& ops, db::RecordKind kind, std::string_view id,
                    const json::object& patch, const Conditions& conditions, unsigned version) {
  return of_kind(kind, version, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    return change_record<Record>(
        backend, ops, id, conditions, true, version,
        [&](const Record* stored, const db::Expect& expect) -> std::optional<Change> {
          if (stored == nullptr) return record_not_found(db::kind_name<Record>, id, version);
          json::object merged = record_to_json(*stored);
          merge_patch(merged, patch);
          auto record = record_from_json<Record>(merged, id);
          if (!record) return problem(http::status::bad_request, record.error(), version);
          return put_change<Record>(backend, ops.put(std::move(*record), expect), id, version);
        });
  });
}

template <class Ops>
Change remove_record(Backend& backend, Ops& ops, db::RecordKind kind, std::string_view id,
                     const Conditions& conditions, bool cascade, unsigned version) {
  return of_kind(kind, version, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    return change_record<Record>(backend, ops, id, conditions, false, version,
                                 [&](const Record* /*stored*/, const db::Expect& expect) {
                                   return outcome_change<Record>(
                                       backend, ops.remove(kind, id, expect, cascade), id, version);
                                 });
  });
}

// On the store itself, and in a transaction of it.
template Change put_record(Backend&, db::Store&, const db::AnyRecord&, const Conditions&, unsigned);
template Change put_record(Backend&, db::Transaction&, const db::AnyRecord&, const Conditions&,
                           unsigned);
template Change patch_record(Backend&, db::Store&, db::RecordKind, std::string_view,
                             const json::object&, const Conditions&, unsigned);
template Change patch_record(Backend&, db::Transaction&, db::RecordKind, std::string_view,
                             const json::object&, const Conditions&, unsigned);
template Change remove_record(Backend&, db::Store&, db::RecordKind, std::string_view,
                              const Conditions&, bool, unsigned);
template Change remove_record(Backend&, db::Transaction&, db::RecordKind, std::string_view,
                              const Conditions&, bool, unsigned);

}  // namespace server::answers
