/*
 * Checks the smoke assertions by letting them fail on purpose and looking at what they raise. The
 * helper failure_of turns a thrown AssertionFailure into an optional value, whose message and
 * source position the tests then compare with the exact expected text. The remaining tests cover
 * how a test body's return value becomes a TestResult, where zero or no value at all means
 * success.
 */
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "api/errors.hpp"
#include "db/repository.hpp"
#include "smoke/runner.hpp"

namespace {

using smoke::AssertionFailure;

// Runs `assertion` and returns the failure it raised, if any.
template <class F>
std::optional<AssertionFailure> failure_of(F&& assertion) {
  // Only AssertionFailure is caught. Any other exception passes through to GoogleTest, which by
  // default reports it as a failure of the running test.
  try {
    assertion();
  } catch (const AssertionFailure& failure) {
    // The exception object ends with this handler, so the caller gets a copy.
    return failure;
  }
  return std::nullopt;
}

TEST(AssertEq, PassesOnEqualValues) {
  // The two sides may differ in type: a view is compared with a literal by content, and in the
  // next check an unsigned 64-bit count with an int.
  EXPECT_FALSE(failure_of([] { smoke::assert_eq(std::string_view{"ok"}, "ok"); }));
  EXPECT_FALSE(failure_of([] { smoke::assert_eq(std::uint64_t{1}, 1); }));
  EXPECT_FALSE(failure_of([] { smoke::assert_eq(true, true); }));
  EXPECT_FALSE(failure_of([] { smoke::assert_eq(false, false); }));
  EXPECT_FALSE(failure_of(
      [] { smoke::assert_eq(std::optional<std::string>{"a"}, std::optional<std::string>{"a"}); }));
}

TEST(AssertEq, MessageShowsBothDebugForms) {
  struct Case {
    const char* what;
    std::optional<AssertionFailure> failure;
    const char* message;
  };
  // Every assertion runs while this array is being built; the loop below only compares the
  // captured messages. Texts are quoted, numbers and flags are bare, and an optional shows as None
  // or Some(...).
  const Case cases[] = {
      {"texts", failure_of([] { smoke::assert_eq(std::string_view{"starting"}, "ok"); }),
       "assertion `left == right` failed\n  left: \"starting\"\n right: \"ok\""},
      {"counts", failure_of([] { smoke::assert_eq(std::uint64_t{0}, 1); }),
       "assertion `left == right` failed\n  left: 0\n right: 1"},
      {"flags", failure_of([] { smoke::assert_eq(false, true); }),
       "assertion `left == right` failed\n  left: false\n right: true"},
      {"optional texts", failure_of([] {
         smoke::assert_eq(std::optional<std::string>{}, std::optional<std::string>{"smoke_user"});
       }),
       "assertion `left == right` failed\n  left: None\n right: Some(\"smoke_user\")"},
      {"lists", failure_of([] {
         smoke::assert_eq(std::vector<std::string>{}, std::vector<std::string>{"Smoke Item"});
       }),
       "assertion `left == right` failed\n  left: []\n right: [\"Smoke Item\"]"},
      {"outcomes", failure_of([] {
         smoke::assert_eq(service::db::UpsertOutcome{service::db::Conflict{0, 1}},
                          service::db::UpsertOutcome{service::db::Updated{1}});
       }),
       "assertion `left == right` failed\n  left: Conflict { expected: 0, actual: 1 }\n"
       " right: Updated { new_version: 1 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ASSERT_TRUE leaves the test at once, so the message is not read from an empty optional when
    // an assertion failed to raise.
    ASSERT_TRUE(c.failure);
    EXPECT_EQ(c.failure->message(), c.message);
  }
}

TEST(AssertEq, CarriesThePositionOfTheAssertion) {
  // This statement and the next must stay on adjacent lines, as the expected position is computed
  // as one line below `here`.
  const std::source_location here = std::source_location::current();
  const auto failure = failure_of([] { smoke::assert_eq(1, 2); });  // same line as `here` + 1
  ASSERT_TRUE(failure);
  // The file name is the path as the compiler was given it, so this check needs a build that
  // passes the path relative to the repository root.
  EXPECT_STREQ(failure->where().file_name(), "crates/service/tests/runner_test.cpp");
  EXPECT_EQ(failure->where().line(), here.line() + 1);
  EXPECT_GT(failure->where().column(), 0U);
}

TEST(AssertThat, MessageQuotesTheCondition) {
  const bool stale = true;
  // The macro supplies the source text of its condition as the message; with assert_that, further
  // down, the caller passes the text itself.
  const auto failure = failure_of([&] { SMOKE_ASSERT(!stale); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "assertion failed: !stale");
  EXPECT_FALSE(failure_of([] { smoke::assert_that(true, "never shown"); }));
  const auto stated = failure_of([] { smoke::assert_that(false, "snap.notes.is_empty()"); });
  ASSERT_TRUE(stated);
  EXPECT_EQ(stated->message(), "assertion failed: snap.notes.is_empty()");
}

TEST(ExpectOk, YieldsTheValueOrFailsWithTheErrorsDebugForm) {
  using Result = std::expected<int, service::api::ApiError>;
  // Starting from 0 makes the 7 below proof that expect_ok handed back the value held in the
  // result.
  int value = 0;
  EXPECT_FALSE(failure_of([&] { value = smoke::expect_ok(Result{7}, "snapshot"); }));
  EXPECT_EQ(value, 7);

  // The result is built in its error state. The text passed as second argument becomes the prefix
  // of the message, followed by the error's debug form.
  const auto failure = failure_of([] {
    (void)smoke::expect_ok(
        Result{std::unexpect, service::api::NotFound{"recipient uuid-recipient-2 not found"}},
        "snapshot");
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "snapshot: NotFound(\"recipient uuid-recipient-2 not found\")");
}

TEST(Assertions, FailureUnwindsAndReleasesWhatTheBodyBuilt) {
  // A weak pointer does not keep the string alive. It can expire only if leaving the lambda by the
  // exception destroyed `owned`, the sole strong reference.
  std::weak_ptr<std::string> watch;
  const auto failure = failure_of([&] {
    auto owned = std::make_shared<std::string>("built by the body");
    watch = owned;
    smoke::assert_eq(1, 2);
    owned->clear();  // not reached
  });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(watch.expired());
}

TEST(TerminationCheck, ZeroIsSuccessAnyOtherCodeAFailure) {
  EXPECT_TRUE(smoke::check_termination(0));
  // A negative code counts as a failure too, and its sign has to appear in the message.
  for (const auto& [code, message] : {
           std::pair{1,
                     "the test returned a termination value with a non-zero status code (1) "
                     "which indicates a failure"},
           std::pair{-3,
                     "the test returned a termination value with a non-zero status code (-3) "
                     "which indicates a failure"},
       }) {
    SCOPED_TRACE(code);
    const smoke::TestResult result = smoke::check_termination(code);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), message);
  }
}

// The two bodies cover both return kinds: one without a value, which counts as success, and one
// whose value goes through the termination check.
void returns_normally() {}
int returns_status_two() { return 2; }

TEST(TestEntry, AppliesTheTerminationCheckToTheBody) {
  EXPECT_TRUE(smoke::test_entry<&returns_normally>());
  const smoke::TestResult failed = smoke::test_entry<&returns_status_two>();
  // ASSERT_FALSE guards the next check, since reading error() from a result that holds success is
  // undefined.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "the test returned a termination value with a non-zero status code (2) which "
            "indicates a failure");
}

}  // namespace
