// The writes: PUT of a record of each kind, under the version check and the
// preconditions If-Match and If-None-Match (RFC 9110 section 13).
#include <boost/json.hpp>
#include <type_traits>

#include "codec.hpp"
#include "http/answers/answers.hpp"
#include "http/problem.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

// A write the store took: its new version and the record's tag.
Response written(Backend& backend, db::Version new_version, unsigned version) {
  Response response =
      body_response(http::status::ok, kJson,
                    json::serialize(json::object{{"new_version", new_version}}), version);
  // The written record's tag, as its read gives it: writes chain on it.
  response.set(http::field::etag, entity_tag(backend.store().identity(), new_version));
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

template <class Record>
Response write_as(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  if (!target.expected_version) {
    return problem(http::status::bad_request, target.expected_version.error(), version);
  }
  const std::optional<db::Version> expected = *target.expected_version;

  const auto parsed = parse_json(request.body());
  if (!parsed) {
    const std::string& why = parsed.error();
    return problem(http::status::bad_request,
                   (why.starts_with("duplicate") ? "the body has a " : "the body is ") + why,
                   version);
  }
  const json::value& body = *parsed;
  if (!body.is_object()) {
    return problem(http::status::bad_request, "the body must be a JSON object", version);
  }
  auto record = record_from_json<Record>(body.get_object(), target.id);
  if (!record) return problem(http::status::bad_request, record.error(), version);

  const bool if_match = request.find(http::field::if_match) != request.end();
  const bool if_none_match = request.find(http::field::if_none_match) != request.end();
  db::Store& store = backend.store();
  for (int attempt = 0; attempt < kConditionalAttempts; ++attempt) {
    // The preconditions are judged against the record as read, and the
    // write then expects the version read: a write between the two makes
    // it conflict, and it is judged again.
    db::Version at = expected.value_or(0);
    if (if_match || if_none_match) {
      auto read = store.read_record(db::KindTraits<Record>::kind, target.id);
      if (!read) return store_failure(backend, read.error(), version);
      const std::optional<db::AnyRecord>& found = *read;
      const Record* stored = found.has_value() ? std::get_if<Record>(&found.value()) : nullptr;
      const std::string tag =
          stored != nullptr ? entity_tag(store.identity(), stored->version) : std::string();
      if (if_match && !if_match_hits(request, tag, stored != nullptr)) {
        backend.store_answered();
        return precondition_failed("If-Match", tag, version);
      }
      if (if_none_match && none_match_hits(request, tag, stored != nullptr)) {
        backend.store_answered();
        return precondition_failed("If-None-Match", tag, version);
      }
      if (!expected) at = stored != nullptr ? stored->version : 0;
    }
    // Only a conditional write may go round again: it keeps its record.
    const bool again = if_match || if_none_match;
    const auto outcome =
        store.upsert(again ? db::AnyRecord(*record) : db::AnyRecord(std::move(*record)), at);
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
    if (const auto* refused = std::get_if<db::Conflict>(&*outcome)) {
      // The caller's own expected_version decides; a version this write
      // read itself only says that another write came between.
      if (expected) return conflict<Record>(*refused, version);
      continue;
    }
    return written(backend, std::get<db::Updated>(*outcome).new_version, version);
  }
  return unavailable("the record changed under every attempt to write it; try again", version);
}

}  // namespace

Response write(Backend& backend, const Request& request, const Target& target) {
  const auto kind = info(target.route).writes;
  std::optional<Response> response;
  if (kind) {
    db::visit_kind(*kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
      response = write_as<Record>(backend, request, target);
    });
  }
  if (!response) {  // not reached: the dispatch sends write routes only
    return problem(http::status::internal_server_error, "no such route", request.version());
  }
  return std::move(*response);
}

}  // namespace server::answers
