// The count and the names of an enumeration's enumerators, read off one
// function that names each of them in a switch without a default case:
// -Wswitch (an error in this build) refuses that function an enumerator it
// has no case for, so an enumerator added is named and counted, or the build
// fails; no count is kept by hand, and no sentinel enumerator is needed (so
// the enumeration may be another's, or switched over elsewhere).
//
// Compile-time only: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace server {

// The number of Enum's enumerators, whose values must be 0 to n - 1: `name`
// gives each of them a name that is not empty, and every other value an
// empty one. Enum's underlying type is one byte, so that every value is
// looked at; a value named past one unnamed does not compile.
template <class Enum>
consteval std::size_t named_enumerators(std::string_view (*name)(Enum) noexcept) {
  using Underlying = std::underlying_type_t<Enum>;
  static_assert(sizeof(Underlying) == 1, "every value of the underlying type is looked at");
  constexpr std::size_t kValues = std::size_t{std::numeric_limits<Underlying>::max()} + 1;
  std::size_t n = 0;
  while (n < kValues && !name(static_cast<Enum>(n)).empty()) ++n;
  for (std::size_t v = n; v < kValues; ++v) {
    if (!name(static_cast<Enum>(v)).empty()) throw "the named values must be 0 to n - 1";
  }
  return n;
}

// Each of the N enumerators' names, by value.
template <class Enum, std::size_t N>
consteval std::array<std::string_view, N> enumerator_names(
    std::string_view (*name)(Enum) noexcept) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = name(static_cast<Enum>(i));
  return names;
}

}  // namespace server
