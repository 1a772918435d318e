// The HTTP message types the handler and the server share (Beast's, with a
// string body), and the HTTP-level helpers both use: the Date field and
// the shaping of an answer to HEAD.
//
// Types and pure functions: safe from any thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace server {

namespace http = boost::beast::http;
using RequestHead = http::request_header<>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The current time as an HTTP Date ("Wed, 16 Dec 2026 10:30:00 GMT").
[[nodiscard]] std::string http_date();

// An answer to HEAD: the GET's head, Content-Length included, and no body.
void strip_body_for_head(Response& response);

// Completes the answer to `request`: Date, the keep-alive wish, and no body
// to HEAD.
void finish(Response& response, const RequestHead& request, bool keep_alive);

}  // namespace server
