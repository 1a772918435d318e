// The read of one record: its JSON (every field, absent texts as null, then
// its version) with a strong ETag of the store's identity and the number of
// the write that stored it, and If-Match and If-None-Match.
#include <boost/beast/http/field.hpp>
#include <optional>
#include <type_traits>

#include "http/answers/answers.hpp"
#include "http/encoding.hpp"
#include "http/problem.hpp"
#include "wire/codec.hpp"

namespace server::answers {
namespace {

template <class Record>
Response read_as(Backend& backend, const Request& request, const Target& target) {
  const unsigned version = request.version();
  db::Store& store = backend.store();
  const std::string identity = store.identity();
  auto read = store.read_record(db::KindTraits<Record>::kind, target.id);
  if (!read) return store_failure(backend, read.error(), version);
  if (store.identity() != identity) return store_moved(version);
  const std::optional<db::StoredRecord>& found = *read;
  if (!found || !std::holds_alternative<Record>(found->record)) {
    return record_not_found(db::kind_name<Record>, target.id, version);
  }
  const std::string tag = entity_tag(identity, found->written);
  std::string body = record_read_text(found->record);
  const auto coding = answer_coding(backend, request, body.size());
  if (!coding) return coding.error();
  const std::string sent = coded_tag(tag, *coding);
  if (auto refused = read_precondition(request, tag, sent, version)) return std::move(*refused);
  Response response = coded_response(backend, request, std::move(body));
  response.set(http::field::etag, sent);
  return response;
}

}  // namespace

Response record(Backend& backend, const Request& request, const Target& target) {
  return per_kind(request, target, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    return read_as<Record>(backend, request, target);
  });
}

}  // namespace server::answers
