/*
 * Turns one finished request into one line on stdout. name_request() fills an entry's method and
 * target first, masking token values and then escaping what is left; line() later joins that entry
 * with the outcome and the elapsed time. The text is built without a lock, and the mutex covers
 * just the write and flush. line() does not look at enabled(), so that check falls to its caller.
 */
#include "net/access_log.hpp"

#include <boost/json.hpp>
#include <cstdio>

#include "base/oplog.hpp"

namespace server {
namespace {

// Bytes of a request target as the access log shows them: control bytes,
// non-ASCII bytes and the backslash as \xHH, so that a line stays one line
// of plain text.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, byte 0xE9 would be negative and index kHex out of range; as 233 it
    // gives "\xE9".
    const auto byte = static_cast<unsigned char>(c);
    // A space fails this test too and becomes \x20, so a target cannot add a field to the
    // space-separated text line.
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

// `target` with the value of each access_token parameter (its name
// percent-decoded, as the target's parse decodes it) as "REDACTED": a token
// is never written to the log.
std::string without_token(std::string_view target) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return std::string(target);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const auto names_token = [&](std::string_view key) {
    std::string name;
    for (std::size_t i = 0; i < key.size(); ++i) {
      // A cut-off "%5" or a malformed "%zz" stays as it stands. In "access%5Ftoken" the escape
      // gives 5 * 16 + 15 = 95, an underscore, so the name matches.
      if (key[i] == '%' && i + 2 < key.size() && hex(key[i + 1]) >= 0 && hex(key[i + 2]) >= 0) {
        name += static_cast<char>(hex(key[i + 1]) * 16 + hex(key[i + 2]));
        i += 2;
      } else {
        name += key[i];
      }
    }
    return name == "access_token";
  };
  std::string out(target.substr(0, query + 1));
  std::string_view rest = target.substr(query + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    const std::string_view key = param.substr(0, param.find('='));
    if (names_token(key)) {
      // The key goes out as it was sent, still percent-encoded; a bare "access_token" without '='
      // gains "=REDACTED" as well.
      out.append(key).append("=REDACTED");
    } else {
      out.append(param);
    }
    // Tested after the append, so the last parameter is handled too, and a trailing '&' survives
    // as an empty one.
    if (amp == std::string_view::npos) break;
    out += '&';
    rest = rest.substr(amp + 1);
  }
  return out;
}

}  // namespace

void AccessLog::name_request(Entry& entry, std::string_view method, std::string_view target) {
  if (method.empty()) {
    entry.method.assign(1, '-');
    entry.target.assign(1, '-');
    return;
  }
  entry.method = escaped(method);
  entry.target = escaped(without_token(target));
}

void AccessLog::line(const Entry& entry, const Outcome& outcome, std::int64_t ended_ns) {
  // Both times must come from the same steady clock. 1234567 ns is 1.234567 ms: JSON truncates it
  // to 1.234, text rounds it to 1.235.
  const double ms = static_cast<double>(ended_ns - entry.started_ns) / 1e6;
  std::string text;
  if (oplog::format() == oplog::Format::json) {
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
    // The error wins here: a stream that was cut shows no event count in text, while JSON carries
    // both "cut" and "events".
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
  const std::scoped_lock lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed under the lock, so a line does not linger in stdio's buffer when stdout is a pipe or a
  // file.
  std::fflush(stdout);
}

}  // namespace server
