// The writes of a single record's route: PUT, PATCH (a JSON merge patch,
// RFC 7396) and DELETE of a record of each kind, under the version check
// and the preconditions If-Match and If-None-Match, on the store itself or,
// with an Idempotency-Key, in a transaction of it that keeps the answer.
#include <boost/json.hpp>
#include <type_traits>
#include <variant>

#include "http/answers/answers.hpp"
#include "http/answers/writing.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"
#include "wire/codec.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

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

// `run(ops)` on the store itself, or in a keyed transaction when the
// request carries an Idempotency-Key.
template <class Run>
Response carried_out(Backend& backend, const Request& request, Run&& run) {
  if (request.find(kIdempotencyKey) == request.end()) return run(backend.store());
  const auto in_tx = [&](db::Transaction& tx) { return Carried{run(tx), true}; };
  return in_transaction(backend, request, in_tx);
}

}  // namespace

std::expected<json::object, Response> body_object(const Request& request) {
  auto parsed = parse_json(request.body());
  if (!parsed) {
    const std::string& why = parsed.error();
    return std::unexpected(
        problem(http::status::bad_request,
                (why.starts_with("duplicate") ? "the body has a " : "the body is ") + why,
                request.version()));
  }
  if (!parsed->is_object()) {
    return std::unexpected(
        problem(http::status::bad_request, "the body must be a JSON object", request.version()));
  }
  return std::move(parsed->get_object());
}

Response write(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  return per_kind(request, target, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    constexpr db::RecordKind kind = db::kind_of<Record>;
    const Conditions conditions = header_conditions(request, target, backend.store());
    switch (request.method()) {
      case http::verb::patch: {
        auto patch = body_object(request);
        if (!patch) return std::move(patch.error());
        return carried_out(backend, request, [&](auto& ops) {
          return single_answer(
              backend, patch_record(backend, ops, kind, target.id, *patch, conditions, version),
              false, version);
        });
      }
      case http::verb::delete_: {
        // Only a recipient's route takes the parameter (the target's parse).
        const bool cascade = kind == db::RecordKind::recipient && target.cascade.value_or(false);
        return carried_out(backend, request, [&](auto& ops) {
          return single_answer(
              backend, remove_record(backend, ops, kind, target.id, conditions, cascade, version),
              cascade, version);
        });
      }
      default: {
        auto body = body_object(request);
        if (!body) return std::move(body.error());
        auto record = record_from_json<Record>(*body, target.id);
        if (!record) return problem(http::status::bad_request, record.error(), version);
        const db::AnyRecord any = std::move(*record);
        return carried_out(backend, request, [&](auto& ops) {
          return single_answer(backend, put_record(backend, ops, any, conditions, version), false,
                               version);
        });
      }
    }
  });
}

}  // namespace server::answers
