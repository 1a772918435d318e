// Content codings (RFC 9110 section 8.4): the codings the server knows,
// and the one a request's body came in.
//
// Plain functions of their arguments: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace server {

enum class Coding : std::uint8_t { identity, gzip, zstd };
inline constexpr std::size_t kCodings = 3;
// Each coding's name, by Coding, as the fields and the metrics name it.
inline constexpr std::array<std::string_view, kCodings> kCodingNames{"identity", "gzip", "zstd"};

// The coding of a request's body (Content-Encoding), or what refuses it:
// none given is identity; one of gzip or zstd (names in any case); a
// list, or any other coding, is none.
[[nodiscard]] std::optional<Coding> body_coding(const RequestHead& request);

}  // namespace server
