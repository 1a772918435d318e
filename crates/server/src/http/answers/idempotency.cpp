// The transactions of the writes, and their idempotency keys: a write with
// an Idempotency-Key runs in a transaction of the store that keeps its
// answer under the key, so that the answer and the write land together or
// not at all, and the same request again gets the answer kept.
#include <openssl/evp.h>

#include <array>
#include <boost/json.hpp>
#include <iterator>
#include <new>

#include "http/answers/answers.hpp"
#include "http/answers/writing.hpp"
#include "http/handler.hpp"
#include "http/problem.hpp"
#include "wire/codec.hpp"

namespace server::answers {
namespace {

namespace json = boost::json;

// The request's fingerprint: SHA-256 of its method, target, preconditions
// (If-Match, If-None-Match) and body, each preceded by its length, so that
// no two requests share one.
std::string fingerprint(const Request& request) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  const auto add = [&](std::string_view part) {
    const std::string size = std::to_string(part.size()) + ':';
    ok = ok && EVP_DigestUpdate(context, size.data(), size.size()) == 1 &&
         EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  };
  add(request.method_string());
  add(request.target());
  for (const http::field name : {http::field::if_match, http::field::if_none_match}) {
    const auto [first, last] = request.equal_range(name);
    add(std::to_string(std::distance(first, last)));
    for (auto field = first; field != last; ++field) add(field->value());
  }
  add(request.body());
  ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) throw std::bad_alloc();  // the digest allocates, and fails only without memory
  return {reinterpret_cast<const char*>(digest.data()), length};
}

// The fields of an answer that a replay sends again, beside its status and
// body.
constexpr std::array<std::string_view, 5> kKeptFields{"Content-Type", "ETag", kRemovedPackages,
                                                      kRemovedItems, "Retry-After"};

std::string kept_text(const Response& response) {
  json::array fields;
  for (const std::string_view name : kKeptFields) {
    if (const auto it = response.find(name); it != response.end()) {
      fields.push_back(json::array{json::string(name), json::string(it->value())});
    }
  }
  return json::serialize(json::object{{"status", response.result_int()},
                                      {"fields", std::move(fields)},
                                      {"body", response.body().view()}});
}

// The kept answer, sent again and marked so; none when it does not read.
std::optional<Response> replayed(std::string_view kept, unsigned version) {
  auto parsed = parse_json(kept);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& o = parsed->get_object();
  const auto* status = o.if_contains("status");
  const auto* fields = o.if_contains("fields");
  const auto* body = o.if_contains("body");
  if (status == nullptr || !status->is_int64() || fields == nullptr || !fields->is_array() ||
      body == nullptr || !body->is_string()) {
    return std::nullopt;
  }
  Response response(static_cast<http::status>(status->get_int64()), version);
  for (const json::value& field : fields->get_array()) {
    const json::array* pair = field.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() ||
        !(*pair)[1].is_string()) {
      return std::nullopt;
    }
    response.set(std::string_view((*pair)[0].get_string()),
                 std::string_view((*pair)[1].get_string()));
  }
  response.set(kIdempotentReplayed, "true");
  if (response.result() != http::status::no_content) {
    response.body() = std::string(body->get_string());
    response.prepare_payload();
  }
  return response;
}

// The answer a transaction of the store made (`done`, its end; `answer`,
// what its work answered last), or the answer to its failure; `unmade`
// tells a client that it ended without an answer.
Response transaction_answer(Backend& backend, const db::StoreResult<void>& done,
                            std::optional<Response>& answer, std::string_view unmade,
                            unsigned version) {
  if (!done) return store_failure(backend, done.error(), version);
  if (!answer) return unavailable(std::string(unmade), version);
  return std::move(*answer);
}

// `run` with the Idempotency-Key `key` (see in_transaction).
Response keyed(Backend& backend, const Request& request, std::string_view key,
               const TransactionRun& run) {
  const unsigned version = request.version();
  const std::string print = fingerprint(request);
  std::optional<Response> answer;
  auto done = backend.store().transact([&](db::Transaction& tx) -> db::StoreResult<db::Finish> {
    answer.reset();
    auto claim = tx.claim(key, print, backend.idempotency_ttl());
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (const auto* kept = std::get_if<db::Replay>(&*claim)) {
      answer = replayed(kept->answer, version);
      if (!answer) {
        return std::unexpected(db::StoreError{db::StoreError::Kind::refused,
                                              "the answer kept under an idempotency key is "
                                              "malformed"});
      }
      return db::Finish::roll_back;
    }
    if (std::holds_alternative<db::KeyMismatch>(*claim)) {
      answer = problem(http::status::unprocessable_entity,
                       "the Idempotency-Key was used for another request: another method, "
                       "target or body",
                       version);
      return db::Finish::roll_back;
    }
    if (std::holds_alternative<db::InFlight>(*claim)) {
      answer = typed_problem(
          kInFlightProblem, http::status::conflict,
          "a request with this Idempotency-Key is being carried out; try again later", version);
      answer->set(http::field::retry_after, "1");
      return db::Finish::roll_back;
    }
    auto [made, stands] = run(tx);
    answer = std::move(made);
    if (answer->result_int() >= 500) return db::Finish::roll_back;
    if (!stands) {
      if (auto undone = tx.undo_writes(); !undone)
        return std::unexpected(std::move(undone.error()));
    }
    tx.keep(kept_text(*answer));
    return db::Finish::commit;
  });
  return transaction_answer(backend, done, answer, "the store did not carry the request out",
                            version);
}

}  // namespace

Response in_transaction(Backend& backend, const Request& request, const TransactionRun& run) {
  if (const auto key = request.find(kIdempotencyKey); key != request.end()) {
    return keyed(backend, request, key->value(), run);
  }
  std::optional<Response> answer;
  auto done = backend.store().transact([&](db::Transaction& tx) -> db::StoreResult<db::Finish> {
    auto [made, stands] = run(tx);
    answer = std::move(made);
    return stands ? db::Finish::commit : db::Finish::roll_back;
  });
  // Only a batch runs in a transaction without a key.
  return transaction_answer(backend, done, answer, "the store did not carry the batch out",
                            request.version());
}

}  // namespace server::answers
