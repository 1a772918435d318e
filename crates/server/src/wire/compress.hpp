// Compressing answers and decoding request bodies in gzip (zlib) and zstd
// (libzstd): whole bodies in memory, a decoded body held to a limit as it
// is decoded, so that a small body that decodes past it costs no more than
// the limit.
//
// Plain functions of their arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/codings.hpp"

namespace server {

// `body` in `coding` at the levels of `compression` (identity: as it is).
// Throws std::bad_alloc only.
[[nodiscard]] std::string compress(Coding coding, std::string_view body,
                                   const Compression& compression);

enum class DecodeError : std::uint8_t { too_large, malformed };
// `body` decoded from `coding`, at most `limit` bytes of it: too_large as
// soon as it would pass them, malformed when it does not decode (or holds
// bytes after its end).
[[nodiscard]] std::expected<std::string, DecodeError> decode(Coding coding, std::string_view body,
                                                             std::size_t limit);

}  // namespace server
