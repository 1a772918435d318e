// Content codings (RFC 9110 sections 8.4 and 12.5.3): the codings the
// server knows, the one an answer goes in as the request's Accept-Encoding
// rates them, the tag of a coded representation, and the coding a
// request's body came in.
//
// Plain functions of their arguments: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace server {

enum class Coding : std::uint8_t { identity, gzip, zstd };
inline constexpr std::size_t kCodings = 3;
// Each coding's name, by Coding, as the fields and the metrics name it.
inline constexpr std::array<std::string_view, kCodings> kCodingNames{"identity", "gzip", "zstd"};

// What Accept-Encoding leaves an answer: the coding it goes in when it is
// compressed (none: identity is rated higher than any coding), and whether
// identity is acceptable at all.
struct Accepted {
  std::optional<Coding> preferred;  // gzip or zstd, rated at least as high as identity
  bool identity = true;             // identity is not excluded
};

// The request's Accept-Encoding, judged (RFC 9110 section 12.5.3): no
// field, or an empty one, leaves identity alone; codings it rates highest
// go in the server's order of preference, zstd, gzip, identity; identity
// not named ranks below every coding named, and is excluded only by
// "identity;q=0" or "*;q=0"; an unknown coding is passed over; a q-value
// from 0 to 1 with at most three decimals (a malformed one counts as 0).
[[nodiscard]] Accepted accepted_codings(const RequestHead& request);

// The codings the server compresses answers in, by its preference.
struct Compression {
  std::size_t min_bytes = 1024;  // the smallest body compressed; 0: none
  int gzip_level = 1;            // 1 to 9
  int zstd_level = 1;            // 1 to 19
};

// The coding an answer of `bytes` bytes goes in: compressed when a coding
// is preferred and the body is at least `min_bytes` (and `min_bytes` is not
// 0), or whatever its size when identity is excluded; none when nothing is
// acceptable (406).
[[nodiscard]] std::optional<Coding> coding_for(const Accepted& accepted, std::size_t bytes,
                                               const Compression& compression);

// The strong tag of `identity_tag`'s representation in `coding`: the
// coding's name before the closing quote ("\"a.1\"" -> "\"a.1-gzip\"").
[[nodiscard]] std::string coded_tag(std::string_view identity_tag, Coding coding);
// Whether `given` is `identity_tag` or the tag of one of its codings.
[[nodiscard]] bool names_representation_of(std::string_view given, std::string_view identity_tag);

// The coding of a request's body (Content-Encoding), or what refuses it:
// none given is identity; one of gzip or zstd (names in any case); a
// list, or any other coding, is none.
[[nodiscard]] std::optional<Coding> body_coding(const RequestHead& request);

}  // namespace server
