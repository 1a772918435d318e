/*
 * Judges the markers by content alone: an empty list is neither stale nor partial, {"Stale"} is
 * partial only.
 */
#include "quality.hpp"

#include <algorithm>
#include <string_view>

namespace service::api::detail {

bool is_stale(const db::TextList& quality_flags) noexcept {
  return std::ranges::find(quality_flags, std::string_view{"stale"}) != quality_flags.end();
}

bool has_partial_data(const db::TextList& quality_flags) noexcept { return !quality_flags.empty(); }

}  // namespace service::api::detail
