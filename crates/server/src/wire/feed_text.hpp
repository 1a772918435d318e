// The change feed's words on the wire: a position as an opaque text tied
// to the store that gave it ("<number>.<store's tag>"), so that a position
// from another store (a memory store restarted, a database restored) is
// told apart from one of this store's; a change as JSON; and a change as a
// server-sent event.
//
// Pure functions: safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/store.hpp"

namespace server {

namespace db = service::db;

[[nodiscard]] std::string position_text(std::string_view identity, db::Position position);

// Why a position's text was refused: not a position at all, or one of
// another store.
enum class PositionFault : std::uint8_t { malformed, foreign };
[[nodiscard]] std::expected<db::Position, PositionFault> read_position(std::string_view identity,
                                                                       std::string_view text);

// {"position", "kind", "id", "op", "version", "record"}: the record as its
// read shows it, null for a removal; a reset's kind, id, version and record
// are null.
[[nodiscard]] std::string change_text(std::string_view identity, const db::Change& change);

// "event: change\nid: <position>\ndata: <change_text>\n\n".
[[nodiscard]] std::string change_event(std::string_view identity, const db::Change& change);

}  // namespace server
