/*
 * Checks the health answer and the life of a ServiceRuntime, which is "starting" when built and
 * "ok" once mark_started has run. That call also records a successful sync, which sets the time,
 * clears the message and ends the outdated state. Settings, sync span and counter must come
 * through unchanged, so expect_startup_settings is called both before and after it. Each test
 * makes its own runtime, and none relies on another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/health.hpp"
#include "runtime/startup.hpp"

namespace {

using service::runtime::health;
using service::runtime::HealthStatus;
using service::runtime::ServiceRuntime;
using service::runtime::Span;

// The service name is the same whatever the status word, so it is checked along with every answer.
void expect_status(const HealthStatus& status, std::string_view word) {
  EXPECT_EQ(status.status, word);
  EXPECT_EQ(status.service, "quorbel-service");
}

TEST(Health, AlwaysOkForTheService) {
  // Repeated calls must give the same answer, so health() may not depend on how often it was
  // asked.
  for (int call = 0; call < 3; ++call) {
    const HealthStatus answer = health();
    expect_status(answer, "ok");
    EXPECT_EQ(answer.status.size(), 2U);
    EXPECT_EQ(answer.service.size(), 15U);
  }
  const std::string own_ok = "ok";  // compared by content, not by identity
  EXPECT_EQ(health().status, own_ok);
}

// Everything that construction fixes and no later call changes.
void expect_startup_settings(const ServiceRuntime& runtime) {
  const auto& config = runtime.settings().config;
  // Spans are compared as whole values, seconds and nanoseconds together; a stray fraction of a
  // second would fail these checks.
  EXPECT_EQ(config.span_a, Span::from_seconds(300));
  EXPECT_EQ(config.span_b, Span::from_seconds(240));
  EXPECT_EQ(config.span_c, Span::from_seconds(900));
  EXPECT_EQ(config.group.span_d, Span::from_seconds(15));
  EXPECT_EQ(config.group.span_e, Span::from_seconds(120));
  EXPECT_EQ(config.group.count, 3U);
  EXPECT_EQ(config.span_a.nanoseconds, 0U);
  EXPECT_EQ(runtime.settings().derived_span, Span::from_seconds(300));
  // 43'200 seconds are 12 hours. The extra parentheses keep the comma in the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(runtime.sync().span, (Span{43'200, 0}));
  EXPECT_EQ(runtime.counter(), 0U);
}

TEST(ServiceRuntime, StartsAsStartUpLeavesIt) {
  const ServiceRuntime runtime;
  EXPECT_FALSE(runtime.started());
  expect_startup_settings(runtime);
  const auto& status = runtime.sync().status;
  // Before any sync the state is outdated, has no success time and explains itself with a message.
  // All three change together in mark_started.
  EXPECT_TRUE(status.outdated);
  EXPECT_FALSE(status.last_success_at);
  // The message is optional, so its presence has to be settled before the lines below dereference
  // it.
  ASSERT_TRUE(status.message);
  EXPECT_EQ(*status.message, "sync has not run yet");
  EXPECT_EQ(status.message->size(), 20U);
}

TEST(ServiceRuntime, ReportsStartingUntilMarkedStarted) {
  const ServiceRuntime runtime;
  expect_status(runtime.status(), "starting");
  expect_status(runtime.status(), "starting");  // asking again changes nothing
  EXPECT_FALSE(runtime.started());
}

TEST(ServiceRuntime, MarkStartedRecordsASyncAtTheCurrentTime) {
  ServiceRuntime runtime;
  // The recorded time is not known in advance, so it is bracketed by a clock reading on each side
  // of the call. The comparisons allow equality because the clock may not advance in between.
  const auto before = std::chrono::system_clock::now();
  runtime.mark_started();
  const auto after = std::chrono::system_clock::now();

  EXPECT_TRUE(runtime.started());
  const auto& status = runtime.sync().status;
  EXPECT_FALSE(status.outdated);
  EXPECT_FALSE(status.message);  // absent, not an empty text
  ASSERT_TRUE(status.last_success_at);
  EXPECT_LE(before, *status.last_success_at);
  EXPECT_LE(*status.last_success_at, after);
  expect_startup_settings(runtime);

  const HealthStatus answer = runtime.status();
  expect_status(answer, "ok");
  // Once started, the runtime's own status must match the free function health() in both fields.
  EXPECT_EQ(answer.status, health().status);
  EXPECT_EQ(answer.service, health().service);
}

TEST(ServiceRuntime, SecondMarkStartedOnlyReplacesTheSuccessTime) {
  ServiceRuntime runtime;
  runtime.mark_started();
  // The time point is copied out here, since the second call replaces the stored one.
  const auto first = *runtime.sync().status.last_success_at;
  // The pause lets the clock move on. Without it both calls could read the same time, and the
  // strict comparison with `first` would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto before_second = std::chrono::system_clock::now();
  runtime.mark_started();

  const auto& status = runtime.sync().status;
  ASSERT_TRUE(status.last_success_at);
  EXPECT_GE(*status.last_success_at, before_second);
  EXPECT_GT(*status.last_success_at, first);
  EXPECT_FALSE(status.outdated);
  EXPECT_FALSE(status.message);
  expect_startup_settings(runtime);
  expect_status(runtime.status(), "ok");
}

TEST(ServiceRuntime, TwoRuntimesAreIndependent) {
  ServiceRuntime first;
  const ServiceRuntime second;
  EXPECT_EQ(first.settings().config.span_a, second.settings().config.span_a);

  // Only the first runtime is marked. Any state shared between the two would turn the second one's
  // status to "ok" or clear its message.
  first.mark_started();
  expect_status(first.status(), "ok");
  expect_status(second.status(), "starting");
  EXPECT_FALSE(second.started());
  ASSERT_TRUE(second.sync().status.message);
  EXPECT_EQ(*second.sync().status.message, "sync has not run yet");
  expect_startup_settings(second);
}

TEST(SyncState, RecordSuccessChangesOnlyTheStatus) {
  // The 7 seconds differ from the span that a ServiceRuntime sets up, so a success that reset the
  // span to that value would be noticed.
  service::runtime::SyncState sync(Span::from_seconds(7));
  // The caller passes the time in, so the check can ask for this exact value and needs no range
  // around it.
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}};
  sync.record_success(at);
  EXPECT_EQ(sync.span, Span::from_seconds(7));
  EXPECT_EQ(sync.status.last_success_at, at);
  EXPECT_FALSE(sync.status.message);
  EXPECT_FALSE(sync.status.outdated);
}

}  // namespace
