// Debug forms: the renderings that assertion messages and test reports show.
//
// A text renders quoted ("a\tb"), a whole number as its decimal digits, an
// optional as None / Some(...), a vector as [a, b]. A type joins in by
// declaring `void write_debug(std::string& out, const T& value)` in its own
// namespace, where argument-dependent lookup finds it.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace service {

// Appends the quoted form of `text`: a double quote, the text, a double quote.
// Inside, \ and " get a backslash; tab, CR, LF and NUL become \t \r \n \0;
// every other non-printable code point (general category Cc Cf Cs Co Cn Zl Zp
// Zs, except U+0020) and every combining mark (Grapheme_Extend) becomes
// \u{hex}. A byte that is not part of a valid UTF-8 sequence becomes \xNN.
void write_quoted(std::string& out, std::string_view text);

// True when the code point must be written as \u{hex} in a quoted text.
[[nodiscard]] bool needs_unicode_escape(char32_t code_point) noexcept;

inline void write_debug(std::string& out, std::string_view text) { write_quoted(out, text); }

// Integers other than bool and char, which have forms of their own.
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <PlainInteger T>
void write_debug(std::string& out, T number) {
  out += std::to_string(number);
}

// A template, so that pointers and arrays never convert to it.
template <std::same_as<bool> T>
void write_debug(std::string& out, T flag) {
  out += flag ? "true" : "false";
}

// Declared before any definition so that each can render the others nested.
template <class T>
void write_debug(std::string& out, const std::optional<T>& value);
template <class T>
void write_debug(std::string& out, const std::vector<T>& values);

template <class T>
concept DebugWritable = requires(std::string& out, const T& value_to_be_written) {
  write_debug(out, value_to_be_written);
};

template <class T>
void write_debug(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  write_debug(out, *value);
  out += ')';
}

template <class T>
void write_debug(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (bool first = true; const T& value : values) {
    if (!first) out += ", ";
    first = false;
    write_debug(out, value);
  }
  out += ']';
}

// The debug form of `value` as a new string.
template <DebugWritable T>
[[nodiscard]] std::string debug_string(const T& value) {
  std::string out;
  write_debug(out, value);
  return out;
}

}  // namespace service
