// Clients on several threads mix writes and snapshots against one server over
// loopback; afterwards every id's accepted versions are exactly 1..n, each
// accepted once, and the snapshots match a model built from the accepted
// writes. Meant for the tsan preset as much as for the plain build.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "db/memory_store.hpp"
#include "http/handler.hpp"
#include "net/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using server::http::status;
using server::http::verb;

// One kept-alive connection to the server under test.
class Client {
 public:
  explicit Client(const asio::ip::tcp::endpoint& at) : stream_(io_) { stream_.connect(at); }

  // Blocks until the whole response is read, so a client has one request in flight at a time. The
  // overloads used here throw on a network error rather than return it.
  beast::http::response<beast::http::string_body> send(verb method, const std::string& target,
                                                       std::string body = {},
                                                       std::string_view key = {}) {
    server::Request request(method, target, 11);
    request.set(beast::http::field::host, "127.0.0.1");
    if (!key.empty()) request.set("Idempotency-Key", key);
    if (method == verb::patch) {
      request.set(beast::http::field::content_type, "application/merge-patch+json");
    }
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    request.prepare_payload();
    stream_.expires_after(std::chrono::seconds(30));
    beast::http::write(stream_, request);
    beast::http::response<beast::http::string_body> response;
    beast::http::read(stream_, buffer_, response);
    return response;
  }

 private:
  // Declared before stream_, which is built on it and must be destroyed first.
  asio::io_context io_;
  beast::tcp_stream stream_;
  // Kept between calls: a read may take in bytes beyond one response, and the next read starts
  // with them.
  beast::flat_buffer buffer_;
};

// An accepted write of an item: the version it got and what it wrote.
struct Accepted {
  // Stays 0 while the write is under way; the copy put in the accepted list carries the version
  // from the answer.
  std::int64_t version;
  std::string package_id;
  std::string name;
  bool active;
};

constexpr int kRecipients = 2;
constexpr int kPackagesEach = 2;
constexpr int kItems = 6;
// Four threads of 250 requests make 1000, about a quarter of them snapshots, so some 750 writes
// compete for 6 items and conflicts are frequent.
constexpr int kThreads = 4;
constexpr int kRequestsEach = 250;

// package_of(1, 0) is "p10". The recipient's number must stay a single digit, because the model
// below reads it back from the second character.
std::string package_of(int r, int p) { return "p" + std::to_string(r) + std::to_string(p); }

TEST(ServerConcurrency, AcceptedVersionsAreExactlyOneToNAndSnapshotsMatchTheModel) {
  server::Backend backend(std::make_unique<service::db::MemoryStore>());
  // Port 0 lets the system pick a free port, so the real address is asked for after start().
  server::Server http(backend, {.listen = {asio::ip::make_address("127.0.0.1"), 0}, .threads = 4});
  http.start();
  const auto at = http.local_endpoint();
  {
    Client setup(at);
    backend.mark_started();
    for (int r = 0; r < kRecipients; ++r) {
      const std::string id = "r" + std::to_string(r);
      // An expected version of 0 means the record must not exist yet.
      ASSERT_EQ(setup.send(verb::put, "/recipients/" + id + "?expected_version=0", "{}").result(),
                status::ok);
      for (int p = 0; p < kPackagesEach; ++p) {
        ASSERT_EQ(setup
                      .send(verb::put, "/packages/" + package_of(r, p) + "?expected_version=0",
                            R"({"recipient_id":")" + id + R"("})")
                      .result(),
                  status::ok);
      }
    }
  }

  std::mutex accepted_mutex;
  std::map<std::string, std::vector<Accepted>> accepted;  // by item id
  // Declared after the mutex and the map its threads use, so leaving the scope early joins them
  // before those are destroyed.
  std::vector<std::jthread> clients;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the rest is shared
    // by reference and outlives the join.
    clients.emplace_back([&, t] {
      // A fixed seed for each thread gives it its own repeatable random numbers, though the
      // interleaving of the threads still varies.
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      Client client(at);
      std::map<std::string, std::int64_t> known;  // the version this client last saw
      for (int n = 0; n < kRequestsEach; ++n) {
        // Snapshots taken during the writes are checked for their status alone; their content is
        // compared once the writers have stopped.
        if (random() % 4 == 0) {
          const std::string r = "r" + std::to_string(random() % kRecipients);
          const auto answer = client.send(verb::get, "/recipients/" + r + "/snapshot");
          EXPECT_EQ(answer.result(), status::ok);
          continue;
        }
        const std::string id = "i" + std::to_string(random() % kItems);
        // The name, such as "t2n17", is unique to one request, so a stored name identifies the
        // write it came from. The random package can move an item between recipients, and about
        // one write in three makes it inactive.
        const Accepted write{0,
                             package_of(static_cast<int>(random() % kRecipients),
                                        static_cast<int>(random() % kPackagesEach)),
                             "t" + std::to_string(t) + "n" + std::to_string(n), random() % 3 != 0};
        // known[id] is 0 for an id this client has not met, which asks for a creation. Another
        // client may have written since, so a conflict is a normal outcome here.
        const auto answer = client.send(
            verb::put, "/items/" + id + "?expected_version=" + std::to_string(known[id]),
            json::serialize(json::object{
                {"package_id", write.package_id}, {"name", write.name}, {"active", write.active}}));
        const json::object body = json::parse(answer.body()).as_object();
        if (answer.result() == status::ok) {
          known[id] = body.at("new_version").as_int64();
          // Another thread may record a later version first, since the lock is taken after the
          // answer arrives; hence the sort before checking.
          const std::scoped_lock lock(accepted_mutex);
          accepted[id].push_back({known[id], write.package_id, write.name, write.active});
        } else {
          // Inside the lambda a failed ASSERT ends this client's thread, not the test.
          ASSERT_EQ(answer.result(), status::conflict) << answer.body();
          // Learning the stored version lets the client catch up: if it sent 0 and the store holds
          // 3, its next write to the item expects 3 and can become 4.
          known[id] = body.at("actual").as_int64();
        }
      }
    });
  }
  // From here the map is read without its mutex, which is sound because no client thread is left.
  clients.clear();  // joins

  // Per id: versions 1..n, each once; the last accepted write is what is stored.
  std::map<std::string, std::multiset<std::string>> expected_names;  // by recipient
  for (auto& [id, writes] : accepted) {
    SCOPED_TRACE(id);
    std::ranges::sort(writes, {}, &Accepted::version);
    // Versions 1, 2, 2 fail at k = 2, where 3 is due, and 1, 3 fail at k = 1, so both a double
    // acceptance and a lost one show up.
    for (std::size_t k = 0; k < writes.size(); ++k) {
      ASSERT_EQ(writes[k].version, static_cast<std::int64_t>(k + 1));
    }
    // An entry is created together with its first write, so the list is not empty.
    const Accepted& last = writes.back();
    // Snapshots list active items, so an item whose last write made it inactive is left out. For
    // package "p10" the character "1" gives recipient "r1".
    if (last.active) expected_names["r" + last.package_id.substr(1, 1)].insert(last.name);
  }
  EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kItems));

  Client reader(at);
  for (int r = 0; r < kRecipients; ++r) {
    const std::string id = "r" + std::to_string(r);
    SCOPED_TRACE(id);
    const auto answer = reader.send(verb::get, "/recipients/" + id + "/snapshot");
    ASSERT_EQ(answer.result(), status::ok);
    const json::object snap = json::parse(answer.body()).as_object();
    std::multiset<std::string> names;
    for (const auto& name : snap.at("item_names").as_array()) {
      names.insert(std::string(name.as_string()));
    }
    // Multisets compare the names whatever their order. A recipient with no active item gets an
    // empty set from operator[], which must match an empty list.
    EXPECT_EQ(names, expected_names[id]);
    EXPECT_EQ(snap.at("package_count").as_int64(), kPackagesEach);
  }
  http.stop();
  http.wait();
}

// Batches, single writes, retries with one key and snapshot readers at once:
// no reader sees part of a batch, and each key's write lands once.
TEST(ServerConcurrency, NoReaderSeesPartOfABatchAndAKeyLandsOnce) {
  server::Backend backend(std::make_unique<service::db::MemoryStore>());
  server::Server http(backend, {.listen = {asio::ip::make_address("127.0.0.1"), 0}, .threads = 4});
  http.start();
  const auto at = http.local_endpoint();
  backend.mark_started();
  {
    Client setup(at);
    ASSERT_EQ(setup.send(verb::put, "/recipients/r?expected_version=0", "{}").result(), status::ok);
    ASSERT_EQ(
        setup.send(verb::put, "/packages/p?expected_version=0", R"({"recipient_id":"r"})").result(),
        status::ok);
    // All three start with the name "0", so a and b already agree before the first batch lands.
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_EQ(setup
                    .send(verb::put, std::string("/items/") + id + "?expected_version=0",
                          R"({"package_id":"p","name":"0","active":true})")
                    .result(),
                status::ok);
    }
  }
  constexpr int kRounds = 150;
  std::vector<std::jthread> clients;
  // Two writers of batches that rename a and b together.
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&, t] {
      Client client(at);
      for (int n = 0; n < kRounds; ++n) {
        // Writer 1 in round 7 uses "1.7" for both items, so equal names can come only from the
        // same batch or from the setup.
        const std::string name = std::to_string(t) + "." + std::to_string(n);
        json::array writes;
        for (const char* id : {"a", "b"}) {
          writes.push_back(
              {{"op", "patch"}, {"kind", "item"}, {"id", id}, {"record", {{"name", name}}}});
        }
        // The patches carry no expected version, so the two writers overwrite each other without
        // conflicts and each batch must succeed.
        const auto answer =
            client.send(verb::post, "/batch", json::serialize(json::object{{"writes", writes}}));
        EXPECT_EQ(answer.result(), status::ok) << answer.body();
      }
    });
  }
  // A writer of c alone, and a reader of snapshots.
  clients.emplace_back([&] {
    Client client(at);
    for (int n = 0; n < kRounds; ++n) {
      EXPECT_EQ(
          client.send(verb::patch, "/items/c", R"({"name":")" + std::to_string(n) + "\"}").result(),
          status::ok);
    }
  });
  clients.emplace_back([&] {
    Client client(at);
    // Twice the rounds, to keep snapshots overlapping with the writers for longer.
    for (int n = 0; n < 2 * kRounds; ++n) {
      const auto answer = client.send(verb::get, "/recipients/r/snapshot");
      ASSERT_EQ(answer.result(), status::ok);
      const json::array names = json::parse(answer.body()).as_object().at("item_names").as_array();
      // Must hold before the names are indexed. The comparison after it relies on the snapshot
      // listing a and b first; c is renamed on its own and may differ.
      ASSERT_EQ(names.size(), 3U);
      EXPECT_EQ(names[0], names[1]) << "a batch seen in part";
    }
  });
  // Four clients retry one keyed write at once: all get its one answer.
  std::mutex answers_mutex;
  // Collects the distinct ETags of all 80 answers. Without the key, a second write expecting
  // version 0 would conflict with the record the first one made.
  std::set<std::string> tags;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      Client client(at);
      for (int n = 0; n < 20; ++n) {
        const auto answer =
            client.send(verb::put, "/recipients/k?expected_version=0", "{}", "the-key");
        EXPECT_EQ(answer.result(), status::ok);
        const std::scoped_lock lock(answers_mutex);
        tags.insert(std::string(answer[beast::http::field::etag]));
      }
    });
  }
  clients.clear();  // joins
  EXPECT_EQ(tags.size(), 1U);
  Client reader(at);
  const auto k = reader.send(verb::get, "/recipients/k");
  ASSERT_EQ(k.result(), status::ok);
  // Version 1 after 80 sends shows that the retries were answered without writing again.
  EXPECT_EQ(json::parse(k.body()).as_object().at("version"), 1);
  const auto a = json::parse(reader.send(verb::get, "/items/a").body()).as_object();
  // One creation and 2 * 150 batches give version 301; a lost or doubled patch would change the
  // sum.
  EXPECT_EQ(a.at("version"), 1 + 2 * kRounds);
  http.stop();
  http.wait();
}

}  // namespace
