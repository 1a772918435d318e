// UTF-8 as this service reads it: shortest forms only, no surrogates, at
// most U+10FFFF, which is also what a JSON text needs.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace service {

// Decodes one UTF-8 sequence at the start of `bytes` (not empty) into
// `code_point`. Returns the number of bytes it spans, or 0 when they do not
// start a valid sequence.
[[nodiscard]] std::size_t decode_utf8(std::string_view bytes, char32_t& code_point) noexcept;

// True when every byte of `text` belongs to a valid sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace service
