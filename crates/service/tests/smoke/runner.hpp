// The smoke suite's test framework: constant test descriptors handed to
// GoogleTest, the assertion forms the test bodies use, and the termination
// check that turns a body's end into a TestResult.
//
// Descriptors are constant data that live for the whole run. An assertion that
// fails throws AssertionFailure, which unwinds the body (releasing everything
// it built) up to the adapter, which reports it for that test alone. The
// assertion functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/debug.hpp"

namespace smoke {

// What a test entry returns: success, or failure with a message.
using TestResult = std::expected<void, std::string>;
using TestEntry = TestResult (*)();

struct MustNotFail {};
struct MustFail {};
struct MustFailWith {
  std::string_view message;  // a part of the failure's message
};
using ExpectedFailure = std::variant<MustNotFail, MustFail, MustFailWith>;

enum class TestKind { unit, integration };

// One registered test. Lines and columns are 1-based; end_column is one past
// the name's last column.
struct TestDescriptor {
  std::string_view name = {};
  bool ignored = false;
  std::optional<std::string_view> ignore_message = std::nullopt;
  std::string_view source_file = {};  // relative to the repository root
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  ExpectedFailure expected_failure = MustNotFail{};
  bool compile_fail = false;
  bool no_run = false;
  TestKind kind = TestKind::integration;
  TestEntry entry = nullptr;
};

// Keeps the command line for the runner. Call once, first thing in main.
void keep_command_line(int argc, char** argv);

// Registers `tests` with GoogleTest, in order, under the suite name
// "api_smoke_tests", and runs the selection the kept command line asks for.
// Returns when every test that ran passed; otherwise ends the process with a
// non-zero status. A descriptor the runner cannot honour (compile_fail) is
// refused before anything runs, with a message on stderr and status 2.
//
// Besides GoogleTest's own options the runner takes --smoke_stress=TxR: run
// every test that is not ignored or no-run R times on each of T threads at
// once (a load test of the bodies' independence), print a
// "N passed, M failed" summary and exit 0 only when none failed.
void test_main_static(std::span<const TestDescriptor* const> tests);

// The failure of an assertion form. Deliberately not a std::exception, so
// that a body's own catch (const std::exception&) cannot swallow it.
class AssertionFailure {
 public:
  AssertionFailure(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Status code 0 gives success; any other code gives failure with "the test
// returned a termination value with a non-zero status code (N) which
// indicates a failure".
[[nodiscard]] TestResult check_termination(std::int32_t status_code);

// The test entry of a body: runs it and applies the termination check to what
// it returns (nothing counts as status code 0).
template <auto Body>
TestResult test_entry() {
  if constexpr (std::is_void_v<decltype(Body())>) {
    Body();
    return check_termination(0);
  } else {
    return check_termination(Body());
  }
}

namespace detail {
[[noreturn]] void fail(std::string message, std::source_location where);

template <class L, class R>
bool values_equal(const L& left, const R& right) {
  // Flags compare as flags; std::cmp_equal takes no bool.
  if constexpr (std::is_same_v<L, bool> || std::is_same_v<R, bool>) {
    return left == right;
  } else if constexpr (std::is_integral_v<L> && std::is_integral_v<R>) {
    return std::cmp_equal(left, right);
  } else {
    return left == right;
  }
}
}  // namespace detail

// Passes when left == right. Fails with
//   assertion `left == right` failed\n  left: <debug>\n right: <debug>
template <service::DebugWritable L, service::DebugWritable R>
void assert_eq(const L& left, const R& right,
               std::source_location where = std::source_location::current()) {
  if (detail::values_equal(left, right)) return;
  using service::write_debug;  // with the types' own, found by argument-dependent lookup
  std::string message = "assertion `left == right` failed\n  left: ";
  write_debug(message, left);
  message += "\n right: ";
  write_debug(message, right);
  detail::fail(std::move(message), where);
}

// Passes when `holds`. Fails with "assertion failed: " and `condition`, the
// condition's text as the test states it.
inline void assert_that(bool holds, std::string_view condition,
                        std::source_location where = std::source_location::current()) {
  if (holds) return;
  detail::fail("assertion failed: " + std::string(condition), where);
}

// Yields the value of `result`. Fails with `text`, ": " and the error's debug
// form when it holds an error.
template <class T, service::DebugWritable E>
T expect_ok(std::expected<T, E> result, std::string_view text,
            std::source_location where = std::source_location::current()) {
  if (result.has_value()) return *std::move(result);
  using service::write_debug;
  std::string message{text};
  message += ": ";
  write_debug(message, result.error());
  detail::fail(std::move(message), where);
}

}  // namespace smoke

// Condition assertion whose message shows the condition as written.
#define SMOKE_ASSERT(condition) ::smoke::assert_that(static_cast<bool>(condition), #condition)
