#include "http/encoding.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

namespace server {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<Coding> body_coding(const RequestHead& request) {
  const auto [first, last] = request.equal_range(http::field::content_encoding);
  if (first == last) return Coding::identity;
  if (std::next(first) != last) return std::nullopt;
  const std::string_view name = trimmed(first->value());
  for (std::size_t c = 0; c < kCodings; ++c) {
    if (boost::beast::iequals(name, kCodingNames[c])) return static_cast<Coding>(c);
  }
  return std::nullopt;
}

}  // namespace server
