// The writes: PUT, PATCH (a JSON merge patch, RFC 7396) and DELETE of a
// record of each kind, under the version check and the preconditions
// If-Match and If-None-Match (RFC 9110 section 13), which the store checks
// against the write number read, in the same step as the change.
#include <boost/json.hpp>
#include <type_traits>

#include "codec.hpp"
#include "http/answers/answers.hpp"
#include "http/problem.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

// A write the store took: its new version and the record's tag.
Response written(const std::string& identity, const db::Written& done, unsigned version) {
  Response response =
      body_response(http::status::ok, kJson,
                    json::serialize(json::object{{"new_version", done.version}}), version);
  // The written record's tag, as its read gives it: writes chain on it.
  response.set(http::field::etag, entity_tag(identity, done.written));
  return response;
}

template <class Record>
Response conflict(const db::Conflict& conflict, unsigned version) {
  return problem(
      http::status::conflict,
      std::string(db::kind_name<Record>) + " version conflict: expected version " +
          std::to_string(conflict.expected) + ", stored version " + std::to_string(conflict.actual),
      version, json::object{{"expected", conflict.expected}, {"actual", conflict.actual}});
}

// A precondition that does not hold: 412, with the current tag when the
// record is stored.
Response precondition_failed(std::string_view field, const std::string& tag, unsigned version) {
  Response response = problem(http::status::precondition_failed,
                              "the precondition " + std::string(field) + " does not hold", version);
  if (!tag.empty()) response.set(http::field::etag, tag);
  return response;
}

// How often a conditional write reads and tries again when another write
// lands between its read and its own.
constexpr int kConditionalAttempts = 8;

// The request's body as a JSON object, or the 400 that refuses it.
std::expected<json::object, Response> body_object(const Request& request) {
  const unsigned version = request.version();
  auto parsed = parse_json(request.body());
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

// The change of one record under the version check and the preconditions.
// When a precondition is given, or `needs_stored`, the record is read first
// and the preconditions judged on it; `apply(stored, expect)` then makes the
// change (stored: the record read, nullptr when none or not read), with
// `expect` holding the caller's expected_version and, after a read, the
// write number read, so that the store refuses it as Stale when another
// write came between. apply gives the answer, or none for Stale: then it
// goes round again (up to kConditionalAttempts times).
template <class Record, class Apply>
Response change_record(Backend& backend, const Request& request, const Target& target,
                       bool needs_stored, Apply&& apply) {
  const unsigned version = request.version();
  const bool if_match = request.find(http::field::if_match) != request.end();
  const bool if_none_match = request.find(http::field::if_none_match) != request.end();
  const bool reads = needs_stored || if_match || if_none_match;
  db::Store& store = backend.store();
  for (int attempt = 0; attempt < kConditionalAttempts; ++attempt) {
    db::Expect expect{.version = target.expected_version, .written = std::nullopt};
    std::optional<db::StoredRecord> found;
    const Record* stored = nullptr;
    if (reads) {
      auto read = store.read_record(db::KindTraits<Record>::kind, target.id);
      if (!read) return store_failure(backend, read.error(), version);
      backend.store_answered();
      found = std::move(*read);
      stored = found ? std::get_if<Record>(&found->record) : nullptr;
      const std::string tag =
          stored != nullptr ? entity_tag(store.identity(), found->written) : std::string();
      if (if_match && !if_match_hits(request, tag, stored != nullptr)) {
        return precondition_failed("If-Match", tag, version);
      }
      if (if_none_match && none_match_hits(request, tag, stored != nullptr)) {
        return precondition_failed("If-None-Match", tag, version);
      }
      expect.written = stored != nullptr ? found->written : 0;
    }
    if (std::optional<Response> answer = apply(stored, expect)) return std::move(*answer);
    if (!reads) break;  // not reached: only a read gives Stale a cause
  }
  return unavailable("the record changed under every attempt to write it; try again", version);
}

// The answer to a write the store refused or could not make; none for Stale.
template <class Record>
std::optional<Response> put_answer(Backend& backend, db::StoreResult<db::PutOutcome> outcome,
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
  if (const auto* done = std::get_if<db::Written>(&*outcome)) {
    return written(backend.store().identity(), *done, version);
  }
  if (const auto* refused = std::get_if<db::Conflict>(&*outcome)) {
    return conflict<Record>(*refused, version);
  }
  return std::nullopt;  // Stale
}

// PUT: the whole record, from the body.
template <class Record>
Response put_as(Backend& backend, const Request& request, const Target& target) {
  auto body = body_object(request);
  if (!body) return std::move(body.error());
  auto record = record_from_json<Record>(*body, target.id);
  if (!record) return problem(http::status::bad_request, record.error(), request.version());
  return change_record<Record>(
      backend, request, target, false, [&](const Record* /*stored*/, const db::Expect& expect) {
        return put_answer<Record>(backend, backend.store().put(*record, expect), request.version());
      });
}

// PATCH: the stored record with the body merged into it (RFC 7396).
template <class Record>
Response patch_as(Backend& backend, const Request& request, const Target& target) {
  auto patch = body_object(request);
  if (!patch) return std::move(patch.error());
  const unsigned version = request.version();
  return change_record<Record>(
      backend, request, target, true,
      [&](const Record* stored, const db::Expect& expect) -> std::optional<Response> {
        if (stored == nullptr) return record_not_found(db::kind_name<Record>, target.id, version);
        json::object merged = record_to_json(*stored);
        merge_patch(merged, *patch);
        auto record = record_from_json<Record>(merged, target.id);
        if (!record) return problem(http::status::bad_request, record.error(), version);
        return put_answer<Record>(backend, backend.store().put(std::move(*record), expect),
                                  version);
      });
}

// DELETE: 204 when removed, with a cascade's counts in headers.
template <class Record>
Response remove_as(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  // Only a recipient's route takes the parameter (the target's parse).
  const bool cascade =
      db::kind_of<Record> == db::RecordKind::recipient && target.cascade.value_or(false);
  return change_record<Record>(
      backend, request, target, false,
      [&](const Record* /*stored*/, const db::Expect& expect) -> std::optional<Response> {
        auto outcome =
            backend.store().remove(db::KindTraits<Record>::kind, target.id, expect, cascade);
        if (!outcome) return store_failure(backend, outcome.error(), version);
        backend.store_answered();
        if (const auto* removed = std::get_if<db::Removed>(&*outcome)) {
          Response response(http::status::no_content, version);
          if (cascade) {
            response.set(kRemovedPackages, std::to_string(removed->packages));
            response.set(kRemovedItems, std::to_string(removed->items));
          }
          return response;
        }
        if (std::holds_alternative<db::NotStored>(*outcome)) {
          return record_not_found(db::kind_name<Record>, target.id, version);
        }
        if (const auto* refused = std::get_if<db::Conflict>(&*outcome)) {
          return conflict<Record>(*refused, version);
        }
        return std::nullopt;  // Stale
      });
}

}  // namespace

Response write(Backend& backend, const Request& request, const Target& target) {
  return per_kind(request, target, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    switch (request.method()) {
      case http::verb::patch:
        return patch_as<Record>(backend, request, target);
      case http::verb::delete_:
        return remove_as<Record>(backend, request, target);
      default:
        return put_as<Record>(backend, request, target);
    }
  });
}

}  // namespace server::answers
