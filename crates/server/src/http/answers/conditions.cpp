// The preconditions of a write: the version it expects, and the entity tags
// it names (If-Match and If-None-Match, RFC 9110 section 13, or a batch
// write's if_match), judged against the record stored, or, when they are
// one tag of ours or If-None-Match: *, by the store itself.
#include <charconv>

#include "http/answers/writing.hpp"
#include "http/encoding.hpp"
#include "http/problem.hpp"

namespace server::answers {
namespace {

// The one member of the lists in the fields `name` (several fields of one
// name are one list, empty members skipped, as the comparisons read them);
// none when there are none or several.
std::optional<std::string_view> sole_member(const RequestHead& request, http::field name) {
  std::optional<std::string_view> sole;
  const bool several = any_listed(request, name, [&sole](std::string_view one) {
    if (sole) return true;
    sole = one;
    return false;
  });
  if (several) return std::nullopt;
  return sole;
}

// The write number of `given` read as a strong tag of `identity`
// ("\"<identity>.<n>" and the rest), for n > 0; none for any other form. The
// rest is not read: the caller holds the tag to the comparison itself.
std::optional<db::WriteNumber> tag_number(std::string_view given, std::string_view identity) {
  if (!given.starts_with('"')) return std::nullopt;  // a weak tag, or not a tag
  given.remove_prefix(1);
  if (!given.starts_with(identity) || given.size() <= identity.size() + 1 ||
      given[identity.size()] != '.') {
    return std::nullopt;
  }
  given.remove_prefix(identity.size() + 1);
  db::WriteNumber number = 0;
  const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), number);
  if (error != std::errc() || end == given.data() || number <= 0) return std::nullopt;
  return number;
}

// The write number under which the store alone can judge `conditions`
// (Conditions::written), when the fields are one that it can: a sole strong
// tag of `store`'s in If-Match, or a sole "*" in If-None-Match. Held to
// the comparison the read path makes: the record stored as `written` says
// must meet every precondition, so that whatever the store takes under it
// the read path would have taken too.
std::optional<db::WriteNumber> written_alone(const Request& request, const Conditions& conditions,
                                             bool if_match, bool if_none_match,
                                             const db::Store& store) {
  std::optional<db::WriteNumber> written;
  std::string identity;
  if (if_match && !if_none_match) {
    if (const auto tag = sole_member(request, http::field::if_match)) {
      identity = store.identity();
      written = tag_number(*tag, identity);
    }
  } else if (if_none_match && !if_match) {
    if (sole_member(request, http::field::if_none_match) == "*") written = 0;
  }
  if (!written) return std::nullopt;
  const bool exists = *written != 0;
  const std::string tag = exists ? entity_tag(identity, *written) : std::string();
  if (conditions.judge(tag, exists)) return std::nullopt;
  return written;
}

}  // namespace

std::optional<Response> Conditions::refusal(const std::string& tag, bool exists,
                                            unsigned http_version) const {
  if (!judge) return std::nullopt;
  const auto refused = judge(tag, exists);
  if (!refused) return std::nullopt;
  return precondition_failed(*refused, tag, http_version);
}

Conditions header_conditions(const Request& request, const Target& target, const db::Store& store) {
  Conditions conditions{target.expected_version, {}, {}};
  const bool if_match = request.find(http::field::if_match) != request.end();
  const bool if_none_match = request.find(http::field::if_none_match) != request.end();
  if (if_match || if_none_match) {
    conditions.judge = [&request, if_match, if_none_match](
                           std::string_view tag, bool exists) -> std::optional<std::string_view> {
      if (if_match && !if_match_hits(request, tag, exists)) return "If-Match";
      if (if_none_match && none_match_hits(request, tag, exists)) return "If-None-Match";
      return std::nullopt;
    };
    conditions.written = written_alone(request, conditions, if_match, if_none_match, store);
  }
  return conditions;
}

Conditions field_conditions(std::optional<db::Version> expected_version,
                            const std::optional<std::string>& if_match, const db::Store& store) {
  Conditions conditions{expected_version, {}, {}};
  if (if_match) {
    conditions.judge = [&if_match](std::string_view tag,
                                   bool exists) -> std::optional<std::string_view> {
      if (!if_match_holds(*if_match, tag, exists, kBatchIfMatch)) return "if_match";
      return std::nullopt;
    };
    // One tag of the store's, quoted or not: the store judges it alone,
    // held to the same comparison.
    if (*if_match != "*") {
      const std::string identity = store.identity();
      const std::string quoted = if_match->starts_with('"') ? *if_match : '"' + *if_match + '"';
      const auto written = tag_number(quoted, identity);
      if (written && !conditions.judge(entity_tag(identity, *written), true)) {
        conditions.written = written;
      }
    }
  }
  return conditions;
}

}  // namespace server::answers
