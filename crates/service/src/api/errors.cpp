/*
 * Renders an ApiError and hands out its text, each by std::visit over the variant it holds. A
 * variant added to ApiError stops the build here until VariantName has an overload for it.
 */
#include "errors.hpp"

#include <string_view>

#include "../common/debug.hpp"

namespace service::api {
namespace {

struct VariantName {
  std::string_view operator()(const NotFound&) const noexcept { return "NotFound"; }
  std::string_view operator()(const Conflict&) const noexcept { return "Conflict"; }
  std::string_view operator()(const Unavailable&) const noexcept { return "Unavailable"; }
};

}  // namespace

// The reference points into `error`, so it is valid only while that object lives and keeps its
// variant.
const std::string& message(const ApiError& error) {
  return std::visit([](const auto& variant) -> const std::string& { return variant.message; },
                    error);
}

void write_debug(std::string& out, const ApiError& error) {
  out += std::visit(VariantName{}, error);
  out += '(';
  write_quoted(out, message(error));
  out += ')';
}

std::string debug_pretty(const ApiError& error) {
  std::string out{std::visit(VariantName{}, error)};
  out += "(\n    ";
  write_quoted(out, message(error));
  out += ",\n)";
  return out;
}

}  // namespace service::api
