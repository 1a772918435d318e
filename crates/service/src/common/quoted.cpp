/*
 * Writes text in its quoted debug form. write_quoted takes one code point at a time from
 * decode_utf8, gives a few characters short escapes, and asks needs_unicode_escape about the
 * others. Every pass removes at least one byte, so malformed input cannot stall the loop.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "debug.hpp"
#include "utf8.hpp"

namespace service {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "unicode_escapes.inc"
};

// The binary search in needs_unicode_escape relies on this order.
static_assert(std::ranges::is_sorted(kEscapedRanges, {}, &CodePointRange::first));

constexpr char kHexDigits[] = "0123456789abcdef";

// Digits are produced lowest first and appended in reverse, without leading zeros: 0x200b yields
// b, 0, 0, 2 and is written as 200b. Zero still gives one digit.
void write_hex(std::string& out, std::uint32_t value) {
  std::array<char, 8> digits{};
  std::size_t n = 0;
  do {
    digits[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace

bool needs_unicode_escape(char32_t code_point) noexcept {
  // Finds the first range that starts after the code point, so only the range before it can
  // contain it.
  const auto* it = std::ranges::upper_bound(kEscapedRanges, code_point, {}, &CodePointRange::first);
  return it != std::begin(kEscapedRanges) && code_point <= std::prev(it)->last;
}

void write_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, cp);
    // Only one byte is escaped before decoding resumes, so the bytes FF 41 become \xffA.
    if (length == 0) {
      out += "\\x";
      const auto invalid = static_cast<unsigned char>(text.front());
      out += kHexDigits[invalid >> 4];
      out += kHexDigits[invalid & 0xF];
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (needs_unicode_escape(cp)) {
          out += "\\u{";
          write_hex(out, cp);
          out += '}';
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

}  // namespace service
