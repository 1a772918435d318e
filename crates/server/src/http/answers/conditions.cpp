// The preconditions of a write: the version it expects, and the entity tags
// it names (If-Match and If-None-Match, RFC 9110 section 13, or a batch
// write's if_match), judged against the record stored.
#include "http/answers/writing.hpp"
#include "http/encoding.hpp"
#include "http/problem.hpp"

namespace server::answers {

std::optional<Response> Conditions::refusal(const std::string& tag, bool exists,
                                            unsigned http_version) const {
  if (!judge) return std::nullopt;
  const auto refused = judge(tag, exists);
  if (!refused) return std::nullopt;
  return precondition_failed(*refused, tag, http_version);
}

Conditions header_conditions(const Request& request, const Target& target) {
  Conditions conditions{target.expected_version, {}};
  const bool if_match = request.find(http::field::if_match) != request.end();
  const bool if_none_match = request.find(http::field::if_none_match) != request.end();
  if (if_match || if_none_match) {
    conditions.judge = [&request, if_match, if_none_match](
                           std::string_view tag, bool exists) -> std::optional<std::string_view> {
      if (if_match && !if_match_hits(request, tag, exists)) return "If-Match";
      if (if_none_match && none_match_hits(request, tag, exists)) return "If-None-Match";
      return std::nullopt;
    };
  }
  return conditions;
}

Conditions field_conditions(std::optional<db::Version> expected_version,
                            const std::optional<std::string>& if_match) {
  Conditions conditions{expected_version, {}};
  if (if_match) {
    conditions.judge = [&if_match](std::string_view tag,
                                   bool exists) -> std::optional<std::string_view> {
      if (!if_match_holds(*if_match, tag, exists, kBatchIfMatch)) return "if_match";
      return std::nullopt;
    };
  }
  return conditions;
}

}  // namespace server::answers
