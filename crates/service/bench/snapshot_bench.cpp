// Benchmarks of the recipient snapshot and of writes, with and without the
// repository's recipient/package index, over stores of N items in which every
// recipient has 10 packages of 10 active items.
//
//   BM_Snapshot/full_walk/N   snapshot built from a walk of every package and item
//   BM_Snapshot/indexed/N     recipient_snapshot through the index
//   BM_CopyBundle/N           a bare deep copy of one recipient's records: the floor
//   BM_Upsert/{unindexed,indexed}/N      rewrite of a random item in place
//   BM_UpsertMove/{unindexed,indexed}/N  rewrite that moves it to another package
//
// Each snapshot asks for a random stored recipient. The upsert benchmarks
// report the heap bytes per stored item of each store (bytes_per_item,
// index_bytes_per_record), counted by the replaced global operator new.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "api/assemble.hpp"
#include "api/recipients.hpp"
#include "db/repository.hpp"
#include "db/versioned_write.hpp"
#include "repository_access.hpp"

// Live heap bytes, as the allocator sized each block.
namespace {
std::atomic<std::int64_t> g_live_bytes{0};
}

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace service;
using db::Item;
using db::Package;
using db::Recipient;
using db::Version;

constexpr std::int64_t kPackagesPerRecipient = 10;
constexpr std::int64_t kItemsPerPackage = 10;
constexpr std::int64_t kItemsPerRecipient = kPackagesPerRecipient * kItemsPerPackage;

std::string recipient_id(std::int64_t r) { return "rcp-" + std::to_string(r); }
std::string package_id(std::int64_t p) { return "pkg-" + std::to_string(p); }
std::string item_id(std::int64_t i) { return "itm-" + std::to_string(i); }

Recipient make_recipient(std::int64_t r) {
  Recipient recipient;
  recipient.id = recipient_id(r);
  recipient.display_name = "Recipient " + std::to_string(r);
  recipient.short_code = std::to_string(r % 10000);
  recipient.quality_flags = {"imported"};
  return recipient;
}
Package make_package(std::int64_t p) {
  return {.id = package_id(p),
          .recipient_id = recipient_id(p / kPackagesPerRecipient),
          .shipping_status = p % 3 == 0 ? std::optional<std::string>("In Transit") : std::nullopt,
          .note = std::nullopt};
}
Item make_item(std::int64_t i, std::int64_t package) {
  return {.id = item_id(i),
          .package_id = package_id(package),
          .name = "Item " + std::to_string(i),
          .active = true};
}
std::int64_t home_package(std::int64_t i) { return i / kItemsPerPackage; }

// The store without the index: the three maps under the same versioned write.
struct UnindexedStore {
  db::detail::RecordMap<db::Stored<Recipient>> recipients;
  db::detail::RecordMap<db::Stored<Package>> packages;
  db::detail::RecordMap<db::Stored<Item>> items;
  db::WriteNumber last_write = 0;

  db::UpsertOutcome upsert_recipient(Recipient r, Version e) {
    return write(recipients, std::move(r), e);
  }
  db::UpsertOutcome upsert_package(Package p, Version e) {
    return write(packages, std::move(p), e);
  }
  db::UpsertOutcome upsert_item(Item i, Version e) { return write(items, std::move(i), e); }

 private:
  template <class Record>
  db::UpsertOutcome write(db::detail::RecordMap<db::Stored<Record>>& map, Record record,
                          Version e) {
    return db::detail::versioned_write(
        map, std::move(record), e, ++last_write,
        [](const db::Stored<Record>*, const Record&, db::Stored<Record>&, const db::Text&) {});
  }
};

// A filled store, the heap bytes it took, and the versions the writes track.
template <class Store>
struct Filled {
  std::unique_ptr<Store> store;
  std::int64_t heap_bytes = 0;
  std::vector<Version> item_versions;
};

template <class Store>
Filled<Store> fill(std::int64_t items) {
  const std::int64_t recipients = items / kItemsPerRecipient;
  const std::int64_t before = g_live_bytes.load();
  Filled<Store> filled{std::make_unique<Store>(), 0, std::vector<Version>(items, 1)};
  Store& store = *filled.store;
  for (std::int64_t r = 0; r < recipients; ++r) (void)store.upsert_recipient(make_recipient(r), 0);
  for (std::int64_t p = 0; p < recipients * kPackagesPerRecipient; ++p) {
    (void)store.upsert_package(make_package(p), 0);
  }
  for (std::int64_t i = 0; i < items; ++i)
    (void)store.upsert_item(make_item(i, home_package(i)), 0);
  filled.heap_bytes =
      g_live_bytes.load() - before - items * static_cast<std::int64_t>(sizeof(Version));
  return filled;
}

// One store of each kind per size, built on first use and kept for the run.
template <class Store>
Filled<Store>& store_of(std::int64_t items) {
  static std::map<std::int64_t, Filled<Store>> stores;
  auto it = stores.find(items);
  if (it == stores.end()) it = stores.emplace(items, fill<Store>(items)).first;
  return it->second;
}

// Random stored recipient ids, drawn before timing starts.
std::vector<std::string> random_recipients(std::int64_t items) {
  std::mt19937_64 random(42);
  std::vector<std::string> ids(4096);
  for (auto& id : ids)
    id = recipient_id(static_cast<std::int64_t>(random() % (items / kItemsPerRecipient)));
  return ids;
}

void BM_Snapshot_full_walk(benchmark::State& state) {
  const db::Repository& repo = *store_of<db::Repository>(state.range(0)).store;
  const auto ids = random_recipients(state.range(0));
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& id = ids[next++ % ids.size()];
    auto snapshot = api::detail::assemble_snapshot(*test_support::full_walk_bundle(repo, id));
    benchmark::DoNotOptimize(snapshot);
  }
}

void BM_Snapshot_indexed(benchmark::State& state) {
  const db::Repository& repo = *store_of<db::Repository>(state.range(0)).store;
  const auto ids = random_recipients(state.range(0));
  std::size_t next = 0;
  for (auto _ : state) {
    auto snapshot = api::recipient_snapshot(repo, ids[next++ % ids.size()]);
    benchmark::DoNotOptimize(snapshot);
  }
}

// The same records as a bundle, copied from pointers gathered in advance.
void BM_CopyBundle(benchmark::State& state) {
  const db::Repository& repo = *store_of<db::Repository>(state.range(0)).store;
  using Access = test_support::RepositoryAccess;
  struct Refs {
    const Recipient* recipient;
    std::vector<const Package*> packages;
    std::vector<const Item*> items;
  };
  std::map<std::string, Refs> by_recipient;
  for (const auto& [id, recipient] : Access::recipients(repo))
    by_recipient[id].recipient = &recipient;
  for (const auto& [id, package] : Access::packages(repo)) {
    by_recipient[package.recipient_id].packages.push_back(&package);
  }
  for (const auto& [id, item] : Access::items(repo)) {
    const Package& parent = Access::packages(repo).find(item.package_id)->second;
    by_recipient[parent.recipient_id].items.push_back(&item);
  }
  std::vector<const Refs*> picks;
  for (const std::string& id : random_recipients(state.range(0)))
    picks.push_back(&by_recipient[id]);

  std::size_t next = 0;
  for (auto _ : state) {
    const Refs& refs = *picks[next++ % picks.size()];
    db::RecipientBundle bundle{.recipient = *refs.recipient, .packages = {}, .items = {}};
    bundle.packages.reserve(refs.packages.size());
    for (const Package* p : refs.packages) bundle.packages.push_back(*p);
    for (const Item* i : refs.items) bundle.items.push_back(*i);
    benchmark::DoNotOptimize(bundle);
  }
}

// Accepted rewrites of random items; with `move`, each write sends the item
// to the next package of its recipient and the following one brings it back.
template <class Store, bool Move>
void upsert(benchmark::State& state) {
  const std::int64_t items = state.range(0);
  Filled<Store>& filled = store_of<Store>(items);
  // The records to write, built before timing: each pick at home and moved.
  struct Pick {
    std::int64_t index;
    Item at_home;
    Item moved;
  };
  std::mt19937_64 random(7);
  std::vector<Pick> picks;
  for (int k = 0; k < 4096; ++k) {
    const auto i = static_cast<std::int64_t>(random() % items);
    const std::int64_t home = home_package(i);
    const std::int64_t next_door =
        home - home % kPackagesPerRecipient + (home + 1) % kPackagesPerRecipient;
    picks.push_back({i, make_item(i, home), make_item(i, Move ? next_door : home)});
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const Pick& pick = picks[next++ % picks.size()];
    Version& version = filled.item_versions[pick.index];
    // Odd versions stand at home, so the write after one moves the item away.
    Item record = version % 2 == 1 ? pick.moved : pick.at_home;
    auto outcome = filled.store->upsert_item(std::move(record), version);
    benchmark::DoNotOptimize(outcome);
    ++version;
  }
  const std::int64_t records = items + items / kItemsPerPackage + items / kItemsPerRecipient;
  state.counters["bytes_per_item"] =
      static_cast<double>(filled.heap_bytes) / static_cast<double>(items);
  if constexpr (std::is_same_v<Store, db::Repository>) {
    const std::int64_t plain = store_of<UnindexedStore>(items).heap_bytes;
    state.counters["index_bytes_per_record"] =
        static_cast<double>(filled.heap_bytes - plain) / static_cast<double>(records);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1'000, 10'000, 100'000, 1'000'000}) b->Arg(n);
}

BENCHMARK(BM_Snapshot_full_walk)->Name("BM_Snapshot/full_walk")->Apply(sizes);
BENCHMARK(BM_Snapshot_indexed)->Name("BM_Snapshot/indexed")->Apply(sizes);
BENCHMARK(BM_CopyBundle)->Apply(sizes);
BENCHMARK(upsert<UnindexedStore, false>)->Name("BM_Upsert/unindexed")->Apply(sizes);
BENCHMARK(upsert<db::Repository, false>)->Name("BM_Upsert/indexed")->Apply(sizes);
BENCHMARK(upsert<UnindexedStore, true>)->Name("BM_UpsertMove/unindexed")->Apply(sizes);
BENCHMARK(upsert<db::Repository, true>)->Name("BM_UpsertMove/indexed")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
