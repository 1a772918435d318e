// Benchmarks of the PostgreSQL store beside the in-memory Repository, over
// stores of N items where every recipient has 10 packages of 10 active items:
//
//   BM_Snapshot/{memory,postgresql}/N   the bundle of a random recipient, and
//                                       its snapshot
//   BM_Upsert/{memory,postgresql}/N     an accepted rewrite of a random item
//
// Run with QUORBEL_BENCH_PG set to a libpq URI (tools/bench_pg.sh starts a
// throwaway server); the PostgreSQL runs also go on 4 threads, each with its
// own connection, for throughput (items_per_second is the sum).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "api/recipients.hpp"
#include "db/repository.hpp"
#include "pg_store.hpp"

namespace {

using namespace service;

std::string uri() {
  const char* u = std::getenv("QUORBEL_BENCH_PG");
  return u ? u : "";
}

// Ids as the seed of the HTTP benchmark spells them. (Appended piece by
// piece: GCC 12 at -O3 warns falsely on "literal" + std::string.)
std::string id_of(char kind, std::int64_t k, bool with_item) {
  std::string id(1, kind);
  id.append(std::to_string(k / 100)).append(1, '-').append(std::to_string(k / 10 % 10));
  if (with_item) id.append(1, '-').append(std::to_string(k % 10));
  return id;
}
std::string item_id(std::int64_t k) { return id_of('i', k, true); }
std::string package_id(std::int64_t k) { return id_of('p', k, false); }
std::string recipient_id(std::uint64_t r) {
  std::string id(1, 'r');
  return id.append(std::to_string(r));
}

// Every item's stored version, as this process (the one writer) left it;
// each thread of a run touches only its own share.
std::vector<db::Version> g_versions;

// The benchmark's records: every recipient has 10 packages of 10 items.
db::Batch batch_of(std::int64_t items) {
  db::Batch batch;
  for (std::int64_t r = 0; r < items / 100; ++r) {
    db::Recipient recipient;
    recipient.id = recipient_id(static_cast<std::uint64_t>(r));
    recipient.display_name = std::string("recipient ").append(std::to_string(r));
    recipient.quality_flags = {"imported"};
    batch.recipients.push_back(std::move(recipient));
  }
  for (std::int64_t k = 0; k < items; ++k) {
    if (k % 10 == 0) {
      batch.packages.push_back({.id = package_id(k),
                                .recipient_id = recipient_id(static_cast<std::uint64_t>(k / 100)),
                                .shipping_status = "Shipped"});
    }
    batch.items.push_back({.id = item_id(k),
                           .package_id = package_id(k),
                           .name = std::string("item ").append(std::to_string(k % 10)),
                           .active = true});
  }
  return batch;
}

// The database holds N items; loads them through the store when it holds
// another count.
bool load_postgresql(std::int64_t items) {
  static std::int64_t loaded = -1;
  if (loaded == items) return true;
  g_versions.assign(static_cast<std::size_t>(items), 1);
  pgstore::PgStore store(uri(), 1);
  if (!store.open() || !store.execute("TRUNCATE recipients, packages, items")) return false;
  const auto done = store.load(batch_of(items));
  if (!done || !std::holds_alternative<db::LoadReport>(*done)) return false;
  loaded = items;
  return true;
}

std::unique_ptr<db::Repository> memory_store(std::int64_t items) {
  auto repo = std::make_unique<db::Repository>();
  db::Batch batch = batch_of(items);
  for (auto& r : batch.recipients) (void)repo->upsert_recipient(std::move(r), 0);
  for (auto& p : batch.packages) (void)repo->upsert_package(std::move(p), 0);
  for (auto& i : batch.items) (void)repo->upsert_item(std::move(i), 0);
  return repo;
}

void BM_Snapshot_memory(benchmark::State& state) {
  const auto items = state.range(0);
  static std::int64_t built = -1;
  static std::unique_ptr<db::Repository> repo;
  if (built != items) repo = memory_store(items), built = items;
  std::mt19937_64 random(1);
  for (auto _ : state) {
    const auto r = recipient_id(random() % static_cast<std::uint64_t>(items / 100));
    auto snap = api::recipient_snapshot(*repo, r);
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Upsert_memory(benchmark::State& state) {
  const auto items = state.range(0);
  auto repo = memory_store(items);
  std::vector<db::Version> versions(static_cast<std::size_t>(items), 1);
  std::mt19937_64 random(2);
  for (auto _ : state) {
    const auto k = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(items));
    auto& v = versions[static_cast<std::size_t>(k)];
    const auto outcome = repo->upsert_item(
        {.id = item_id(k), .package_id = package_id(k), .name = "rewritten", .active = true}, v);
    ++v;
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Snapshot_postgresql(benchmark::State& state) {
  const auto items = state.range(0);
  if (state.thread_index() == 0 && !load_postgresql(items)) state.SkipWithError("cannot load");
  auto store = std::make_unique<pgstore::PgStore>(uri(), 1);
  if (const auto opened = store->open(); !opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 3);
  for (auto _ : state) {
    const auto r = recipient_id(random() % static_cast<std::uint64_t>(items / 100));
    auto bundle = store->recipient_bundle(r);
    if (!bundle || !*bundle) {
      state.SkipWithError("no bundle");
      break;
    }
    auto snap = api::snapshot_of_bundle(std::move(**bundle));
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each thread rewrites its own share of the items, reading the version it
// needs from its own count of passes, so every write is accepted.
void BM_Upsert_postgresql(benchmark::State& state) {
  const auto items = state.range(0);
  if (state.thread_index() == 0 && !load_postgresql(items)) state.SkipWithError("cannot load");
  auto store = std::make_unique<pgstore::PgStore>(uri(), 1);
  if (const auto opened = store->open(); !opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  const std::int64_t share = items / state.threads();
  const std::int64_t base = share * state.thread_index();
  std::int64_t next = 0;
  for (auto _ : state) {
    const std::int64_t k = base + (next++ % share) * 7919 % share;  // spread over the share
    db::Version& v = g_versions[static_cast<std::size_t>(k)];
    const auto outcome = store->upsert(
        db::Item{
            .id = item_id(k), .package_id = package_id(k), .name = "rewritten", .active = true},
        v);
    if (!outcome || !std::holds_alternative<db::Updated>(*outcome)) {
      state.SkipWithError("a write was not accepted");
      break;
    }
    ++v;
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr std::int64_t kSmall = 10'000;
constexpr std::int64_t kLarge = 1'000'000;

BENCHMARK(BM_Snapshot_memory)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Upsert_memory)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot_postgresql)->Arg(kSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Snapshot_postgresql)
    ->Arg(kSmall)
    ->Threads(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Upsert_postgresql)->Arg(kSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Upsert_postgresql)
    ->Arg(kSmall)
    ->Threads(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Snapshot_postgresql)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Snapshot_postgresql)
    ->Arg(kLarge)
    ->Threads(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Upsert_postgresql)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Upsert_postgresql)
    ->Arg(kLarge)
    ->Threads(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
