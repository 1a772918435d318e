// The smoke suite of the service library: the health endpoint, the runtime's
// start-up status, and a recipient read back through its snapshot.
#include "api/recipients.hpp"
#include "runtime/startup.hpp"
#include "smoke/runner.hpp"

namespace {

// The health endpoint reports the service as up.
void api_smoke_tests_health_endpoint() {
  smoke::assert_eq(service::runtime::health().status, "ok");
}

// The runtime reports "starting" until start-up completes, and the health
// endpoint's "ok" from then on.
void api_smoke_tests_service_runtime_status() {
  service::runtime::ServiceRuntime runtime;
  smoke::assert_eq(runtime.status().status, "starting");
  runtime.mark_started();
  smoke::assert_eq(runtime.status().status, "ok");
}

// A recipient, a package and an item written into a fresh store come back.
void api_smoke_tests_recipient_snapshot() {
  using namespace service::db;
  Repository repository;

  Recipient recipient{
      .id = "uuid-recipient-2",
      .external_ref = "gh-item-2",
      .detail_1 = std::nullopt,
      .detail_2 = std::nullopt,
      .display_name = "smoke_user",
      .short_code = "9988",
      .quality_flags = {"shopify_customer_id"},
      .marked_detail = MarkedDetail{},
      .extra_detail = ExtraDetail{},
      .version = 0,
      .detail_3 = std::nullopt,
      .detail_4 = std::nullopt,
      .detail_5 = std::nullopt,
      .extra_list_1 = {},
      .extra_list_2 = {},
  };
  Package package{
      .id = "uuid-package-2",
      .recipient_id = "uuid-recipient-2",
      .shipping_status = "Not Shipped",
      .note = std::nullopt,
      .extra_list = {},
      .version = 0,
  };
  Item item{
      .id = "uuid-item-2",
      .package_id = "uuid-package-2",
      .name = "Smoke Item",
      .detail_1 = std::nullopt,
      .detail_2 = std::nullopt,
      .active = true,
      .version = 0,
  };

  const UpsertOutcome first_write = Updated{.new_version = 1};
  smoke::assert_eq(repository.upsert_recipient(std::move(recipient), 0), first_write);
  smoke::assert_eq(repository.upsert_package(std::move(package), 0), first_write);
  smoke::assert_eq(repository.upsert_item(std::move(item), 0), first_write);

  const service::api::RecipientSnapshot snap = smoke::expect_ok(
      service::api::recipient_snapshot(repository, "uuid-recipient-2"), "snapshot");
  smoke::assert_eq(snap.recipient_name, "smoke_user");
  smoke::assert_eq(snap.package_count, 1);
  smoke::assert_eq(snap.item_count, 1);
  smoke::assert_eq(snap.display_name, OptionalText{"smoke_user"});
  smoke::assert_eq(snap.item_names, TextList{"Smoke Item"});
  smoke::assert_that(snap.notes.empty(), "snap.notes.is_empty()");
  SMOKE_ASSERT(!snap.stale);
  SMOKE_ASSERT(snap.partial_data);
}

// The descriptor of a body whose name stands at `line`, after "void ".
constexpr smoke::TestDescriptor describe(std::string_view name, std::uint32_t line,
                                         smoke::TestEntry entry) {
  constexpr std::uint32_t kNameColumn = 6;
  return {
      .name = name,
      .source_file = "crates/service/tests/api_smoke_tests.cpp",
      .start_line = line,
      .start_column = kNameColumn,
      .end_line = line,
      .end_column = kNameColumn + static_cast<std::uint32_t>(name.size()),
      .entry = entry,
  };
}

constexpr smoke::TestDescriptor kHealthEndpoint = describe(
    "api_smoke_tests_health_endpoint", 10, &smoke::test_entry<&api_smoke_tests_health_endpoint>);
constexpr smoke::TestDescriptor kRecipientSnapshot =
    describe("api_smoke_tests_recipient_snapshot", 24,
             &smoke::test_entry<&api_smoke_tests_recipient_snapshot>);
constexpr smoke::TestDescriptor kServiceRuntimeStatus =
    describe("api_smoke_tests_service_runtime_status", 16,
             &smoke::test_entry<&api_smoke_tests_service_runtime_status>);

// In byte order of the names, not the order of the bodies above.
constexpr const smoke::TestDescriptor* kTests[] = {&kHealthEndpoint, &kRecipientSnapshot,
                                                   &kServiceRuntimeStatus};

void suite_main() { smoke::test_main_static(kTests); }

}  // namespace

int main(int argc, char** argv) {
  smoke::keep_command_line(argc, argv);
  suite_main();
  return 0;
}
