// The writes: PUT of a record of each kind, under the version check.
#include <boost/json.hpp>
#include <type_traits>

#include "codec.hpp"
#include "http/answers/answers.hpp"
#include "http/problem.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

template <class Record>
Response write_as(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  const auto& expected = target.expected_version;
  if (!expected) return problem(http::status::bad_request, expected.error(), version);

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

  const auto outcome = backend.store().upsert(std::move(*record), *expected);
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
  if (const auto* conflict = std::get_if<db::Conflict>(&*outcome)) {
    return problem(http::status::conflict,
                   std::string(db::kind_name<Record>) + " version conflict: expected version " +
                       std::to_string(conflict->expected) + ", stored version " +
                       std::to_string(conflict->actual),
                   version,
                   json::object{{"expected", conflict->expected}, {"actual", conflict->actual}});
  }
  const auto& updated = std::get<db::Updated>(*outcome);
  Response response =
      body_response(http::status::ok, kJson,
                    json::serialize(json::object{{"new_version", updated.new_version}}), version);
  // The written record's tag, as its read gives it: writes chain on it.
  response.set(http::field::etag, entity_tag(backend.store().identity(), updated.new_version));
  return response;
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
