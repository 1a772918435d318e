// ApiError, the failure value of the API layer: a closed choice of three
// variants, each owning one message text.
//
// Build one with its variant's constructor (NotFound{"..."}), tell them apart
// with std::visit or std::get_if, and read `message`. Values only: safe to use
// from any thread that owns them.
#pragma once

#include <string>
#include <variant>

namespace service::api {

struct NotFound {
  std::string message;
};
struct Conflict {
  std::string message;
};
struct Unavailable {
  std::string message;
};

using ApiError = std::variant<NotFound, Conflict, Unavailable>;

// Compact debug form: NotFound("recipient x not found"), the message quoted.
void write_debug(std::string& out, const ApiError& error);

// Pretty debug form:
//   NotFound(
//       "recipient x not found",
//   )
[[nodiscard]] std::string debug_pretty(const ApiError& error);

// The message of whichever variant `error` holds.
[[nodiscard]] const std::string& message(const ApiError& error);

}  // namespace service::api
