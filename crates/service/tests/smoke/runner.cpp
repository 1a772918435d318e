/*
 * Runs a list of test descriptors, either as GoogleTest tests or, with --smoke_stress, directly on
 * several threads at once. Both ways share the same path: run_entry turns whatever ends a test
 * into an optional Failure, and judge weighs that against the failure the descriptor expects.
 * GoogleTest then gets the verdict through report, while the stress run only counts it.
 * keep_command_line has to be called before test_main_static, or the arguments are not seen and
 * the suite name alone stands in for them.
 */
#include "runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace smoke {
namespace {

// Serves both as the name under which the tests are registered and as the program name when no
// command line was kept.
constexpr const char* kSuiteName = "api_smoke_tests";

// Once filled, it ends with a null pointer, so the number of arguments is its size less one. It
// holds the pointers and not the texts, which must therefore stay alive until the tests have run.
std::vector<char*> kept_arguments;

// The way a test failed, whether by a returned error, an assertion or another exception, brought
// into one form for judge and report.
struct Failure {
  std::string message;
  std::optional<std::source_location> where;  // set for a failed assertion
};

// Runs one entry to its end: nullopt on success, else how it failed.
std::optional<Failure> run_entry(TestEntry entry) {
  // Handlers are tried in order, so AssertionFailure comes first to keep its position. Nothing
  // escapes this function, which matters in the stress run: an exception that leaves a thread's
  // function ends the whole process.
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

// Applies the descriptor's expected failure: nullopt when the test passed,
// else the failure to report.
std::optional<Failure> judge(const TestDescriptor& test, const std::optional<Failure>& failure) {
  return std::visit(
      [&](const auto& expected) -> std::optional<Failure> {
        using Expected = std::decay_t<decltype(expected)>;
        // Each alternative gets its own copy of this lambda, and `if constexpr` drops the branches
        // that do not apply, so expected.message is compiled for MustFailWith alone.
        if constexpr (std::is_same_v<Expected, MustNotFail>) {
          return failure;
        } else if (!failure) {
          return Failure{"the test passed but was expected to fail", std::nullopt};
        } else if constexpr (std::is_same_v<Expected, MustFailWith>) {
          // A part of the message is enough: an expected "left == right" accepts any failed
          // assert_eq, whatever its values. An expectation that is neither MustNotFail nor
          // MustFailWith skips this test and accepts every failure.
          if (failure->message.find(expected.message) == std::string::npos) {
            return Failure{
                "the test failed with an unexpected message\n  message: " + failure->message +
                    "\n expected to contain: " + std::string(expected.message),
                std::nullopt};
          }
        }
        return std::nullopt;
      },
      test.expected_failure);
}

// Reports at the assertion's position, or else at the test's own.
void report(const Failure& failure, const TestDescriptor& test) {
  if (!failure.where) {
    // The macro takes a C string, and the copy guarantees the terminating zero.
    const std::string file(test.source_file);
    ADD_FAILURE_AT(file.c_str(), static_cast<int>(test.start_line)) << failure.message;
    return;
  }
  // GoogleTest records only file and line, so the column is added to the message text.
  const std::source_location& at = *failure.where;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << failure.message << "\n  at " << at.file_name() << ':' << at.line() << ':' << at.column();
}

// Adapter that lets GoogleTest run one descriptor. It keeps a reference, so the descriptor must
// outlive the test object.
class DescriptorTest : public testing::Test {
 public:
  explicit DescriptorTest(const TestDescriptor& descriptor) : descriptor_(descriptor) {}

  void TestBody() override {
    const TestDescriptor& d = descriptor_;
    // The position is recorded before the skips below, so skipped tests carry it in the result
    // report as well.
    RecordProperty("start_line", static_cast<int>(d.start_line));
    RecordProperty("start_column", static_cast<int>(d.start_column));
    RecordProperty("end_line", static_cast<int>(d.end_line));
    RecordProperty("end_column", static_cast<int>(d.end_column));
    // GTEST_SKIP returns from TestBody, so the entry of a skipped test does not run. With an
    // ignore message of "slow" the text reads "ignored: slow".
    if (d.ignored) {
      GTEST_SKIP() << "ignored" << (d.ignore_message ? ": " : "") << d.ignore_message.value_or("");
    }
    if (d.no_run) GTEST_SKIP() << "not run: the test is marked no-run";

    const std::optional<Failure> failure = run_entry(d.entry);
    if (std::optional<Failure> verdict = judge(d, failure)) report(*verdict, d);
  }

 private:
  const TestDescriptor& descriptor_;
};

// --smoke_stress=THREADSxROUNDS: every runnable test, ROUNDS times on each of
// THREADS threads at once, each thread starting at a different test.
struct StressPlan {
  unsigned threads = 0;
  unsigned rounds = 0;
};

// A positive whole number of at most kMaxStress, the whole of `text`.
constexpr unsigned kMaxStress = 100'000;
// from_chars takes no leading space or plus sign and reports overflow as an error. Comparing `end`
// with the end of the text rejects leftovers: "12a" parses as 12 but stops before the a.
std::optional<unsigned> parse_stress_count(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value > kMaxStress) return std::nullopt;
  return value;
}

// Takes --smoke_stress out of the kept arguments. Nullopt when absent; exits
// with status 2 unless the value is two positive whole numbers, each at most
// kMaxStress, joined by an x.
std::optional<StressPlan> take_stress_option() {
  constexpr std::string_view kFlag = "--smoke_stress=";
  for (auto it = kept_arguments.begin(); it != kept_arguments.end() && *it != nullptr; ++it) {
    const std::string_view argument = *it;
    if (!argument.starts_with(kFlag)) continue;
    const std::string_view value = argument.substr(kFlag.size());
    // For "4x100" x is 1, which gives "4" and "100". Without an x the first substr takes the whole
    // text and rounds stays empty, so the value is refused; a second x, as in "4x1x2", fails in
    // the rounds part.
    const std::size_t x = value.find('x');
    const auto threads = parse_stress_count(value.substr(0, x));
    const auto rounds =
        x == std::string_view::npos ? std::nullopt : parse_stress_count(value.substr(x + 1));
    if (!threads || !rounds) {
      std::fprintf(stderr, "api_smoke_tests: --smoke_stress takes THREADSxROUNDS, as 4x100\n");
      std::exit(2);
    }
    // GoogleTest must not see the flag. Erasing invalidates `it`, so the function returns right
    // away, and the first occurrence is the one that counts.
    kept_arguments.erase(it);
    return StressPlan{*threads, *rounds};
  }
  return std::nullopt;
}

// Ends the process itself, with status 0 if nothing failed and 1 otherwise. Ignored and no-run
// tests are left out of the counts.
[[noreturn]] void run_stress(std::span<const TestDescriptor* const> tests, StressPlan plan) {
  std::vector<const TestDescriptor*> runnable;
  for (const TestDescriptor* test : tests) {
    if (!test->ignored && !test->no_run) runnable.push_back(test);
  }
  std::atomic<unsigned> passed{0};
  std::atomic<unsigned> failed{0};
  std::mutex first_failure_mutex;
  std::string first_failure;
  {
    // The threads are joined when this vector is destroyed at the end of the block. That is why
    // first_failure can be read afterwards without the lock, and why the threads may use the
    // locals above by reference.
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < plan.threads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (unsigned round = 0; round < plan.rounds; ++round) {
          for (std::size_t k = 0; k < runnable.size(); ++k) {
            // With three tests, thread 1 takes them in the order 1, 2, 0. If no test is runnable
            // the loop body is not entered, so there is no division by zero.
            const TestDescriptor& test = *runnable[(k + t) % runnable.size()];
            if (const auto verdict = judge(test, run_entry(test.entry))) {
              failed.fetch_add(1);
              const std::scoped_lock lock(first_failure_mutex);
              // Only the failure that gets the lock first is kept; later ones are merely counted.
              if (first_failure.empty()) {
                first_failure = std::string(test.name) + ": " + verdict->message;
              }
            } else {
              passed.fetch_add(1);
            }
          }
        }
      });
    }
  }
  if (!first_failure.empty()) std::printf("first failure: %s\n", first_failure.c_str());
  std::printf("stress (%u threads x %u rounds): %u passed, %u failed\n", plan.threads, plan.rounds,
              passed.load(), failed.load());
  std::fflush(stdout);
  std::exit(failed.load() == 0 ? 0 : 1);
}

}  // namespace

// argv[argc] is the null pointer that GoogleTest expects after the last argument.
void keep_command_line(int argc, char** argv) { kept_arguments.assign(argv, argv + argc + 1); }

TestResult check_termination(std::int32_t status_code) {
  // A default-built TestResult holds success.
  if (status_code == 0) return {};
  return std::unexpected("the test returned a termination value with a non-zero status code (" +
                         std::to_string(status_code) + ") which indicates a failure");
}

namespace detail {
// `where` is passed on unchanged, so the failure points at the position the caller gave and not at
// this throw.
void fail(std::string message, std::source_location where) {
  throw AssertionFailure(std::move(message), where);
}
}  // namespace detail

void test_main_static(std::span<const TestDescriptor* const> tests) {
  // The whole list is checked before anything runs, so one compile-fail test stops the program
  // with status 2 and no partial results.
  for (const TestDescriptor* test : tests) {
    if (test->compile_fail) {
      std::fprintf(stderr,
                   "api_smoke_tests: test %.*s is marked compile-fail, which this runner cannot "
                   "check; refusing to run\n",
                   static_cast<int>(test->name.size()), test->name.data());
      std::exit(2);
    }
  }

  // The list needs the closing null pointer even when it is made up here, as the count below
  // leaves out one entry.
  if (kept_arguments.empty()) kept_arguments = {const_cast<char*>(kSuiteName), nullptr};
  // This comes before InitGoogleTest so that the stress flag is already gone. run_stress does not
  // return, so nothing below happens in a stress run.
  if (const std::optional<StressPlan> plan = take_stress_option()) run_stress(tests, *plan);
  int argc = static_cast<int>(kept_arguments.size()) - 1;
  testing::InitGoogleTest(&argc, kept_arguments.data());

  // Registration has to be finished before RUN_ALL_TESTS. The factory runs only then, after this
  // loop has ended, so it captures the descriptor pointer by value.
  for (const TestDescriptor* test : tests) {
    const std::string name(test->name);
    const std::string file(test->source_file);
    testing::RegisterTest(kSuiteName, name.c_str(), nullptr, nullptr, file.c_str(),
                          static_cast<int>(test->start_line),
                          [test]() -> testing::Test* { return new DescriptorTest(*test); });
  }

  // Returns to the caller when all tests passed, and otherwise ends the process with GoogleTest's
  // status.
  if (const int status = RUN_ALL_TESTS(); status != 0) std::exit(status);
}

}  // namespace smoke
