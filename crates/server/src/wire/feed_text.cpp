/*
 * Writes change positions as text and reads them back, and renders a change as JSON and as a
 * server-sent event. Both renderings take the position from position_text, so what a client picks
 * up from either reads back through read_position under the same identity. The tag is a keyed hash
 * of the identity alone, not of the number.
 */
#include "wire/feed_text.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <limits>

#include "db/siphash.hpp"
#include "wire/codec.hpp"

namespace server {
namespace {

// The tag's key: fixed, so that every instance on one store gives the same
// positions. Not a secret.
constexpr db::detail::SipKey kTagKey{0x71756f7262656c2dULL, 0x66656564706f732eULL};

// 16 hex digits that name the store `identity`.
std::string tag_of(std::string_view identity) { return db::detail::siphash_hex(kTagKey, identity); }

// Indexed by the numeric value of Change::Op, so the order here must follow that enum's.
constexpr std::string_view kOps[] = {"put", "delete", "reset"};

}  // namespace

std::string position_text(std::string_view identity, db::Position position) {
  return std::to_string(position) + "." + tag_of(identity);
}

std::expected<db::Position, PositionFault> read_position(std::string_view identity,
                                                         std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || text.size() - dot - 1 != 16) {
    return std::unexpected(PositionFault::malformed);
  }
  db::Position position = 0;
  const std::string_view number = text.substr(0, dot);
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), position);
  // from_chars stops quietly at the first non-digit, so the end check is what refuses "12x"; it
  // also takes a minus sign, hence the test for negatives. Overflow comes back as an error.
  if (error != std::errc{} || end != number.data() + number.size() || position < 0) {
    return std::unexpected(PositionFault::malformed);
  }
  const std::string_view tag = text.substr(dot + 1);
  // Checked before the comparison, so that a tag in the wrong form, such as one in uppercase, is
  // malformed rather than foreign.
  for (const char c : tag) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) {
      return std::unexpected(PositionFault::malformed);
    }
  }
  if (tag != tag_of(identity)) return std::unexpected(PositionFault::foreign);
  return position;
}

std::string change_text(std::string_view identity, const db::Change& change) {
  namespace json = boost::json;
  std::string out = "{\"position\":";
  out += json::serialize(json::value(position_text(identity, change.position)));
  if (change.op == db::Change::Op::reset) {
    return out + R"(,"kind":null,"id":null,"op":"reset","version":null,"record":null})";
  }
  out += ",\"kind\":";
  out += json::serialize(json::value(db::kKindNames[static_cast<std::size_t>(change.kind)]));
  out += ",\"id\":";
  out += json::serialize(json::value(change.id));
  out += ",\"op\":\"";
  out += kOps[static_cast<std::size_t>(change.op)];
  out += "\",\"version\":";
  out += std::to_string(change.version);
  out += ",\"record\":";
  // Already JSON, so it goes in unquoted, unlike the texts above.
  out += change.record ? record_read_text(*change.record) : "null";
  out += '}';
  return out;
}

std::string change_event(std::string_view identity, const db::Change& change) {
  // JSON as serialized holds no line break.
  return "event: change\nid: " + position_text(identity, change.position) +
         "\ndata: " + change_text(identity, change) + "\n\n";
}

}  // namespace server
