// Replays a script of writes and lookups, decoded from arbitrary bytes, on a
// Repository and on a plain reference model of the store, checking after
// every step that
//  - each write's outcome equals the model's;
//  - every recipient's bundle equals the model's, and the full walk's, as a
//    multiset (the indexed lookup's order is its own).
// The scripts use a handful of ids, so that writes collide, conflict, move
// packages and items between parents and turn items inactive.
// Shared by the randomized differential test and the fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace service::test_support {

// Nullopt when the repository agreed with the model all the way; otherwise
// what differed, and at which step.
[[nodiscard]] std::optional<std::string> replay_store_script(std::span<const std::uint8_t> bytes);

}  // namespace service::test_support
