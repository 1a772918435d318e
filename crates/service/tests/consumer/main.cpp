// The README's tour of the API, built against the installed package.
#include <api/recipients.hpp>
#include <common/debug.hpp>
#include <cstdio>
#include <runtime/startup.hpp>

// Exit code 0 means the snapshot showed the expected values, so the run doubles as a check.
int main() {
  using namespace service;

  db::Repository repo;
  db::Recipient ada;
  ada.id = "r-1";
  ada.display_name = "Ada";
  ada.quality_flags = {"stale"};
  const db::UpsertOutcome first = repo.upsert_recipient(std::move(ada), 0);
  // Expected version 0 means a new record, but r-1 is already stored, so this shows the conflict
  // outcome.
  const db::UpsertOutcome again = repo.upsert_recipient(db::Recipient{.id = "r-1"}, 0);
  (void)repo.upsert_package({.id = "p-1", .recipient_id = "r-1", .shipping_status = "Shipped"}, 0);
  (void)repo.upsert_item({.id = "i-1", .package_id = "p-1", .name = "Lamp", .active = true}, 0);

  const auto snap = api::recipient_snapshot(repo, "r-1");
  const auto missing = api::recipient_snapshot(repo, "r-2");
  runtime::ServiceRuntime rt;
  // Must be read before mark_started, so that the printed line shows the change of status.
  const auto before = rt.status().status;
  rt.mark_started();

  std::printf("%s %s %s %s %s %s->%s\n", debug_string(first).c_str(), debug_string(again).c_str(),
              debug_string(snap->recipient_name).c_str(), debug_string(snap->item_names).c_str(),
              debug_string(missing.error()).c_str(), std::string(before).c_str(),
              std::string(rt.status().status).c_str());
  // The flag "stale" set on the recipient accounts for the first two conditions, the package for
  // the third.
  return snap->stale && snap->partial_data && snap->shipping_status == "Shipped" ? 0 : 1;
}
