/*
 * Decodes UTF-8 one sequence at a time, and validates a text by decoding it to its end, so an
 * empty text is valid.
 */
#include "utf8.hpp"

namespace service {

// After a return of 0, `code_point` may hold a partial value; check the length before using it.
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
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  // The minimum rejects overlong forms, such as C0 80, which decodes to 0.
  if (code_point < min || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) noexcept {
  char32_t code_point = 0;
  while (!text.empty()) {
    const std::size_t length = decode_utf8(text, code_point);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace service
