/*
 * Turns one finished request into a single line on stdout, as text or JSON. name_request stores
 * the method and target already escaped, and line later prints the Entry's strings as they stand,
 * adding what the Outcome says. line does not check enabled() itself, so that choice is the
 * caller's.
 */
#include "net/access_log.hpp"

#include <boost/json.hpp>
#include <cstdio>

#include "oplog.hpp"

namespace server {
namespace {

// Bytes of a request target as the access log shows them: control bytes,
// non-ASCII bytes and the backslash as \xHH, so that a line stays one line
// of plain text.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A space is escaped too, as \x20, so a target cannot add a field to the space-separated text
    // line; a newline becomes \x0A.
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

void AccessLog::name_request(Entry& entry, std::string_view method, std::string_view target) {
  // An empty method decides alone: the target is dropped even if it holds text.
  if (method.empty()) {
    entry.method.assign(1, '-');
    entry.target.assign(1, '-');
    return;
  }
  entry.method = escaped(method);
  entry.target = escaped(target);
}

void AccessLog::line(const Entry& entry, const Outcome& outcome, std::int64_t ended_ns) {
  const double ms = static_cast<double>(ended_ns - entry.started_ns) / 1e6;
  std::string text;
  if (oplog::format() == oplog::Format::json) {
    // Here ms is cut to three decimals, while the text form rounds: 1234567 ns gives 1.234 here
    // and 1.235ms there.
    boost::json::object o{{"time", oplog::now_rfc3339()},
                          {"client", entry.client},
                          {"method", entry.method},
                          {"target", entry.target},
                          {"status", outcome.status},
                          {"bytes", outcome.bytes},
                          {"ms", static_cast<double>(static_cast<std::int64_t>(ms * 1000)) / 1000},
                          {"request_id", entry.request_id}};
    if (outcome.error != nullptr) o["cut"] = *outcome.error;
    if (outcome.events) o["events"] = *outcome.events;
    text = boost::json::serialize(o);
  } else {
    std::array<char, 32> duration{};
    std::snprintf(duration.data(), duration.size(), "%.3fms", ms);
    // Appended piece by piece (GCC 12 at -O3 mistakes a chain of + for an
    // overlapping copy).
    const std::string time = oplog::now_rfc3339();
    for (const std::string* piece : {&time, &entry.client, &entry.method, &entry.target}) {
      text.append(*piece).append(1, ' ');
    }
    text.append(std::to_string(outcome.status)).append(1, ' ');
    // An error hides the event count in text; the JSON form can carry both.
    if (outcome.error != nullptr) {
      text.append("cut after ").append(std::to_string(outcome.bytes)).append(" bytes: ");
      text.append(*outcome.error);
    } else if (outcome.events) {
      text.append("stream of ").append(std::to_string(*outcome.events)).append(" events, ");
      text.append(std::to_string(outcome.bytes)).append(" bytes");
    } else {
      text.append(std::to_string(outcome.bytes));
    }
    text.append(1, ' ').append(duration.data()).append(1, ' ').append(entry.request_id);
  }
  text += '\n';
  // Taken only once the text is complete, so threads wait for each other's write and flush but not
  // for the formatting.
  const std::scoped_lock lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace server
