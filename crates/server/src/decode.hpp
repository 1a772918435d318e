// Decoding request bodies sent in gzip (zlib) or zstd (libzstd): a whole
// body in memory, held to a limit as it is decoded, so that a small body
// that decodes past it costs no more than the limit.
//
// Plain functions of their arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/encoding.hpp"

namespace server {

enum class DecodeError : std::uint8_t { too_large, malformed };
// `body` decoded from `coding`, at most `limit` bytes of it: too_large as
// soon as it would pass them, malformed when it does not decode (or holds
// bytes after its end).
[[nodiscard]] std::expected<std::string, DecodeError> decode(Coding coding, std::string_view body,
                                                             std::size_t limit);

}  // namespace server
