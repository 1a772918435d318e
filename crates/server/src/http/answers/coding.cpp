// The coding of a compressible answer (a record's read, a page of a listing
// or of the feed, a snapshot): the one the request's Accept-Encoding and
// the server's settings give its identity body.
#include <boost/beast/http/field.hpp>

#include "http/answers/answers.hpp"
#include "http/encoding.hpp"
#include "http/problem.hpp"
#include "wire/compress.hpp"

namespace server::answers {

std::expected<Coding, Response> answer_coding(const Backend& backend, const Request& request,
                                              std::size_t bytes) {
  const auto coding = coding_for(accepted_codings(request), bytes, backend.compression());
  if (!coding) return std::unexpected(not_acceptable(request.version()));
  return *coding;
}

Response coded_response(const Backend& backend, const Request& request, std::string body) {
  const auto coding = answer_coding(backend, request, body.size());
  if (!coding) return coding.error();
  if (*coding == Coding::identity) {
    return body_response(http::status::ok, kJson, std::move(body), request.version());
  }
  Response response = body_response(
      http::status::ok, kJson, compress(*coding, body, backend.compression()), request.version());
  response.set(http::field::content_encoding, kCodingNames[static_cast<std::size_t>(*coding)]);
  return response;
}

}  // namespace server::answers
