// The snapshot of a recipient: its strong ETag (the store's identity and
// the revision), If-None-Match, and the cache of rendered bodies.
#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>
#include <memory>

#include "api/recipients.hpp"
#include "codec.hpp"
#include "http/answers/answers.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"

namespace server {
namespace {

namespace json = boost::json;
using service::api::RecipientSnapshot;

// The strong entity tag of a snapshot: the store's identity and the
// recipient's revision.
std::string entity_tag(std::string_view identity, db::Revision revision) {
  std::string tag = "\"";
  tag.append(identity).append(".").append(std::to_string(revision)).append("\"");
  return tag;
}

// Whether If-None-Match names `tag` (weakly compared, as the field is) or
// is "*"; `exists` says whether there is a current snapshot for "*".
// Several fields of the name are one list (RFC 9110 section 5.3).
bool none_match_hits(const RequestHead& request, std::string_view tag, bool exists) {
  const auto [first, last] = request.equal_range(http::field::if_none_match);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view one = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
      while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
      if (one == "*") return exists;
      if (one.starts_with("W/")) one.remove_prefix(2);
      if (one == tag) return true;
    }
  }
  return false;
}

Response not_modified(const std::string& tag, unsigned version) {
  Response response(http::status::not_modified, version);
  response.set(http::field::etag, tag);
  return response;
}

Response snapshot_response(const SnapshotCache::Body& body, const std::string& tag,
                           unsigned version) {
  Response response(http::status::ok, version);
  response.set(http::field::content_type, kJson);
  response.set(http::field::etag, tag);
  response.body() = *body;
  response.prepare_payload();
  return response;
}

// The snapshot of `id` once its revision is known: the cached body while
// the revision holds, else read (with the revision it was read at) and kept.
std::expected<CurrentSnapshot, Response> snapshot_at(Backend& backend, const std::string& id,
                                                     db::Revision revision, unsigned version) {
  db::Store& store = backend.store();
  const std::string identity = store.identity();
  if (revision > 0) {
    if (auto body = backend.snapshot_cache().find(id, revision)) {
      backend.store_answered();
      return CurrentSnapshot{entity_tag(identity, revision), std::move(body)};
    }
  }
  auto read = store.read_recipient(id);
  if (!read) return std::unexpected(store_failure(backend, read.error(), version));
  backend.store_answered();
  std::optional<db::RecipientBundle>& bundle = read->bundle;
  if (!bundle) {
    return std::unexpected(recipient_not_found(id, version));
  }
  const RecipientSnapshot snap = service::api::snapshot_of_bundle(std::move(*bundle));
  // The JSON tree lives in one block on the stack (and more from the heap
  // only when a snapshot outgrows it), freed at once with the block.
  unsigned char block[16 << 10];
  json::monotonic_resource storage(block, sizeof block);
  auto body =
      std::make_shared<const std::string>(json::serialize(snapshot_to_json(snap, &storage)));
  backend.snapshot_cache().put(id, read->revision, body);
  return CurrentSnapshot{entity_tag(identity, read->revision), std::move(body)};
}

}  // namespace

std::expected<CurrentSnapshot, Response> current_snapshot(Backend& backend, const std::string& id,
                                                          unsigned version) {
  const auto revision = backend.store().revision(id);
  if (!revision) return std::unexpected(store_failure(backend, revision.error(), version));
  return snapshot_at(backend, id, *revision, version);
}

// A matching If-None-Match gets 304 from the revision and the cache alone
// (which vouches that the recipient is stored at that revision: a revision
// alone may belong to an id that only a package names); else the current
// snapshot, or 404.
Response answers::snapshot(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  const std::string& id = target.id;
  const auto revision = backend.store().revision(id);
  if (!revision) return store_failure(backend, revision.error(), version);
  if (*revision > 0) {
    const std::string tag = entity_tag(backend.store().identity(), *revision);
    if (none_match_hits(request, tag, false) && backend.snapshot_cache().holds(id, *revision)) {
      backend.store_answered();
      return not_modified(tag, version);
    }
  }
  auto current = snapshot_at(backend, id, *revision, version);
  if (!current) return std::move(current.error());
  if (none_match_hits(request, current->tag, true)) return not_modified(current->tag, version);
  return snapshot_response(current->body, current->tag, version);
}

}  // namespace server
