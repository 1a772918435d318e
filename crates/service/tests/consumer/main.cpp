#include <api/recipients.hpp>
#include <common/debug.hpp>
#include <cstdio>
#include <runtime/startup.hpp>

int main() {
  service::db::Repository repository;
  service::db::Recipient recipient;
  recipient.id = "r-1";
  recipient.display_name = "Ada";
  (void)repository.upsert_recipient(std::move(recipient), 0);
  const auto snapshot = service::api::recipient_snapshot(repository, "r-1");
  const auto missing = service::api::recipient_snapshot(repository, "r-2");
  service::runtime::ServiceRuntime runtime;
  runtime.mark_started();
  std::printf("%s %s %s\n", snapshot ? snapshot->recipient_name.c_str() : "?",
              service::debug_string(missing.error()).c_str(),
              std::string(runtime.status().status).c_str());
  return snapshot && !missing ? 0 : 1;
}
