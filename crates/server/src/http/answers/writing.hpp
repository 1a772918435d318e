// What the write answers share, each piece defined in the file of its
// concern: the preconditions (conditions.cpp), the change of one record
// under them, written in one store call when the store can judge them, else
// read, judged and written again while others' writes come between
// (change.cpp), the JSON merge patch (merge_patch.cpp) and the
// transactions of the writes, with their idempotency keys
// (idempotency.cpp). The single routes (writes.cpp) and POST /batch
// (batch.cpp) are made of them. For the answers alone.
//
// Values and functions: a Conditions borrows what it was made from (the
// request, or the batch write), and must not outlive it; nothing else is
// kept. Every function is safe from several threads at once; those that
// reach the store may block on it (they run on the store's threads).
#pragma once

#include <boost/json.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/backend.hpp"
#include "db/store.hpp"
#include "http/message.hpp"
#include "http/target.hpp"

namespace server::answers {

// What one write did: applied (a put's new version and write number, or a
// removal), or the answer that refuses it or tells why it was not made.
using Change = std::variant<db::Written, db::Removed, Response>;

// The preconditions of one write (conditions.cpp).
struct Conditions {
  std::optional<db::Version> expected_version;
  // When set: judges the tag of the record stored ("" when none), giving the
  // name of the precondition that does not hold, or none when all hold.
  std::function<std::optional<std::string_view>(std::string_view tag, bool exists)> judge;
  // When the store can judge the preconditions by itself: the write number
  // the record must have been last written by for them to hold (the one
  // tag of If-Match), or 0 for none stored (If-None-Match: *), as
  // Expect::written. A write that the store takes under it met them; one
  // it answers Stale did not, or no longer, and is judged on a read.
  std::optional<db::WriteNumber> written;

  // Whether the record must be read to judge them.
  [[nodiscard]] bool read_first() const noexcept { return static_cast<bool>(judge); }
  // The 412 for the record stored with `tag` ("" when none), when a
  // precondition does not hold it; none when all hold.
  [[nodiscard]] std::optional<Response> refusal(const std::string& tag, bool exists,
                                                unsigned http_version) const;
};

// A single route's: its expected_version and its If-Match and If-None-Match
// fields, with `written` set when they are one strong tag of `store`'s (in
// any coding's form) alone in If-Match, or "*" alone in If-None-Match.
// Borrows `request`.
[[nodiscard]] Conditions header_conditions(const Request& request, const Target& target,
                                           const db::Store& store);
// A batch write's: its expected_version and its if_match (one tag, quoted
// or not, or "*"), with `written` set when it is one strong tag of
// `store`'s. Borrows `if_match`.
[[nodiscard]] Conditions field_conditions(std::optional<db::Version> expected_version,
                                          const std::optional<std::string>& if_match,
                                          const db::Store& store);

// The body of `request` as a JSON object, or the 400 that refuses it
// (writes.cpp).
[[nodiscard]] std::expected<boost::json::object, Response> body_object(const Request& request);

// RFC 7396: each member of `patch` replaces `target`'s, null removes it, and
// objects merge member by member (merge_patch.cpp).
void merge_patch(boost::json::object& target, const boost::json::object& patch);

// The changes of one record under `conditions`, through `ops`: the store,
// or a transaction of it (change.cpp instantiates both). A put or a
// removal whose preconditions the store can judge (Conditions::written) is
// one store call; when it is Stale, or when another precondition is given
// (or for a patch, always), the record is read first and the preconditions
// judged on it, and the store then refuses the write when another landed
// between, so that it is read and judged again.
// PUT: the whole record.
template <class Ops>
[[nodiscard]] Change put_record(Backend& backend, Ops& ops, const db::AnyRecord& record,
                                const Conditions& conditions, unsigned http_version);
// PATCH: the stored record with `patch` merged into it (RFC 7396).
template <class Ops>
[[nodiscard]] Change patch_record(Backend& backend, Ops& ops, db::RecordKind kind,
                                  std::string_view id, const boost::json::object& patch,
                                  const Conditions& conditions, unsigned http_version);
// DELETE: the record, and with `cascade` what a recipient takes with it.
template <class Ops>
[[nodiscard]] Change remove_record(Backend& backend, Ops& ops, db::RecordKind kind,
                                   std::string_view id, const Conditions& conditions, bool cascade,
                                   unsigned http_version);

// What a request's work in a transaction made: its answer, and whether its
// writes stand (a refused batch's do not).
struct Carried {
  Response answer;
  bool stands = true;
};
using TransactionRun = std::function<Carried(db::Transaction& tx)>;

// `run` in one transaction of the store (idempotency.cpp). With the
// request's Idempotency-Key (admit() judged its form): the first time, its
// answer kept under the key in the same transaction (every answer but a
// 5xx, which tells that nothing was done; of writes that do not stand, the
// answer alone); after, the answer kept, sent again without running it.
// Without one: committed when its writes stand, else rolled back.
[[nodiscard]] Response in_transaction(Backend& backend, const Request& request,
                                      const TransactionRun& run);

}  // namespace server::answers
