// The listings: every record of a kind in id order (/recipients,
// /packages, /items), a recipient's packages and a package's items in the
// order they were placed, a page at a time. A page
// is {"items": [records as their reads show them], "next_cursor": C|null};
// the cursor names where the page ended, with a check that tells a cursor
// this store issued for this listing from any other text.
#include <boost/json.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "db/siphash.hpp"
#include "http/answers/answers.hpp"
#include "http/problem.hpp"
#include "wire/codec.hpp"
#include "wire/feed_text.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

// The check's key: fixed, so that every instance on one store issues and
// takes the same cursors. Not a secret: a cursor made by hand only starts a
// listing elsewhere in it.
constexpr db::detail::SipKey kCursorKey{0x71756f7262656c2dULL, 0x637572736f72732eULL};

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>((high << 4) | low);
  }
  return out;
}

// The check of `position` in the listing of `route` under `parent`, on the
// store `identity`: 16 hex digits.
std::string check_of(std::string_view identity, Route route, std::string_view parent,
                     std::string_view position) {
  std::string input;
  input.append(identity).append(1, '\0').append(info(route).label).append(1, '\0');
  input.append(to_hex(parent)).append(1, '\0').append(position);
  return db::detail::siphash_hex(kCursorKey, input);
}

// "<position>,<feed position>.<check>": the position is the last id in hex
// for recipients, the last record's place in decimal for the others; the
// feed's is the listing's first page's, which every page repeats, so that a
// follower of the whole listing misses no change made while it paged.
std::string cursor_after(std::string_view identity, const Target& target,
                         const db::StoredRecord& last, db::Position feed) {
  std::string position;
  if (lists_by_id(target.route)) {
    position =
        to_hex(std::visit([](const auto& r) -> std::string_view { return r.id; }, last.record));
  } else {
    position = std::to_string(last.placed);
  }
  position += ',';
  position += std::to_string(feed);
  return position + "." + check_of(identity, target.route, target.id, position);
}

// The query a cursor (none: the first page) continues, and the feed's
// position it carries; none when the cursor is not one this store issued
// for this listing.
struct Continued {
  db::ListQuery query;
  std::optional<db::Position> feed;
};
std::optional<Continued> query_of(std::string_view identity, const Target& target) {
  db::ListQuery query;
  // Only the listing routes come here (the dispatch).
  query.kind = info(target.route).lists.value_or(db::RecordKind::recipient);
  query.every = lists_by_id(target.route);
  query.parent = target.id;
  query.limit = target.limit;
  query.max_bytes = kPageBytes;  // the store reads no more than the page can hold
  if (!target.cursor) return Continued{query, std::nullopt};
  const std::string_view cursor = *target.cursor;
  const std::size_t dot = cursor.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view checked = cursor.substr(0, dot);
  if (cursor.substr(dot + 1) != check_of(identity, target.route, target.id, checked)) {
    return std::nullopt;
  }
  const std::size_t comma = checked.rfind(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view position = checked.substr(0, comma);
  const std::string_view feed_text = checked.substr(comma + 1);
  db::Position feed = 0;
  if (const auto [end, error] =
          std::from_chars(feed_text.data(), feed_text.data() + feed_text.size(), feed);
      error != std::errc{} || end != feed_text.data() + feed_text.size()) {
    return std::nullopt;
  }
  if (query.every) {
    query.after_id = from_hex(position);
    if (!query.after_id) return std::nullopt;
  } else {
    const auto [end, error] =
        std::from_chars(position.data(), position.data() + position.size(), query.after_placed);
    if (error != std::errc{} || end != position.data() + position.size()) return std::nullopt;
  }
  return Continued{query, feed};
}

}  // namespace

Response list(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  db::Store& store = backend.store();
  const std::string identity = store.identity();
  const auto continued = query_of(identity, target);
  if (!continued) {
    return problem(http::status::bad_request,
                   "the cursor is not one this listing gave; start again without it", version);
  }
  // The first page's, read before it: every change the listing does not
  // show follows it.
  db::StoreResult<db::Position> position = continued->feed.value_or(0);
  if (!continued->feed) position = store.feed_head();
  if (!position) return store_failure(backend, position.error(), version);
  auto page = store.list(continued->query);
  if (!page) return store_failure(backend, page.error(), version);
  if (store.identity() != identity) return store_moved(version);
  // Each record is serialized once, into the body as it grows.
  std::string body = "{\"items\":[";
  std::size_t taken = 0;
  for (const db::StoredRecord& stored : page->records) {
    if (taken > 0 && body.size() >= kPageBytes) break;
    if (taken > 0) body += ',';
    body += record_read_text(stored.record);
    ++taken;
  }
  body += "],\"next_cursor\":";
  const bool more = page->more || taken < page->records.size();
  if (more && taken > 0) {
    body += json::serialize(
        json::value(cursor_after(identity, target, page->records[taken - 1], *position)));
  } else {
    body += "null";
  }
  body += ",\"position\":";
  body += json::serialize(json::value(position_text(identity, *position)));
  body += '}';
  return coded_response(backend, request, std::move(body));
}

}  // namespace server::answers
