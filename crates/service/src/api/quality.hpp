// How the snapshot judges the quality of a recipient's data from its
// quality_flags markers. Internal to the api module.
#pragma once

#include "../db/records.hpp"

namespace service::api::detail {

// True when some marker is exactly "stale" (same bytes, case-sensitive).
[[nodiscard]] bool is_stale(const db::TextList& quality_flags) noexcept;

// True when there is any marker at all, "stale" included.
[[nodiscard]] bool has_partial_data(const db::TextList& quality_flags) noexcept;

}  // namespace service::api::detail
