// The snapshot of a recipient: its strong ETag (the store's identity and
// the revision), If-Match and If-None-Match, and the cache of rendered
// bodies.
#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "api/recipients.hpp"
#include "http/answers/answers.hpp"
#include "http/encoding.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"
#include "wire/codec.hpp"
#include "wire/compress.hpp"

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
  return CurrentSnapshot{entity_tag(identity, rendered->revision), std::move(rendered->body),
                         rendered->revision};
}

// The snapshot of `id` at `revision` as the cache keeps it, if it does.
std::optional<CurrentSnapshot> kept(Backend& backend, std::string_view identity,
                                    const std::string& id, db::Revision revision) {
  if (revision == 0) return std::nullopt;
  SnapshotCache::Body body = backend.snapshot_cache().find(cache_key(identity, id), revision);
  if (!body) return std::nullopt;
  return CurrentSnapshot{entity_tag(identity, revision), std::move(body), revision};
}

// The snapshot `body` of `id` at `revision` (its tag `tag`) as the request
// takes it: its preconditions judged, in identity, or in its coding, whose
// body is made once per revision and kept in the cache beside it; none
// when the coded body is not kept and `make` is false (compressing is for
// the store's threads).
std::optional<Response> coded_snapshot(Backend& backend, const Request& request,
                                       std::string_view identity, const std::string& id,
                                       db::Revision revision, const std::string& tag,
                                       const SnapshotCache::Body& body, bool make) {
  const unsigned version = request.version();
  const auto coding = answers::answer_coding(backend, request, body->size());
  if (!coding) return coding.error();
  const std::string sent = coded_tag(tag, *coding);
  if (auto refused = read_precondition(request, tag, sent, version)) return refused;
  if (*coding == Coding::identity) return snapshot_response(body, tag, version);
  const std::string_view name = kCodingNames[static_cast<std::size_t>(*coding)];
  std::string key = cache_key(identity, id);
  key.append(1, '|').append(name);
  SnapshotCache::Body coded = backend.snapshot_cache().find(key, revision);
  if (!coded && make) {
    auto made = backend.snapshot_cache().render_once(
        key, revision, kRenderPatience, [&]() -> std::optional<SnapshotCache::Rendered> {
          return SnapshotCache::Rendered{
              revision, std::make_shared<const SharedText>(
                            compress(*coding, body->text(), backend.compression()))};
        });
    if (made && made->revision == revision) coded = std::move(made->body);
    // The cache keeps a later revision's (a write came meanwhile): this
    // answer's body is compressed for it alone.
    if (!coded) {
      coded = std::make_shared<const SharedText>(
          compress(*coding, body->text(), backend.compression()));
    }
  }
  if (!coded) return std::nullopt;
  Response response = snapshot_response(coded, sent, version);
  response.set(http::field::content_encoding, name);
  return response;
}

// What the cache alone answers for `id` at `revision`: a matching
// If-None-Match of a request that names no coding gets 304 while the cache
// vouches that the recipient is stored at that revision (a revision alone
// may belong to an id that only a package names), else the kept body in
// the request's coding; nullopt when it keeps none.
std::optional<Response> cached_answer(Backend& backend, const Request& request,
                                      const std::string& id, db::Revision revision, bool make) {
  if (revision == 0) return std::nullopt;
  const unsigned version = request.version();
  const std::string identity = backend.store().identity();
  const std::string tag = entity_tag(identity, revision);
  if (request.find(http::field::if_match) == request.end() &&
      request.find(http::field::accept_encoding) == request.end() &&
      none_match_hits(request, tag, false) &&
      backend.snapshot_cache().holds(cache_key(identity, id), revision)) {
    return not_modified(tag, version);
  }
  const auto snapshot = kept(backend, identity, id, revision);
  if (!snapshot) return std::nullopt;
  return coded_snapshot(backend, request, identity, id, revision, tag, snapshot->body, make);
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
  const auto revision = backend.store().known_revision(target.id);
  if (!revision) return std::nullopt;
  // On a thread that serves connections: a coded body only when it is kept.
  auto answer = cached_answer(backend, request, target.id, *revision, false);
  if (answer) {
    answer->set(http::field::vary, "Accept-Encoding");
    finish(*answer, request, request.keep_alive());
  }
  return answer;
}

std::optional<KeptAnswer> kept_snapshot_answer(Backend& backend, const Request& request,
                                               const Target& target) {
  const auto revision = backend.store().known_revision(target.id);
  if (!revision || *revision == 0) return std::nullopt;
  if (request.find(http::field::if_match) != request.end() ||
      request.find(http::field::accept_encoding) != request.end()) {
    return std::nullopt;
  }
  const std::string identity = backend.store().identity();
  std::string tag = entity_tag(identity, *revision);
  const std::string key = cache_key(identity, target.id);
  // As cached_answer judges them.
  if (request.find(http::field::if_none_match) != request.end()) {
    if (!none_match_hits(request, tag, false) || !backend.snapshot_cache().holds(key, *revision)) {
      return std::nullopt;
    }
    return KeptAnswer{true, std::move(tag), nullptr};
  }
  SnapshotCache::Body body = backend.snapshot_cache().find(key, *revision);
  if (!body) return std::nullopt;
  const auto coding = answers::answer_coding(backend, request, body->size());
  if (!coding || *coding != Coding::identity) return std::nullopt;
  return KeptAnswer{false, std::move(tag), std::move(body)};
}

Response kept_response(const KeptAnswer& kept, const Request& request) {
  Response response = kept.not_modified ? not_modified(kept.tag, request.version())
                                        : snapshot_response(kept.body, kept.tag, request.version());
  response.set(http::field::vary, "Accept-Encoding");
  finish(response, request, request.keep_alive());
  return response;
}

// The cache's answer when it has one; else the current snapshot, or 404.
Response answers::snapshot(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  const std::string& id = target.id;
  const auto revision = backend.store().revision(id);
  if (!revision) return store_failure(backend, revision.error(), version);
  if (auto answer = cached_answer(backend, request, id, *revision, true)) return std::move(*answer);
  // (cached_answer looked in the cache for a revision above 0.)
  auto current = rendered_at(backend, id, *revision, version);
  if (!current) return std::move(current.error());
  auto answer = coded_snapshot(backend, request, backend.store().identity(), id, current->revision,
                               current->tag, current->body, true);
  if (!answer) {  // not reached: a coded body is made when none is kept
    return unavailable("the snapshot was not compressed", version);
  }
  return std::move(*answer);
}

}  // namespace server
