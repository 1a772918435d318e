#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "store_script.hpp"

namespace {

// Random scripts, many seeds: the indexed lookup, the full walk and the
// reference model agree after every step.
TEST(StoreDifferential, IndexedLookupMatchesTheFullWalkAndTheModel) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<std::uint8_t> script(4 * (50 + random() % 150));
    for (auto& byte : script) byte = static_cast<std::uint8_t>(random());
    const auto disagreement = service::test_support::replay_store_script(script);
    ASSERT_FALSE(disagreement) << *disagreement;
  }
}

}  // namespace
