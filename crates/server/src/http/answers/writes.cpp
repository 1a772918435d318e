// The writes: PUT and PATCH (a JSON merge patch, RFC 7396) of a record of
// each kind, under the version check and the preconditions If-Match and
// If-None-Match (RFC 9110 section 13).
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

// The write of one record under the version check and the preconditions:
// `make(stored, again)` gives the record to write from the one stored
// (nullptr when none; `again` when it may be asked once more; it reads the store only when
// `needs_stored`, or when a precondition is given), or the answer that refuses it. The record is
// written at the caller's expected_version, or else at the version read: a
// write between the read and this one makes it conflict, and it goes round
// again (up to kConditionalAttempts times).
template <class Record, class Make>
Response write_record(Backend& backend, const Request& request, const Target& target,
                      bool needs_stored, Make&& make) {
  const unsigned version = request.version();
  if (!target.expected_version) {
    return problem(http::status::bad_request, target.expected_version.error(), version);
  }
  const std::optional<db::Version> expected = *target.expected_version;
  const bool if_match = request.find(http::field::if_match) != request.end();
  const bool if_none_match = request.find(http::field::if_none_match) != request.end();
  const bool reads = needs_stored || if_match || if_none_match;
  db::Store& store = backend.store();
  for (int attempt = 0; attempt < kConditionalAttempts; ++attempt) {
    db::Version at = expected.value_or(0);
    std::optional<db::AnyRecord> found;
    const Record* stored = nullptr;
    if (reads) {
      auto read = store.read_record(db::KindTraits<Record>::kind, target.id);
      if (!read) return store_failure(backend, read.error(), version);
      found = std::move(*read);
      stored = found.has_value() ? std::get_if<Record>(&found.value()) : nullptr;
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
    // Only a write at a version it read itself may go round again.
    std::expected<Record, Response> record = make(stored, reads && !expected);
    if (!record) {
      if (reads) backend.store_answered();
      return std::move(record.error());
    }
    const auto outcome = store.upsert(std::move(*record), at);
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
      if (expected || !reads) return conflict<Record>(*refused, version);
      continue;
    }
    return written(backend, std::get<db::Updated>(*outcome).new_version, version);
  }
  return unavailable("the record changed under every attempt to write it; try again", version);
}

// PUT: the whole record, from the body.
template <class Record>
Response put_as(Backend& backend, const Request& request, const Target& target) {
  auto body = body_object(request);
  if (!body) return std::move(body.error());
  auto record = record_from_json<Record>(*body, target.id);
  if (!record) return problem(http::status::bad_request, record.error(), request.version());
  return write_record<Record>(
      backend, request, target, false,
      [&](const Record* /*stored*/, bool again) -> std::expected<Record, Response> {
        if (again) return *record;
        return std::move(*record);
      });
}

// PATCH: the stored record with the body merged into it (RFC 7396).
template <class Record>
Response patch_as(Backend& backend, const Request& request, const Target& target) {
  auto patch = body_object(request);
  if (!patch) return std::move(patch.error());
  const unsigned version = request.version();
  return write_record<Record>(
      backend, request, target, true,
      [&](const Record* stored, bool /*again*/) -> std::expected<Record, Response> {
        if (stored == nullptr) {
          return std::unexpected(record_not_found(db::kind_name<Record>, target.id, version));
        }
        json::object merged = record_to_json(*stored);
        merge_patch(merged, *patch);
        auto record = record_from_json<Record>(merged, target.id);
        if (!record)
          return std::unexpected(problem(http::status::bad_request, record.error(), version));
        return std::move(*record);
      });
}

}  // namespace

Response write(Backend& backend, const Request& request, const Target& target) {
  return per_kind(request, target, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    return request.method() == http::verb::patch ? patch_as<Record>(backend, request, target)
                                                 : put_as<Record>(backend, request, target);
  });
}

}  // namespace server::answers
