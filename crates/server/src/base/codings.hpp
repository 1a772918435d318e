// The content codings the server knows (RFC 9110 section 8.4), each named
// once by a switch, as the fields and the metrics name it, and the levels
// answers are compressed at. How a request
// chooses one is http/encoding.hpp's; compressing in one, wire/compress.hpp's.
//
// Compile-time data only: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/enumerators.hpp"

namespace server {

enum class Coding : std::uint8_t { identity, gzip, zstd };
// Each coding's name, as the fields and the metrics name it (the one place
// a coding is listed: see enumerators.hpp).
[[nodiscard]] constexpr std::string_view coding_name(Coding coding) noexcept {
  switch (coding) {
    case Coding::identity:
      return "identity";
    case Coding::gzip:
      return "gzip";
    case Coding::zstd:
      return "zstd";
  }
  return {};
}
inline constexpr std::size_t kCodings = named_enumerators(coding_name);
// The same names, by Coding.
inline constexpr std::array<std::string_view, kCodings> kCodingNames =
    enumerator_names<Coding, kCodings>(coding_name);

// The codings the server compresses answers in, by its preference,
// and at which levels.
struct Compression {
  std::size_t min_bytes = 1024;  // the smallest body compressed; 0: none
  int gzip_level = 1;            // 1 to 9
  int zstd_level = 1;            // 1 to 19
};

}  // namespace server
