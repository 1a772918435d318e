// Fuzz target: arbitrary scripts of writes and lookups against the reference
// model (see store_script.hpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "store_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto failure = service::test_support::replay_store_script({data, size})) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
