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
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "db/repository.hpp"

namespace service::test_support {

// Another implementation of the store, driven beside the Repository and held
// to the same model (a database, say). Its failures are reported as texts.
class ScriptStore {
 public:
  virtual ~ScriptStore() = default;
  // Empties the store before a script.
  virtual std::expected<void, std::string> reset() = 0;
  virtual std::expected<db::UpsertOutcome, std::string> upsert(const db::Recipient& r,
                                                               db::Version expected) = 0;
  virtual std::expected<db::UpsertOutcome, std::string> upsert(const db::Package& p,
                                                               db::Version expected) = 0;
  virtual std::expected<db::UpsertOutcome, std::string> upsert(const db::Item& i,
                                                               db::Version expected) = 0;
  virtual std::expected<std::optional<db::RecipientBundle>, std::string> bundle(
      const std::string& recipient_id) = 0;
};

// Nullopt when the repository (and `also`, when given) agreed with the model
// all the way; otherwise what differed, and at which step.
[[nodiscard]] std::optional<std::string> replay_store_script(std::span<const std::uint8_t> bytes,
                                                             ScriptStore* also = nullptr);

}  // namespace service::test_support
