#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "connection.hpp"
#include "errors.hpp"
#include "schema.hpp"
#include "wire.hpp"

namespace pgstore::detail {

using db::StoreError;
using namespace std::chrono_literals;

Result<db::LoadOutcome> Connection::load(const db::Batch& batch) {
  if (auto open = ensure_open(); !open) return std::unexpected(std::move(open.error()));
  // The deadline grows with the batch: about 20 µs a record on top.
  std::size_t records = 0;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    records += batch.of<Record>().size();
  });
  const auto budget = timeout_ + std::chrono::milliseconds(records / 50);
  const std::string ms = std::to_string(budget.count());
  const std::string setup = "BEGIN; SET LOCAL statement_timeout = " + ms +
                            "; SET LOCAL lock_timeout = " + ms + ";\n" + staging_tables();
  // Any failure below drops the connection, which rolls the transaction back.
  if (auto begun = exec(setup.c_str(), budget); !begun) return lose(std::move(begun.error()));
  std::optional<StoreError> copy_failed;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    if (copy_failed) return;
    if (auto copied = copy_in<Record>(batch.of<Record>(), budget); !copied) {
      copy_failed = std::move(copied.error());
    }
  });
  if (copy_failed) return lose(std::move(*copy_failed));
  if (auto analysed = exec(("ANALYZE " + table_list("staged_")).c_str(), budget); !analysed) {
    return lose(std::move(analysed.error()));
  }

  // What is already stored is skipped; then whatever is stored with other
  // fields, by this load's start or by a writer that committed meanwhile
  // (the inserts waited for it), refuses the load.
  const auto counts = insert_counts(insert_staged_all(), budget);
  if (!counts) return lose(counts.error());
  auto differ = await(PQsendQueryParams(conn_.get(), differing_query().c_str(), 0, nullptr, nullptr,
                                        nullptr, nullptr, 1),
                      budget);
  if (!differ) return lose(std::move(differ.error()));
  db::LoadRefused refused;
  bool refuse = false;
  for (int i = 0; i < PQntuples(differ->get()); ++i) {
    const Row row(differ->get(), i);
    if (row.null(1)) continue;
    const auto kind = static_cast<std::size_t>(row.integer(0));
    if (kind >= db::kRecordKinds) return lose(unavailable("unexpected kind in a load"));
    refused.first_differing[kind] = static_cast<std::size_t>(row.integer(1));
    refuse = true;
  }
  if (refuse) {
    if (auto rolled = exec("ROLLBACK", budget); !rolled) return lose(std::move(rolled.error()));
    return refused;
  }

  db::LoadReport report;
  report.written = *counts;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    report.skipped[db::kind_index<Record>] =
        batch.of<Record>().size() - report.written[db::kind_index<Record>];
  });
  const bool wrote = report.written != std::array<std::size_t, db::kRecordKinds>{};
  if (wrote) {
    if (auto raised = exec(kRaiseLoaded, budget); !raised) return lose(std::move(raised.error()));
  }
  // Fresh statistics in the same transaction, or the planner would take
  // the new rows for none.
  if (wrote) {
    if (auto analysed = exec(("ANALYZE " + table_list()).c_str(), budget); !analysed) {
      return lose(std::move(analysed.error()));
    }
  }
  if (auto committed = exec("COMMIT", budget); !committed) return lose(committed.error());
  // Then the work the first readers of new rows (hint bits) and
  // autovacuum would do, done before the load answers. It changes no
  // data, so its failure is not the load's.
  if (wrote) {
    bool done = static_cast<bool>(exec(("SET statement_timeout = " + ms).c_str(), budget));
    done = done && static_cast<bool>(exec(("VACUUM " + table_list()).c_str(), budget));
    const auto reset =
        exec(("SET statement_timeout = " + std::to_string(timeout_.count())).c_str(), timeout_);
    if (!done || !reset) lose_quietly();  // the session's settings are unknown: start afresh
  }
  return report;
}
Result<std::array<std::size_t, db::kRecordKinds>> Connection::insert_counts(
    const std::string& sql, std::chrono::milliseconds budget) {
  std::array<std::size_t, db::kRecordKinds> counts{};
  std::size_t at = 0;
  auto done = await(PQsendQuery(conn_.get(), sql.c_str()), budget, [&](const PGresult* r) {
    if (at < counts.size())
      counts[at++] = std::strtoull(PQcmdTuples(const_cast<PGresult*>(r)), nullptr, 10);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return counts;
}

template <class Record>
Result<void> Connection::copy_in(const std::vector<Record>& records,
                                 std::chrono::milliseconds budget) {
  if (records.empty()) return {};
  const auto deadline = std::chrono::steady_clock::now() + budget + 1s;
  PGconn* conn = conn_.get();
  if (PQsendQuery(conn, copy_into_staging<Record>().c_str()) == 0) {
    return std::unexpected(failure(nullptr, conn));
  }
  // Wait for the server to enter COPY IN.
  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (auto error = detail::wait(conn, deadline, POLLIN))
        return std::unexpected(std::move(*error));
    }
    PgResult r(PQgetResult(conn));
    if (!r) return std::unexpected(unavailable("COPY did not start"));
    if (PQresultStatus(r.get()) == PGRES_COPY_IN) break;
    return std::unexpected(failure(r.get(), conn));
  }
  const std::string data = copy_data(records);
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    const int put = PQputCopyData(conn, data.data() + at, static_cast<int>(n));
    if (put < 0) return std::unexpected(failure(nullptr, conn));
    if (put == 0) {
      if (auto error = detail::wait(conn, deadline, POLLOUT))
        return std::unexpected(std::move(*error));
      continue;
    }
    at += n;
    // Hand each chunk to the socket before the next, so that libpq's
    // buffer stays at about a chunk.
    for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
      if (flushed < 0) return std::unexpected(failure(nullptr, conn));
      if (auto error = detail::wait(conn, deadline, POLLOUT))
        return std::unexpected(std::move(*error));
    }
  }
  for (int ended = PQputCopyEnd(conn, nullptr); ended != 1; ended = PQputCopyEnd(conn, nullptr)) {
    if (ended < 0) return std::unexpected(failure(nullptr, conn));
    if (auto error = detail::wait(conn, deadline, POLLOUT))
      return std::unexpected(std::move(*error));
  }
  auto finished = await(1, budget);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

}  // namespace pgstore::detail
