/*
 * Builds and matches entity tags, and completes an answer before it is sent. The two match
 * functions walk their conditional field through any_listed and differ in how they judge one
 * member. finish stamps the date from http_date, sets the connection wish and drops the body for
 * HEAD; write_head prints only what the response already holds, so it must come after for those
 * fields to appear. The one state kept between calls is each thread's formatted date.
 */
#include "http/message.hpp"

#include "http/encoding.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <cstdio>
#include <ctime>
#include <ostream>

namespace server {

std::ostream& operator<<(std::ostream& out, const Payload& payload) {
  return out << payload.view();
}

std::string entity_tag(std::string_view identity, std::int64_t number) {
  std::string tag = "\"";
  // The quotes are part of the tag: identity ab and number 7 give "ab.7".
  tag.append(identity).append(".").append(std::to_string(number)).append("\"");
  return tag;
}

bool none_match_hits(const RequestHead& request, std::string_view tag, bool exists) {
  return any_listed(request, http::field::if_none_match, [&](std::string_view one) {
    if (one == "*") return exists;
    // Weak comparison ignores the mark, so W/"ab.7" is judged as "ab.7".
    if (one.starts_with("W/")) one.remove_prefix(2);
    return !tag.empty() && names_representation_of(one, tag);
  });
}

bool if_match_hits(const RequestHead& request, std::string_view tag, bool exists) {
  return any_listed(request, http::field::if_match, [&](std::string_view one) {
    return if_match_holds(one, tag, exists, kIfMatchField);
  });
}

Response not_modified(const std::string& tag, unsigned http_version) {
  Response response(http::status::not_modified, http_version);
  response.set(http::field::etag, tag);
  return response;
}

const std::string& http_date() {
  // Formatted at most once a second on each thread.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[64];
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                  kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    // The text is set before its second: should the assignment throw, cached_at stays old and the
    // next call formats again.
    cached = buffer;
    cached_at = now;
  }
  return cached;
}

void strip_body_for_head(Response& response) {
  // An empty body leaves Content-Length as it stands, so a 304 gains no zero length and a second
  // call keeps the first one's.
  if (response.body().empty()) return;
  const std::size_t length = response.body().size();
  response.body().clear();
  response.content_length(length);
}

void write_head(const Response& response, std::string& out) {
  out.clear();
  out += "HTTP/";
  // Beast holds the version as major times ten plus minor: 11 prints as 1.1.
  out += static_cast<char>('0' + response.version() / 10);
  out += '.';
  out += static_cast<char>('0' + response.version() % 10);
  out += ' ';
  out += std::to_string(response.result_int());
  out += ' ';
  out += response.reason();
  out += "\r\n";
  for (const auto& field : response) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
}

void finish(Response& response, const RequestHead& request, bool keep_alive) {
  response.set(http::field::date, http_date());
  // Goes by the response's version: false adds "Connection: close" on HTTP/1.1, true adds
  // "keep-alive" on HTTP/1.0.
  response.keep_alive(keep_alive);
  if (request.method() == http::verb::head) strip_body_for_head(response);
}

}  // namespace server
