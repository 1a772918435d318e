// The HTTP message types the handler and the server share (Beast's: a
// request with a string body, an answer whose body is its own text or a
// text it shares with other answers), and the HTTP-level helpers both
// use: the Date field and the shaping of an answer to HEAD.
//
// Types and pure functions: safe from any thread. A Payload is a value, as
// a string is; the text it shares never changes.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/shared_text.hpp"

namespace server {

namespace http = boost::beast::http;

// An answer's body: a text of its own (a problem, a write's answer) or one
// shared with every other answer that sends it (a rendered snapshot), so
// that a thousand readers of one snapshot hold one copy of it.
class Payload {
 public:
  Payload() = default;
  Payload(std::string text) : owned_(std::move(text)) {}  // NOLINT(*-explicit-*): as a string is
  Payload& operator=(std::string text) {
    shared_.reset();
    owned_ = std::move(text);
    return *this;
  }
  // Sends `text`, kept alive by this body and its copies.
  void share(std::shared_ptr<const SharedText> text) {
    owned_.clear();
    shared_ = std::move(text);
  }

  [[nodiscard]] std::string_view view() const noexcept {
    return shared_ ? std::string_view(shared_->text()) : std::string_view(owned_);
  }
  [[nodiscard]] const std::string& str() const noexcept {
    return shared_ ? shared_->text() : owned_;
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(*-explicit-*)
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] bool empty() const noexcept { return view().empty(); }
  void clear() noexcept {
    shared_.reset();
    owned_.clear();
  }
  // The shared text, or nullptr for a text of its own.
  [[nodiscard]] const std::shared_ptr<const SharedText>& shared() const noexcept { return shared_; }

  friend bool operator==(const Payload& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Payload& payload);

 private:
  std::shared_ptr<const SharedText> shared_;
  std::string owned_;
};

// Beast's body for a Payload: serialized as one buffer, never parsed.
struct PayloadBody {
  using value_type = Payload;

  static std::uint64_t size(const value_type& body) noexcept { return body.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool IsRequest, class Fields>
    writer(const http::header<IsRequest, Fields>& /*head*/, const value_type& body)
        : body_(body.view()) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      return std::pair<const_buffers_type, bool>(
          boost::asio::const_buffer(body_.data(), body_.size()), false);
    }

   private:
    std::string_view body_;
  };
};

using RequestHead = http::request_header<>;
using Request = http::request<http::string_body>;
using Response = http::response<PayloadBody>;

// A strong entity tag, quoted: the store's identity and a number that
// grows with every change of what the resource shows ("<identity>.<n>").
[[nodiscard]] std::string entity_tag(std::string_view identity, std::int64_t number);

// Whether If-None-Match names `tag` or one of its codings' tags (weakly
// compared, as the field is) or is "*"; `exists` says whether there is a
// current representation for "*".
// Several fields of the name are one list (RFC 9110 section 5.3).
[[nodiscard]] bool none_match_hits(const RequestHead& request, std::string_view tag, bool exists);

// Whether a member of If-Match holds (if_match_holds, in the field's
// forms: quoted, `tag` or one of its codings' tags) or is "*" while
// `exists`; `tag` empty when nothing is stored.
[[nodiscard]] bool if_match_hits(const RequestHead& request, std::string_view tag, bool exists);

// Calls each(member) for every member of the lists in the fields `name`
// (several fields of one name are one list, RFC 9110 section 5.3) until
// it returns true; whether one did. Members are trimmed of spaces and
// tabs; empty ones are skipped.
template <class Each>
bool any_listed(const RequestHead& request, http::field name, Each&& each) {
  const auto [first, last] = request.equal_range(name);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view one = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
      while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
      if (!one.empty() && each(one)) return true;
    }
  }
  return false;
}

// Fields an answer adds to its head, in order: (name, value).
using HeadFields = std::vector<std::pair<std::string, std::string>>;

// 304 with `tag`.
[[nodiscard]] Response not_modified(const std::string& tag, unsigned http_version);

// The current time as an HTTP Date ("Wed, 16 Dec 2026 10:30:00 GMT"), the
// calling thread's own text (good until its next call).
[[nodiscard]] const std::string& http_date();

// An answer to HEAD: the GET's head, Content-Length included, and no body.
void strip_body_for_head(Response& response);

// The answer's head as it goes on the wire (the status line, the fields in
// their order, the blank line), into `out`, whose room is reused: the bytes
// Beast's serializer writes before the body.
void write_head(const Response& response, std::string& out);

// Completes the answer to `request`: Date, the keep-alive wish, and no body
// to HEAD.
void finish(Response& response, const RequestHead& request, bool keep_alive);

}  // namespace server
