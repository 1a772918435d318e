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

#include "base/codings.hpp"
#include "http/message.hpp"

namespace server {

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

// The forms in which a precondition may name a stored tag.
struct TagForms {
  bool bare = false;    // without its quotes too ("m1f2e.42" for "\"m1f2e.42\"")
  bool codings = true;  // a coding's tag of it too (coded_tag)
};
// A member of the If-Match field: quoted, and the tags of every coding.
inline constexpr TagForms kIfMatchField{.bare = false, .codings = true};
// A batch write's if_match: quoted or not, the identity tag alone.
inline constexpr TagForms kBatchIfMatch{.bare = true, .codings = false};

// Whether the precondition `given` (one tag, or "*") holds for the record
// whose tag is `tag` (quoted, as entity_tag makes it; empty when nothing is
// stored): "*" while `exists`, else `given` names `tag` in one of `forms`,
// compared strongly (a weak tag never matches).
[[nodiscard]] bool if_match_holds(std::string_view given, std::string_view tag, bool exists,
                                  TagForms forms);

// The coding of a request's body (Content-Encoding), or what refuses it:
// none given is identity; one of gzip or zstd (names in any case); a
// list, or any other coding, is none.
[[nodiscard]] std::optional<Coding> body_coding(const RequestHead& request);

}  // namespace server
