/*
 * Checks the quoted form of text by undoing it. check_quoted renders the input, makes sure the
 * output is valid UTF-8, then has unquote turn it back into bytes and compares these with the
 * input. unquote also refuses spellings the form does not allow, so a rendering can fail even if
 * it could be reversed. The UTF-8 decoding and encoding are written out here, separately from the
 * library's rendering.
 */
#include "quoted_check.hpp"

#include <cstdint>

#include "common/debug.hpp"

namespace service::test_support {
namespace {

// Decodes one UTF-8 sequence at the start of `s` (RFC 3629); 0 when invalid.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  // The cast matters because char may be signed. b(0) needs a non-empty view, which both callers
  // ensure by looping only while text remains.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::size_t n = 0;
  // The gaps between the ranges are deliberate: 80 to BF are continuation bytes, C0 and C1 could
  // only start overlong forms, and F5 upwards would lie beyond U+10FFFF.
  if (b(0) < 0x80)
    n = 1, cp = b(0);
  else if (b(0) >= 0xC2 && b(0) <= 0xDF)
    n = 2, cp = b(0) & 0x1F;
  else if (b(0) >= 0xE0 && b(0) <= 0xEF)
    n = 3, cp = b(0) & 0x0F;
  else if (b(0) >= 0xF0 && b(0) <= 0xF4)
    n = 4, cp = b(0) & 0x07;
  else
    return 0;
  // Must come before the loop, which reads up to byte n - 1.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for e2 82 ac, cp goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Indexed by sequence length. A smaller value is an overlong form: e0 9f bf yields 0x7FF, below
  // the 0x800 that three bytes require.
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Expects a valid code point, which the caller has checked. U+00A0 becomes c2 a0: 0xC0 | 2, then
// 0x80 | 0x20.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool has_short_escape(char32_t cp) {
  return cp == U'\\' || cp == U'"' || cp == U'\t' || cp == U'\r' || cp == U'\n' || cp == 0;
}

// A few code points that must be escaped whatever the generated table says:
// a spot check that does not lean on the library's own lookup.
bool obviously_escaped(char32_t cp) {
  // The last test matches the final two code points of every plane, such as U+FFFE and U+1FFFF.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || cp == 0xFEFF ||
         (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the quoted form's
}

}  // namespace

std::optional<std::string> unquote(std::string_view quoted) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!s.empty()) {
    if (s.front() != '\\') {
      char32_t cp = 0;
      const std::size_t n = utf8_sequence(s, cp);
      // A character may stand unescaped only if it decodes and no escape is due for it; this also
      // refuses a bare quote in the middle.
      if (n == 0 || has_short_escape(cp) || needs_unicode_escape(cp) || obviously_escaped(cp)) {
        return std::nullopt;
      }
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    if (s.size() < 2) return std::nullopt;
    const char kind = s[1];
    // From here s starts behind the letter, so the cases below find their digits at s[0].
    s.remove_prefix(2);
    switch (kind) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        if (s.size() < 2 || hex_value(s[0]) < 0 || hex_value(s[1]) < 0) return std::nullopt;
        const int byte = hex_value(s[0]) * 16 + hex_value(s[1]);
        if (byte < 0x80) return std::nullopt;  // ASCII is always valid, never \x
        out += static_cast<char>(byte);
        s.remove_prefix(2);
        break;
      }
      case 'u': {
        const std::size_t close = s.find('}');
        // With {301} the brace closes at 4. The bounds allow one to six digits, enough for 10ffff,
        // and a leading zero is refused.
        if (s.empty() || s.front() != '{' || close == std::string_view::npos || close < 2 ||
            close > 7 || s[1] == '0') {
          return std::nullopt;
        }
        char32_t cp = 0;
        for (const char c : s.substr(1, close - 1)) {
          if (hex_value(c) < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(hex_value(c));
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || has_short_escape(cp) ||
            !needs_unicode_escape(cp)) {
          return std::nullopt;
        }
        append_utf8(out, cp);
        s.remove_prefix(close + 1);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Returns nothing when the quoted form holds up, otherwise a message that includes it.
std::optional<std::string> check_quoted(std::string_view input) {
  const std::string quoted = debug_string(input);
  // The output must be valid UTF-8 even when the input is not, since undecodable bytes are to
  // appear as ASCII escapes.
  for (std::string_view rest = quoted; !rest.empty();) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(rest, cp);
    if (n == 0) return "the quoted form is not valid UTF-8: " + quoted;
    rest.remove_prefix(n);
  }
  const std::optional<std::string> back = unquote(quoted);
  if (!back) return "the quoted form breaks its own rules: " + quoted;
  if (*back != input) return "unquoting does not give the input back: " + quoted;
  return std::nullopt;
}

}  // namespace service::test_support
