#include "net/access_log.hpp"

#include <cstdio>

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

std::string AccessLog::request(std::string_view method, std::string_view target) {
  if (method.empty()) return "- -";
  return std::string(method) + " " + escaped(target);
}

void AccessLog::line(const std::string& request, unsigned status, std::size_t bytes,
                     const std::string* error) {
  const std::scoped_lock lock(mutex_);
  if (error != nullptr) {
    std::printf("%s %u cut after %zu bytes: %s\n", request.c_str(), status, bytes, error->c_str());
  } else {
    std::printf("%s %u %zu\n", request.c_str(), status, bytes);
  }
  std::fflush(stdout);
}

}  // namespace server
