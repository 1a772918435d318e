#include "runner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace smoke {
namespace {

constexpr const char* kSuiteName = "api_smoke_tests";

std::vector<char*> kept_arguments;

struct Failure {
  std::string message;
  std::optional<std::source_location> where;  // set for a failed assertion
};

// Runs one entry to its end: nullopt on success, else how it failed.
std::optional<Failure> run_entry(TestEntry entry) {
  try {
    TestResult result = entry();
    if (result) return std::nullopt;
    return Failure{std::move(result.error()), std::nullopt};
  } catch (const AssertionFailure& failure) {
    return Failure{failure.message(), failure.where()};
  } catch (const std::exception& error) {
    return Failure{std::string("the test ended with an exception: ") + error.what(), std::nullopt};
  } catch (...) {
    return Failure{"the test ended with an exception of an unknown type", std::nullopt};
  }
}

// Reports at the assertion's position, or else at the test's own.
void report(const Failure& failure, const TestDescriptor& test) {
  if (!failure.where) {
    const std::string file(test.source_file);
    ADD_FAILURE_AT(file.c_str(), static_cast<int>(test.start_line)) << failure.message;
    return;
  }
  const std::source_location& at = *failure.where;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << failure.message << "\n  at " << at.file_name() << ':' << at.line() << ':' << at.column();
}

class DescriptorTest : public testing::Test {
 public:
  explicit DescriptorTest(const TestDescriptor& descriptor) : descriptor_(descriptor) {}

  void TestBody() override {
    const TestDescriptor& d = descriptor_;
    RecordProperty("start_line", static_cast<int>(d.start_line));
    RecordProperty("start_column", static_cast<int>(d.start_column));
    RecordProperty("end_line", static_cast<int>(d.end_line));
    RecordProperty("end_column", static_cast<int>(d.end_column));
    if (d.ignored) {
      GTEST_SKIP() << "ignored" << (d.ignore_message ? ": " : "") << d.ignore_message.value_or("");
    }
    if (d.no_run) GTEST_SKIP() << "not run: the test is marked no-run";

    const std::optional<Failure> failure = run_entry(d.entry);
    std::visit(
        [&](const auto& expected) {
          using Expected = std::decay_t<decltype(expected)>;
          if constexpr (std::is_same_v<Expected, MustNotFail>) {
            if (failure) report(*failure, d);
          } else if (!failure) {
            ADD_FAILURE() << "the test passed but was expected to fail";
          } else if constexpr (std::is_same_v<Expected, MustFailWith>) {
            if (failure->message.find(expected.message) == std::string::npos) {
              ADD_FAILURE() << "the test failed with an unexpected message\n  message: "
                            << failure->message << "\n expected to contain: " << expected.message;
            }
          }
        },
        d.expected_failure);
  }

 private:
  const TestDescriptor& descriptor_;
};

}  // namespace

// argv[argc] is the null pointer that GoogleTest expects after the last argument.
void keep_command_line(int argc, char** argv) { kept_arguments.assign(argv, argv + argc + 1); }

TestResult check_termination(std::int32_t status_code) {
  if (status_code == 0) return {};
  return std::unexpected("the test returned a termination value with a non-zero status code (" +
                         std::to_string(status_code) + ") which indicates a failure");
}

namespace detail {
void fail(std::string message, std::source_location where) {
  throw AssertionFailure(std::move(message), where);
}
}  // namespace detail

void test_main_static(std::span<const TestDescriptor* const> tests) {
  for (const TestDescriptor* test : tests) {
    if (test->compile_fail) {
      std::fprintf(stderr,
                   "api_smoke_tests: test %.*s is marked compile-fail, which this runner cannot "
                   "check; refusing to run\n",
                   static_cast<int>(test->name.size()), test->name.data());
      std::exit(2);
    }
  }

  if (kept_arguments.empty()) kept_arguments = {const_cast<char*>(kSuiteName), nullptr};
  int argc = static_cast<int>(kept_arguments.size()) - 1;
  testing::InitGoogleTest(&argc, kept_arguments.data());

  for (const TestDescriptor* test : tests) {
    const std::string name(test->name);
    const std::string file(test->source_file);
    testing::RegisterTest(kSuiteName, name.c_str(), nullptr, nullptr, file.c_str(),
                          static_cast<int>(test->start_line),
                          [test]() -> testing::Test* { return new DescriptorTest(*test); });
  }

  if (const int status = RUN_ALL_TESTS(); status != 0) std::exit(status);
}

}  // namespace smoke
