// Replays a script of writes and lookups, decoded from arbitrary bytes, on a
// Repository and on a plain reference model of the store, checking after
// every step that
//  - each write's outcome equals the model's;
//  - every recipient's bundle equals the model's, and the full walk's, as a
//    multiset (the model's maps have an order of their own);
//  - another store's answers equal the Repository's exactly, order included.
// The scripts use a handful of ids, so that writes collide, conflict, move
// packages and items between parents and turn items inactive.
// Shared by the randomized differential test and the fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db/repository.hpp"
#include "db/store.hpp"

namespace service::test_support {

// One step of a script: a write (and how to pick its expected version from
// the stored one), or a lookup only.
struct ScriptStep {
  std::variant<std::monostate, db::Recipient, db::Package, db::Item> write;
  std::uint8_t detail = 0;

  // The expected version to send: mostly the stored one, else stale.
  [[nodiscard]] db::Version expected(db::Version stored) const;
};

// The ids the scripts use: they differ only in case, are empty, or hold a
// NUL byte.
[[nodiscard]] const std::array<std::string, 5>& script_ids();

// The steps of a script: four bytes a step, the missing ones read as 0.
[[nodiscard]] std::vector<ScriptStep> decode_store_script(std::span<const std::uint8_t> bytes);

// Nullopt when the repository (and `also`, when given) agreed with the model
// all the way; otherwise what differed, and at which step. `also` must be
// empty when the script begins, and must answer its bundles in exactly the
// Repository's order (the store contract's join order).
[[nodiscard]] std::optional<std::string> replay_store_script(std::span<const std::uint8_t> bytes,
                                                             db::Store* also = nullptr);

// The store fuzz target's committed corpus (fuzz/corpus/store), then 40
// random scripts drawn from seeds first_seed, first_seed + 1, ...
[[nodiscard]] std::vector<std::vector<std::uint8_t>> corpus_and_random_scripts(
    std::uint32_t first_seed);

}  // namespace service::test_support
