#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "debug.hpp"

namespace service {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "unicode_escapes.inc"
};

static_assert(std::ranges::is_sorted(kEscapedRanges, {}, &CodePointRange::first));

constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `bytes`. Returns the number of
// bytes it spans, or 0 when they do not start a valid (shortest-form,
// non-surrogate, at most U+10FFFF) sequence.
std::size_t decode_utf8(std::string_view bytes, char32_t& code_point) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (code_point < min || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}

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
  const auto* it = std::ranges::upper_bound(kEscapedRanges, code_point, {}, &CodePointRange::first);
  return it != std::begin(kEscapedRanges) && code_point <= std::prev(it)->last;
}

void write_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, cp);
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
