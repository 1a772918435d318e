// The snapshot of a recipient: its strong ETag (the store's identity and
// the revision), If-Match and If-None-Match, and the cache of rendered
// bodies.
#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "api/recipients.hpp"
#include "codec.hpp"
#include "http/answers/answers.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"

namespace server {
namespace {

namespace json = boost::json;
using service::api::RecipientSnapshot;

// The cache's key for `id`: the store's identity with it, so that a body
// kept under one identity is never sent under another (the store takes a
// new one when its database is restored, and revisions go back).
std::string cache_key(std::string_view identity, std::string_view id) {
  std::string key(identity);
  key.append(1, '/').append(id);
  return key;
}

Response snapshot_response(const SnapshotCache::Body& body, const std::string& tag,
                           unsigned version) {
  Response response(http::status::ok, version);
  response.set(http::field::content_type, kJson);
  response.set(http::field::etag, tag);
  response.body().share(body);  // never a copy: every reader sends the one body
  response.prepare_payload();
  return response;
}

// How long a reader that missed the cache waits for another reader's
// rendering of the same recipient before it renders it itself.
constexpr std::chrono::milliseconds kRenderPatience{5'000};

// The snapshot of `id` once its revision is known and the cache was found
// to keep none at it: read (with the revision it was read at), once for
// all who miss it together, and kept.
std::expected<CurrentSnapshot, Response> rendered_at(Backend& backend, const std::string& id,
                                                     db::Revision revision, unsigned version) {
  db::Store& store = backend.store();
  const std::string identity = store.identity();
  std::optional<Response> failure;
  const auto render = [&]() -> std::optional<SnapshotCache::Rendered> {
    auto read = store.read_recipient(id);
    if (!read) {
      failure = store_failure(backend, read.error(), version);
      return std::nullopt;
    }
    if (store.identity() != identity) {
      failure = store_moved(version);
      return std::nullopt;
    }
    backend.store_answered();
    std::optional<db::RecipientBundle>& bundle = read->bundle;
    if (!bundle) {
      failure = recipient_not_found(id, version);
      return std::nullopt;
    }
    const RecipientSnapshot snap = service::api::snapshot_of_bundle(std::move(*bundle));
    // The JSON tree lives in one block on the stack (and more from the heap
    // only when a snapshot outgrows it), freed at once with the block.
    unsigned char block[16 << 10];
    json::monotonic_resource storage(block, sizeof block);
    return SnapshotCache::Rendered{
        read->revision,
        std::make_shared<const SharedText>(json::serialize(snapshot_to_json(snap, &storage)))};
  };
  auto rendered = backend.snapshot_cache().render_once(cache_key(identity, id), revision,
                                                       kRenderPatience, render);
  if (!rendered) {
    // Only this caller's own render returns none, and it says why.
    if (failure) return std::unexpected(std::move(*failure));
    return std::unexpected(store_failure(
        backend, {db::StoreError::Kind::unavailable, "the snapshot was not rendered"}, version));
  }
  backend.store_answered();
  return CurrentSnapshot{entity_tag(identity, rendered->revision), std::move(rendered->body)};
}

// The snapshot of `id` at `revision` as the cache keeps it, if it does.
std::optional<CurrentSnapshot> kept(Backend& backend, std::string_view identity,
                                    const std::string& id, db::Revision revision) {
  if (revision == 0) return std::nullopt;
  SnapshotCache::Body body = backend.snapshot_cache().find(cache_key(identity, id), revision);
  if (!body) return std::nullopt;
  backend.store_answered();
  return CurrentSnapshot{entity_tag(identity, revision), std::move(body)};
}

// What the cache alone answers for `id` at `revision`: a matching
// If-None-Match gets 304 while the cache vouches that the recipient is
// stored at that revision (a revision alone may belong to an id that only
// a package names), else the kept body; nullopt when it keeps none.
std::optional<Response> cached_answer(Backend& backend, const Request& request,
                                      const std::string& id, db::Revision revision) {
  if (revision == 0) return std::nullopt;
  const unsigned version = request.version();
  const std::string identity = backend.store().identity();
  const std::string tag = entity_tag(identity, revision);
  if (request.find(http::field::if_match) == request.end() &&
      none_match_hits(request, tag, false) &&
      backend.snapshot_cache().holds(cache_key(identity, id), revision)) {
    backend.store_answered();
    return not_modified(tag, version);
  }
  const auto snapshot = kept(backend, identity, id, revision);
  if (!snapshot) return std::nullopt;
  if (auto refused = read_precondition(request, tag, version)) return refused;
  return snapshot_response(snapshot->body, tag, version);
}

}  // namespace

std::expected<CurrentSnapshot, Response> current_snapshot(Backend& backend, const std::string& id,
                                                          unsigned version) {
  const auto revision = backend.store().revision(id);
  if (!revision) return std::unexpected(store_failure(backend, revision.error(), version));
  if (auto snapshot = kept(backend, backend.store().identity(), id, *revision)) {
    return std::move(*snapshot);
  }
  return rendered_at(backend, id, *revision, version);
}

std::optional<CurrentSnapshot> cached_snapshot(Backend& backend, const std::string& id) {
  const auto revision = backend.store().revision(id);
  if (!revision) return std::nullopt;
  return kept(backend, backend.store().identity(), id, *revision);
}

std::optional<Response> cached_snapshot_answer(Backend& backend, const Request& request,
                                               const Target& target) {
  const auto revision = backend.store().revision(target.id);
  if (!revision) return std::nullopt;
  auto answer = cached_answer(backend, request, target.id, *revision);
  if (answer) finish(*answer, request, request.keep_alive());
  return answer;
}

// The cache's answer when it has one; else the current snapshot, or 404.
Response answers::snapshot(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  const std::string& id = target.id;
  const auto revision = backend.store().revision(id);
  if (!revision) return store_failure(backend, revision.error(), version);
  if (auto answer = cached_answer(backend, request, id, *revision)) return std::move(*answer);
  // (cached_answer looked in the cache for a revision above 0.)
  auto current = rendered_at(backend, id, *revision, version);
  if (!current) return std::move(current.error());
  if (auto refused = read_precondition(request, current->tag, version)) {
    return std::move(*refused);
  }
  return snapshot_response(current->body, current->tag, version);
}

}  // namespace server
