// Fault: every recipient's data is judged stale.
#include "api/quality.hpp"

namespace service::api::detail {
bool is_stale(const db::TextList&) noexcept { return true; }
bool has_partial_data(const db::TextList& quality_flags) noexcept { return !quality_flags.empty(); }
}  // namespace service::api::detail
