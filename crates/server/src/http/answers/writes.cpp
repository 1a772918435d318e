// The writes: PUT, PATCH (a JSON merge patch, RFC 7396) and DELETE of a
// record of each kind, and POST /batch of several at once, under the
// version check and the preconditions If-Match and If-None-Match (RFC 9110
// section 13), which the store checks against the write number read, in the
// same step as the change. A write with an Idempotency-Key runs in a
// transaction of the store that keeps its answer under the key, so that the
// answer and the write land together or not at all.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <functional>
#include <type_traits>
#include <variant>

#include "codec.hpp"
#include "http/answers/answers.hpp"
#include "http/encoding.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

// What one write did: applied (a put's new version and write number, or a
// removal), or the answer that refuses it or tells why it was not made.
using Change = std::variant<db::Written, db::Removed, Response>;

// The preconditions of one write.
struct Conditions {
  std::optional<db::Version> expected_version;
  // When set: judges the tag of the record stored ("" when none), giving the
  // name of the precondition that does not hold, or none when all hold.
  std::function<std::optional<std::string_view>(std::string_view tag, bool exists)> judge;
};

// A request's conditions: its expected_version and its If-Match and
// If-None-Match fields.
Conditions header_conditions(const Request& request, const Target& target) {
  Conditions conditions{target.expected_version, {}};
  const bool if_match = request.find(http::field::if_match) != request.end();
  const bool if_none_match = request.find(http::field::if_none_match) != request.end();
  if (if_match || if_none_match) {
    conditions.judge = [&request, if_match, if_none_match](
                           std::string_view tag, bool exists) -> std::optional<std::string_view> {
      if (if_match && !if_match_hits(request, tag, exists)) return "If-Match";
      if (if_none_match && none_match_hits(request, tag, exists)) return "If-None-Match";
      return std::nullopt;
    };
  }
  return conditions;
}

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

// `parsed` as a JSON object, or the 400 that refuses it.
std::expected<json::object, Response> as_object(std::expected<json::value, std::string> parsed,
                                                unsigned version) {
  if (!parsed) {
    const std::string& why = parsed.error();
    return std::unexpected(problem(
        http::status::bad_request,
        (why.starts_with("duplicate") ? "the body has a " : "the body is ") + why, version));
  }
  if (!parsed->is_object()) {
    return std::unexpected(
        problem(http::status::bad_request, "the body must be a JSON object", version));
  }
  return std::move(parsed->get_object());
}
std::expected<json::object, Response> body_object(const Request& request) {
  return as_object(parse_json(request.body()), request.version());
}

// RFC 7396: each member of `patch` replaces `target`'s, null removes it,
// and objects merge member by member.
void merge_patch(json::object& target, const json::object& patch) {
  for (const auto& member : patch) {
    if (member.value().is_null()) {
      target.erase(member.key());
    } else if (member.value().is_object()) {
      json::value& into = target[member.key()];
      if (!into.is_object()) into = json::object();
      merge_patch(into.get_object(), member.value().get_object());
    } else {
      target[member.key()] = member.value();
    }
  }
}

// The change of record `id` under `conditions`, through `ops` (the store,
// or a transaction of it). When a precondition is given, or `needs_stored`,
// the record is read first and the preconditions judged on it;
// `apply(stored, expect)` then makes the change (stored: the record read,
// nullptr when none or not read), with `expect` holding the expected
// version and, after a read, the write number read, so that the store
// refuses it as Stale when another write came between. apply gives the
// change, or none for Stale: then it goes round again (see may_go_again).
template <class Record, class Ops, class Apply>
Change change_record(Backend& backend, Ops& ops, std::string_view id, const Conditions& conditions,
                     bool needs_stored, unsigned version, Apply&& apply) {
  const bool reads = needs_stored || static_cast<bool>(conditions.judge);
  for (int attempt = 0; may_go_again(attempt); ++attempt) {
    db::Expect expect{.version = conditions.expected_version, .written = std::nullopt};
    std::optional<db::StoredRecord> found;
    const Record* stored = nullptr;
    if (reads) {
      auto read = ops.read_record(db::KindTraits<Record>::kind, id);
      if (!read) return store_failure(backend, read.error(), version);
      backend.store_answered();
      found = std::move(*read);
      stored = found ? std::get_if<Record>(&found->record) : nullptr;
      const std::string tag = stored != nullptr
                                  ? entity_tag(backend.store().identity(), found->written)
                                  : std::string();
      if (conditions.judge) {
        if (const auto refused = conditions.judge(tag, stored != nullptr)) {
          return precondition_failed(*refused, tag, version);
        }
      }
      expect.written = stored != nullptr ? found->written : 0;
    }
    if (std::optional<Change> change = apply(stored, expect)) return std::move(*change);
    if (!reads) break;  // not reached: only a read gives Stale a cause
  }
  return unavailable("the record changed under every attempt to write it; try again", version);
}

// The change a put made, or the answer to one the store refused or could
// not make; none for Stale.
template <class Record>
std::optional<Change> put_change(Backend& backend, db::StoreResult<db::PutOutcome> outcome,
                                 unsigned version) {
  if (!outcome) {
    if (outcome.error().kind == db::StoreError::Kind::version_overflow) {
      backend.store_answered();
      return problem(http::status::conflict,
                     std::string(db::kind_name<Record>) +
                         " version overflow: " + std::string(db::kVersionOverflow) +
                         ", so this record takes no more writes",
                     version);
    }
    return store_failure(backend, outcome.error(), version);
  }
  backend.store_answered();
  if (const auto* done = std::get_if<db::Written>(&*outcome)) return *done;
  if (const auto* refused = std::get_if<db::Conflict>(&*outcome)) {
    return conflict<Record>(*refused, version);
  }
  return std::nullopt;  // Stale
}

// PUT: the whole record.
template <class Record, class Ops>
Change put_record(Backend& backend, Ops& ops, const Record& record, const Conditions& conditions,
                  unsigned version) {
  return change_record<Record>(backend, ops, record.id, conditions, false, version,
                               [&](const Record* /*stored*/, const db::Expect& expect) {
                                 return put_change<Record>(backend, ops.put(record, expect),
                                                           version);
                               });
}

// PATCH: the stored record with `patch` merged into it (RFC 7396).
template <class Record, class Ops>
Change patch_record(Backend& backend, Ops& ops, std::string_view id, const json::object& patch,
                    const Conditions& conditions, unsigned version) {
  return change_record<Record>(
      backend, ops, id, conditions, true, version,
      [&](const Record* stored, const db::Expect& expect) -> std::optional<Change> {
        if (stored == nullptr) return record_not_found(db::kind_name<Record>, id, version);
        json::object merged = record_to_json(*stored);
        merge_patch(merged, patch);
        auto record = record_from_json<Record>(merged, id);
        if (!record) return problem(http::status::bad_request, record.error(), version);
        return put_change<Record>(backend, ops.put(std::move(*record), expect), version);
      });
}

// DELETE: the record, and with `cascade` what a recipient takes with it.
template <class Record, class Ops>
Change remove_record(Backend& backend, Ops& ops, std::string_view id, const Conditions& conditions,
                     bool cascade, unsigned version) {
  return change_record<Record>(
      backend, ops, id, conditions, false, version,
      [&](const Record* /*stored*/, const db::Expect& expect) -> std::optional<Change> {
        auto outcome = ops.remove(db::KindTraits<Record>::kind, id, expect, cascade);
        if (!outcome) return store_failure(backend, outcome.error(), version);
        backend.store_answered();
        if (const auto* removed = std::get_if<db::Removed>(&*outcome)) return *removed;
        if (std::holds_alternative<db::NotStored>(*outcome)) {
          return record_not_found(db::kind_name<Record>, id, version);
        }
        if (const auto* refused = std::get_if<db::Conflict>(&*outcome)) {
          return conflict<Record>(*refused, version);
        }
        return std::nullopt;  // Stale
      });
}

// A single route's answer to its change: 200 with the new version and the
// record's tag, on which writes chain; 204 for a removal, with a cascade's
// counts in headers.
Response single_answer(Backend& backend, Change change, bool cascade, unsigned version) {
  if (const auto* done = std::get_if<db::Written>(&change)) {
    Response response =
        body_response(http::status::ok, kJson,
                      json::serialize(json::object{{"new_version", done->version}}), version);
    response.set(http::field::etag, entity_tag(backend.store().identity(), done->written));
    return response;
  }
  if (const auto* removed = std::get_if<db::Removed>(&change)) {
    Response response(http::status::no_content, version);
    if (cascade) {
      response.set(kRemovedPackages, std::to_string(removed->packages));
      response.set(kRemovedItems, std::to_string(removed->items));
    }
    return response;
  }
  return std::move(std::get<Response>(change));
}

// ---------------------------------------------------------------------------
// Idempotency keys.

// The request's fingerprint: SHA-256 of its method, target, preconditions
// (If-Match, If-None-Match) and body, each preceded by its length, so that
// no two requests share one.
std::string fingerprint(const Request& request) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  const auto add = [&](std::string_view part) {
    const std::string size = std::to_string(part.size()) + ':';
    ok = ok && EVP_DigestUpdate(context, size.data(), size.size()) == 1 &&
         EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  };
  add(request.method_string());
  add(request.target());
  for (const http::field name : {http::field::if_match, http::field::if_none_match}) {
    const auto [first, last] = request.equal_range(name);
    add(std::to_string(std::distance(first, last)));
    for (auto field = first; field != last; ++field) add(field->value());
  }
  add(request.body());
  ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) throw std::bad_alloc();  // the digest allocates, and fails only without memory
  return {reinterpret_cast<const char*>(digest.data()), length};
}

// The fields of an answer that a replay sends again, beside its status and
// body.
constexpr std::array<std::string_view, 5> kKeptFields{"Content-Type", "ETag", kRemovedPackages,
                                                      kRemovedItems, "Retry-After"};

std::string kept_text(const Response& response) {
  json::array fields;
  for (const std::string_view name : kKeptFields) {
    if (const auto it = response.find(name); it != response.end()) {
      fields.push_back(json::array{json::string(name), json::string(it->value())});
    }
  }
  return json::serialize(json::object{{"status", response.result_int()},
                                      {"fields", std::move(fields)},
                                      {"body", response.body().view()}});
}

// The kept answer, sent again and marked so; none when it does not read.
std::optional<Response> replayed(std::string_view kept, unsigned version) {
  auto parsed = parse_json(kept);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& o = parsed->get_object();
  const auto* status = o.if_contains("status");
  const auto* fields = o.if_contains("fields");
  const auto* body = o.if_contains("body");
  if (status == nullptr || !status->is_int64() || fields == nullptr || !fields->is_array() ||
      body == nullptr || !body->is_string()) {
    return std::nullopt;
  }
  Response response(static_cast<http::status>(status->get_int64()), version);
  for (const json::value& field : fields->get_array()) {
    const json::array* pair = field.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() ||
        !(*pair)[1].is_string()) {
      return std::nullopt;
    }
    response.set(std::string_view((*pair)[0].get_string()),
                 std::string_view((*pair)[1].get_string()));
  }
  response.set(kIdempotentReplayed, "true");
  if (response.result() != http::status::no_content) {
    response.body() = std::string(body->get_string());
    response.prepare_payload();
  }
  return response;
}

// The request carried out by `run(transaction)` with its Idempotency-Key
// `key`: the first time, in one transaction with its answer kept under the
// key (every answer but a 5xx, which tells that nothing was done); after,
// the answer kept, without running it again. `run` gives the answer and
// whether its writes stand (a refused batch's do not: the key keeps the
// refusal alone).
template <class Run>
Response keyed(Backend& backend, const Request& request, std::string_view key, Run&& run) {
  const unsigned version = request.version();
  const std::string print = fingerprint(request);
  std::optional<Response> answer;
  auto done = backend.store().transact([&](db::Transaction& tx) -> db::StoreResult<db::Finish> {
    answer.reset();
    auto claim = tx.claim(key, print, backend.idempotency_ttl());
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (const auto* kept = std::get_if<db::Replay>(&*claim)) {
      answer = replayed(kept->answer, version);
      if (!answer) {
        return std::unexpected(db::StoreError{db::StoreError::Kind::refused,
                                              "the answer kept under an idempotency key is "
                                              "malformed"});
      }
      return db::Finish::roll_back;
    }
    if (std::holds_alternative<db::KeyMismatch>(*claim)) {
      answer = problem(http::status::unprocessable_entity,
                       "the Idempotency-Key was used for another request: another method, "
                       "target or body",
                       version);
      return db::Finish::roll_back;
    }
    if (std::holds_alternative<db::InFlight>(*claim)) {
      answer = typed_problem(
          kInFlightProblem, http::status::conflict,
          "a request with this Idempotency-Key is being carried out; try again later", version);
      answer->set(http::field::retry_after, "1");
      return db::Finish::roll_back;
    }
    auto [made, stands] = run(tx);
    answer = std::move(made);
    if (answer->result_int() >= 500) return db::Finish::roll_back;
    if (!stands) {
      if (auto undone = tx.undo_writes(); !undone)
        return std::unexpected(std::move(undone.error()));
    }
    tx.keep(kept_text(*answer));
    return db::Finish::commit;
  });
  if (!done) return store_failure(backend, done.error(), version);
  backend.store_answered();
  if (!answer) return unavailable("the store did not carry the request out", version);
  return std::move(*answer);
}

// `run(ops)` on the store itself, or in a keyed transaction when the
// request carries an Idempotency-Key (admit() judged its form).
template <class Run>
Response carried_out(Backend& backend, const Request& request, Run&& run) {
  const auto key = request.find(kIdempotencyKey);
  if (key == request.end()) return run(backend.store());
  return keyed(backend, request, key->value(),
               [&](db::Transaction& tx) { return std::make_pair(run(tx), true); });
}

// ---------------------------------------------------------------------------
// POST /batch.

constexpr std::size_t kLargestBatch = 1000;

enum class BatchOp : std::uint8_t { put, patch, remove };

// One write of a batch, as its body gives it.
struct BatchWrite {
  BatchOp op = BatchOp::put;
  db::RecordKind kind = db::RecordKind::recipient;
  std::string id;
  std::optional<db::Version> expected_version;
  std::optional<std::string> if_match;
  std::optional<db::AnyRecord> record;  // a put's
  json::object patch;                   // a patch's
};

// A batch write's refusal: the problem of its single route, with its index
// (a failure of the store, 5xx, is no write's).
Response at_index(Response refusal, std::size_t index) {
  if (refusal.result_int() >= 500) return refusal;
  auto parsed = parse_json(refusal.body().view());
  if (parsed && parsed->is_object()) {
    parsed->get_object()["index"] = index;
    refusal.body() = json::serialize(*parsed);
    refusal.prepare_payload();
  }
  return refusal;
}

Response bad_write(std::size_t index, const std::string& why, unsigned version) {
  return problem(http::status::bad_request, "write " + std::to_string(index) + ": " + why, version,
                 json::object{{"index", index}});
}

// The writes of a batch's body, or the 400 that refuses it.
std::expected<std::vector<BatchWrite>, Response> batch_writes(const Request& request) {
  const unsigned version = request.version();
  auto body = body_object(request);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto refuse = [&](std::string why) {
    return std::unexpected(problem(http::status::bad_request, std::move(why), version));
  };
  for (const auto& member : *body) {
    if (member.key() != "writes")
      return refuse("the batch has an unknown member: " + std::string(member.key()));
  }
  const json::value* listed = body->if_contains("writes");
  if (listed == nullptr || !listed->is_array())
    return refuse("the batch needs \"writes\", an array");
  const json::array& writes = listed->get_array();
  if (writes.size() > kLargestBatch) {
    return refuse("a batch holds at most " + std::to_string(kLargestBatch) + " writes");
  }
  std::vector<BatchWrite> out;
  out.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const json::object* w = writes[i].if_object();
    if (w == nullptr) return std::unexpected(bad_write(i, "a write is a JSON object", version));
    BatchWrite write;
    bool has_op = false;
    bool has_kind = false;
    bool has_id = false;
    const json::object* record = nullptr;
    for (const auto& member : *w) {
      const std::string_view key = member.key();
      const json::value& value = member.value();
      if (key == "op") {
        const std::string_view op = value.is_string() ? std::string_view(value.get_string()) : "";
        if (op == "put") {
          write.op = BatchOp::put;
        } else if (op == "patch") {
          write.op = BatchOp::patch;
        } else if (op == "delete") {
          write.op = BatchOp::remove;
        } else {
          return std::unexpected(bad_write(i, "op is \"put\", \"patch\" or \"delete\"", version));
        }
        has_op = true;
      } else if (key == "kind") {
        const std::string_view kind = value.is_string() ? std::string_view(value.get_string()) : "";
        const auto* found = std::find(db::kKindNames.begin(), db::kKindNames.end(), kind);
        if (kind.empty() || found == db::kKindNames.end()) {
          return std::unexpected(
              bad_write(i, "kind is \"recipient\", \"package\" or \"item\"", version));
        }
        write.kind = static_cast<db::RecordKind>(found - db::kKindNames.begin());
        has_kind = true;
      } else if (key == "id") {
        if (!value.is_string() || value.get_string().empty()) {
          return std::unexpected(bad_write(i, "id is a non-empty string", version));
        }
        if (value.get_string().size() > kLargestId) {
          return std::unexpected(
              bad_write(i, "id is longer than " + std::to_string(kLargestId) + " bytes", version));
        }
        write.id = std::string(value.get_string());
        has_id = true;
      } else if (key == "expected_version") {
        if (!value.is_int64()) {
          return std::unexpected(bad_write(i, "expected_version is a whole number", version));
        }
        write.expected_version = value.get_int64();
      } else if (key == "if_match") {
        if (!value.is_string()) {
          return std::unexpected(bad_write(i, "if_match is an entity tag, a string", version));
        }
        write.if_match = std::string(value.get_string());
      } else if (key == "record") {
        record = value.if_object();
        if (record == nullptr) {
          return std::unexpected(bad_write(i, "record is a JSON object", version));
        }
      } else {
        return std::unexpected(bad_write(i, "unknown member: " + std::string(key), version));
      }
    }
    if (!has_op || !has_kind || !has_id) {
      return std::unexpected(bad_write(i, "a write needs op, kind and id", version));
    }
    if (write.op == BatchOp::remove) {
      if (record != nullptr) {
        return std::unexpected(bad_write(i, "a delete takes no record", version));
      }
    } else if (record == nullptr) {
      return std::unexpected(bad_write(i, "a put or a patch needs a record", version));
    }
    if (write.op == BatchOp::put) {
      if (!write.expected_version && !write.if_match) {
        return std::unexpected(bad_write(i, "a put needs expected_version or if_match", version));
      }
      std::optional<std::string> wrong;
      db::visit_kind(write.kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
        auto decoded = record_from_json<Record>(*record, write.id);
        if (decoded) {
          write.record = std::move(*decoded);
        } else {
          wrong = std::move(decoded.error());
        }
      });
      if (wrong) return std::unexpected(bad_write(i, *wrong, version));
    } else if (write.op == BatchOp::patch) {
      write.patch = *record;
    }
    out.push_back(std::move(write));
  }
  return out;
}

// The change of one batch write, through the transaction.
Change batch_change(Backend& backend, db::Transaction& tx, const BatchWrite& write,
                    unsigned version) {
  Conditions conditions{write.expected_version, {}};
  if (write.if_match) {
    conditions.judge = [&](std::string_view tag, bool exists) -> std::optional<std::string_view> {
      if (!if_match_holds(*write.if_match, tag, exists, kBatchIfMatch)) return "if_match";
      return std::nullopt;
    };
  }
  std::optional<Change> change;
  db::visit_kind(write.kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    switch (write.op) {
      case BatchOp::put:
        change = put_record(backend, tx, std::get<Record>(*write.record), conditions, version);
        break;
      case BatchOp::patch:
        change = patch_record<Record>(backend, tx, write.id, write.patch, conditions, version);
        break;
      case BatchOp::remove:
        change = remove_record<Record>(backend, tx, write.id, conditions, false, version);
        break;
    }
  });
  if (!change) return problem(http::status::internal_server_error, "no such kind", version);
  return std::move(*change);
}

// The batch's writes in one transaction, in its order: 200 with a result
// for each, or the first refusal, with its index, and nothing applied. The
// records' locks are taken first, in (kind, id) order, so that batches
// sharing records never deadlock.
Response apply_batch(Backend& backend, db::Transaction& tx, const std::vector<BatchWrite>& writes,
                     unsigned version, bool& applied) {
  applied = false;
  std::vector<std::pair<db::RecordKind, std::string>> rows;
  rows.reserve(writes.size());
  for (const BatchWrite& write : writes) rows.emplace_back(write.kind, write.id);
  std::ranges::sort(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (auto locked = tx.lock_rows(rows); !locked) {
    return store_failure(backend, locked.error(), version);
  }
  json::array results;
  results.reserve(writes.size());
  const std::string identity = backend.store().identity();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Change change = batch_change(backend, tx, writes[i], version);
    if (const auto* done = std::get_if<db::Written>(&change)) {
      results.push_back(json::object{{"new_version", done->version},
                                     {"etag", entity_tag(identity, done->written)}});
    } else if (std::holds_alternative<db::Removed>(change)) {
      results.push_back(json::object{{"deleted", true}});
    } else {
      return at_index(std::move(std::get<Response>(change)), i);
    }
  }
  applied = true;
  return body_response(http::status::ok, kJson,
                       json::serialize(json::object{{"results", std::move(results)}}), version);
}

}  // namespace

Response write(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  return per_kind(request, target, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    const Conditions conditions = header_conditions(request, target);
    switch (request.method()) {
      case http::verb::patch: {
        auto patch = body_object(request);
        if (!patch) return std::move(patch.error());
        return carried_out(backend, request, [&](auto& ops) {
          return single_answer(
              backend, patch_record<Record>(backend, ops, target.id, *patch, conditions, version),
              false, version);
        });
      }
      case http::verb::delete_: {
        // Only a recipient's route takes the parameter (the target's parse).
        const bool cascade =
            db::kind_of<Record> == db::RecordKind::recipient && target.cascade.value_or(false);
        return carried_out(backend, request, [&](auto& ops) {
          return single_answer(
              backend, remove_record<Record>(backend, ops, target.id, conditions, cascade, version),
              cascade, version);
        });
      }
      default: {
        auto body = body_object(request);
        if (!body) return std::move(body.error());
        auto record = record_from_json<Record>(*body, target.id);
        if (!record) return problem(http::status::bad_request, record.error(), version);
        return carried_out(backend, request, [&](auto& ops) {
          return single_answer(backend, put_record(backend, ops, *record, conditions, version),
                               false, version);
        });
      }
    }
  });
}

Response batch(Backend& backend, const Request& request, const Target& /*target*/) {
  const unsigned version = request.version();
  auto writes = batch_writes(request);
  if (!writes) return std::move(writes.error());
  const auto run = [&](db::Transaction& tx) {
    bool applied = false;
    Response answer = apply_batch(backend, tx, *writes, version, applied);
    return std::make_pair(std::move(answer), applied);
  };
  const auto key = request.find(kIdempotencyKey);
  if (key != request.end()) {
    // The key keeps a refusal as well; the writes land only with a 200.
    return keyed(backend, request, key->value(), run);
  }
  std::optional<Response> answer;
  auto done = backend.store().transact([&](db::Transaction& tx) -> db::StoreResult<db::Finish> {
    auto [made, applied] = run(tx);
    answer = std::move(made);
    return applied ? db::Finish::commit : db::Finish::roll_back;
  });
  if (!done) return store_failure(backend, done.error(), version);
  backend.store_answered();
  if (!answer) return unavailable("the store did not carry the batch out", version);
  return std::move(*answer);
}

}  // namespace server::answers
