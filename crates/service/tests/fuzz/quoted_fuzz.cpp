// Fuzz target: the quoted form of arbitrary bytes (see quoted_check.hpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quoted_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto failure = service::test_support::check_quoted(input)) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
