// Checks the quoted form of a text from first principles: the result is
// valid UTF-8, nothing that must be escaped stands unescaped, and unquoting
// gives back the input bytes exactly. Shared by the fuzz target and its replay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service::test_support {

// Undoes the quoted form: nullopt when `quoted` is not one (missing quotes,
// an unknown or malformed escape, invalid UTF-8, an escape where a plain
// character belongs, or a plain character where an escape belongs).
[[nodiscard]] std::optional<std::string> unquote(std::string_view quoted);

// Nullopt when the quoted form of `input` passes every check; else what failed.
[[nodiscard]] std::optional<std::string> check_quoted(std::string_view input);

}  // namespace service::test_support
