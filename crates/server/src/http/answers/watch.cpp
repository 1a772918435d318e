// The watch stream's pieces: its head, its events, and its first event as
// one answer for a caller without a connection.
#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>

#include "http/answers/answers.hpp"
#include "http/handler.hpp"

namespace server {
namespace {

// The stream's status and fields, in the order they go out.
Response watch_response(unsigned http_version) {
  Response response(http::status::ok, http_version);
  response.set(http::field::content_type, "text/event-stream");
  response.set(http::field::cache_control, "no-cache");
  return response;
}

}  // namespace

std::string watch_head(unsigned http_version, const HeadFields& fields) {
  Response response = watch_response(http_version);
  response.set(http::field::date, http_date());
  for (const auto& [name, value] : fields) response.set(name, value);
  response.set(http::field::connection, "close");
  std::string head = http_version >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
  for (const auto& field : response) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  return head + "\r\n";
}

WatchEvent watch_event(const CurrentSnapshot& snapshot) {
  std::string head = "event: snapshot\nid: ";
  head += snapshot.tag;
  head += "\ndata: ";  // JSON as serialized holds no line break
  return WatchEvent{std::move(head), snapshot.body};
}

std::string watch_removed_event(std::string_view recipient_id) {
  return "event: removed\ndata: " +
         boost::json::serialize(boost::json::object{{"recipient_id", recipient_id}}) + "\n\n";
}

Response answers::watch(Backend& backend, const Request& request, const Target& target) {
  auto current = current_snapshot(backend, target.id, request.version());
  if (!current) return std::move(current.error());
  Response response = watch_response(request.version());
  const WatchEvent event = watch_event(*current);
  std::string text = event.head;
  text.append(event.body->text()).append(WatchEvent::kTail);
  response.body() = std::move(text);
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

}  // namespace server
