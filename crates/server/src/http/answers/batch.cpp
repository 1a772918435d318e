// POST /batch: writes of any kind applied together in one transaction, or
// none of them, and the parser of its body.
#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "http/answers/answers.hpp"
#include "http/answers/writing.hpp"
#include "http/problem.hpp"
#include "wire/codec.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

constexpr std::size_t kLargestBatch = 1000;

enum class BatchOp : std::uint8_t { put, patch, remove };
// Each BatchOp's name in a write, in its order.
constexpr std::array<std::string_view, 3> kOpNames{"put", "patch", "delete"};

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

// The place of the string `value` among `names`; none when it is not one.
template <std::size_t N>
std::optional<std::size_t> named(const json::value& value,
                                 const std::array<std::string_view, N>& names) {
  if (!value.is_string()) return std::nullopt;
  const auto found = std::ranges::find(names, std::string_view(value.get_string()));
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

// One write of a batch's body, or why it is refused.
std::expected<BatchWrite, std::string> batch_write(const json::value& given) {
  const json::object* w = given.if_object();
  if (w == nullptr) return std::unexpected("a write is a JSON object");
  BatchWrite write;
  bool has_op = false;
  bool has_kind = false;
  bool has_id = false;
  const json::object* record = nullptr;
  for (const auto& member : *w) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (key == "op") {
      const auto op = named(value, kOpNames);
      if (!op) return std::unexpected("op is \"put\", \"patch\" or \"delete\"");
      write.op = static_cast<BatchOp>(*op);
      has_op = true;
    } else if (key == "kind") {
      const auto kind = named(value, db::kKindNames);
      if (!kind) return std::unexpected("kind is \"recipient\", \"package\" or \"item\"");
      write.kind = static_cast<db::RecordKind>(*kind);
      has_kind = true;
    } else if (key == "id") {
      if (!value.is_string() || value.get_string().empty()) {
        return std::unexpected("id is a non-empty string");
      }
      if (value.get_string().size() > kLargestId) {
        return std::unexpected("id is longer than " + std::to_string(kLargestId) + " bytes");
      }
      write.id = std::string(value.get_string());
      has_id = true;
    } else if (key == "expected_version") {
      if (!value.is_int64()) return std::unexpected("expected_version is a whole number");
      write.expected_version = value.get_int64();
    } else if (key == "if_match") {
      if (!value.is_string()) return std::unexpected("if_match is an entity tag, a string");
      write.if_match = std::string(value.get_string());
    } else if (key == "record") {
      record = value.if_object();
      if (record == nullptr) return std::unexpected("record is a JSON object");
    } else {
      return std::unexpected("unknown member: " + std::string(key));
    }
  }
  if (!has_op || !has_kind || !has_id) return std::unexpected("a write needs op, kind and id");
  if (write.op == BatchOp::remove) {
    if (record != nullptr) return std::unexpected("a delete takes no record");
  } else if (record == nullptr) {
    return std::unexpected("a put or a patch needs a record");
  }
  if (write.op == BatchOp::put) {
    if (!write.expected_version && !write.if_match) {
      return std::unexpected("a put needs expected_version or if_match");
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
    if (wrong) return std::unexpected(std::move(*wrong));
  } else if (write.op == BatchOp::patch) {
    write.patch = *record;
  }
  return write;
}

// The writes of a batch's body, or the 400 that refuses it (a write's with
// its index).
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
    auto write = batch_write(writes[i]);
    if (!write) {
      return std::unexpected(problem(http::status::bad_request,
                                     "write " + std::to_string(i) + ": " + write.error(), version,
                                     json::object{{"index", i}}));
    }
    out.push_back(std::move(*write));
  }
  return out;
}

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

// The change of one batch write, through the transaction.
Change batch_change(Backend& backend, db::Transaction& tx, const BatchWrite& write,
                    unsigned version) {
  const Conditions conditions =
      field_conditions(write.expected_version, write.if_match, backend.store());
  switch (write.op) {
    case BatchOp::put:
      if (!write.record) break;  // not reached: the parse gives a put its record
      return put_record(backend, tx, *write.record, conditions, version);
    case BatchOp::patch:
      return patch_record(backend, tx, write.kind, write.id, write.patch, conditions, version);
    case BatchOp::remove:
      return remove_record(backend, tx, write.kind, write.id, conditions, false, version);
  }
  return problem(http::status::internal_server_error, "no such write", version);
}

// The batch's writes in one transaction, in its order: 200 with a result
// for each, or the first refusal, with its index, and nothing applied. The
// records' locks are taken first, in (kind, id) order, so that batches
// sharing records never deadlock.
Carried apply_batch(Backend& backend, db::Transaction& tx, const std::vector<BatchWrite>& writes,
                    unsigned version) {
  std::vector<std::pair<db::RecordKind, std::string>> rows;
  rows.reserve(writes.size());
  for (const BatchWrite& write : writes) rows.emplace_back(write.kind, write.id);
  std::ranges::sort(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (auto locked = tx.lock_rows(rows); !locked) {
    return {store_failure(backend, locked.error(), version), false};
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
      return {at_index(std::move(std::get<Response>(change)), i), false};
    }
  }
  return {body_response(http::status::ok, kJson,
                        json::serialize(json::object{{"results", std::move(results)}}), version),
          true};
}

}  // namespace

Response batch(Backend& backend, const Request& request, const Target& /*target*/) {
  auto writes = batch_writes(request);
  if (!writes) return std::move(writes.error());
  // With a key, the key keeps a refusal as well; the writes land only with
  // a 200.
  return in_transaction(backend, request, [&](db::Transaction& tx) {
    return apply_batch(backend, tx, *writes, request.version());
  });
}

}  // namespace server::answers
