// Turns a recipient bundle into its snapshot. Internal to the api module:
// recipient_snapshot is the one public way in; the benchmarks use this to
// price other lookups with the same assembly.
#pragma once

#include "../db/repository.hpp"
#include "recipients.hpp"

namespace service::api::detail {

// The snapshot of `bundle`, taking over its recipient's fields.
[[nodiscard]] RecipientSnapshot assemble_snapshot(db::RecipientBundle bundle);

}  // namespace service::api::detail
