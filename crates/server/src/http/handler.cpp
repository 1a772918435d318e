// handle_admitted and handle_request: the dispatch from a route to its answer.
#include "http/handler.hpp"

#include <new>

#include "http/answers/answers.hpp"
#include "http/problem.hpp"

namespace server {
namespace {

Response answer(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  switch (target.route) {
    case Route::health:
      return answers::health(version);
    case Route::status:
      return answers::status(backend, version);
    case Route::snapshot:
      return answers::snapshot(backend, request, target);
    case Route::watch:
      return answers::watch(backend, request, target);
    case Route::recipient:
    case Route::package:
    case Route::item:
      return target.writes ? answers::write(backend, request, target)
                           : answers::record(backend, request, target);
    case Route::recipients:
    case Route::recipient_packages:
    case Route::package_items:
    case Route::packages:
    case Route::items:
      return answers::list(backend, request, target);
    case Route::batch:
      return answers::batch(backend, request, target);
    case Route::changes:
      return answers::changes(backend, request, target);
    case Route::openapi:
      return answers::openapi(version);
    case Route::metrics:
      return answers::metrics(backend, version);
  }
  return problem(http::status::internal_server_error, "no such route", version);  // not reached
}

// The reads whose answers may be compressed: a snapshot, a record, a page
// of a listing or of the feed (its stream is always identity).
bool compressible(const Target& target) {
  if (target.writes) return false;
  return target.route == Route::snapshot || is_record(target.route) || is_listing(target.route) ||
         target.route == Route::changes;
}

}  // namespace

Response handle_admitted(Backend& backend, const Request& request, const Target& target) {
  try {
    Response response = answer(backend, request, target);
    // An answer that may be compressed varies with Accept-Encoding, also
    // when it is not.
    if (compressible(target)) response.set(http::field::vary, "Accept-Encoding");
    finish(response, request.base(), request.keep_alive());
    return response;
  } catch (const std::bad_alloc&) {
    // What this request took is freed on the way here; the server goes on.
    // (Should the small answer fail as well, the connection ends instead.)
    Response response = out_of_memory(request.version());
    finish(response, request.base(), request.keep_alive());
    return response;
  }
}

Response handle_request(Backend& backend, const Request& request) {
  auto target = admit(backend, request);
  if (!target) return std::move(target.error().response);
  return handle_admitted(backend, request, *target);
}

}  // namespace server
