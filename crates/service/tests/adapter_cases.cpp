// Descriptors that exercise every field the GoogleTest adapter honours; the
// check_adapter.cmake script runs this suite and checks each verdict. Built a
// second time with ADAPTER_COMPILE_FAIL, whose one descriptor the runner must
// refuse before running anything.
#include <stdexcept>

#include "smoke/runner.hpp"

namespace {

// Unused in the compile-fail build.
void passes() {}
// The left operand is the 1 that the "left: 1" expectations below refer to.
[[maybe_unused]] void fails_an_assertion() { smoke::assert_eq(1, 2); }
[[maybe_unused]] void fails_a_condition() { SMOKE_ASSERT(1 + 1 == 3); }
// A body may return a status instead of void; 3 stands for any nonzero one.
[[maybe_unused]] int returns_three() { return 3; }
[[maybe_unused]] void throws_overflow() { throw std::overflow_error("version counter overflow"); }

constexpr smoke::TestDescriptor describe(std::string_view name, smoke::TestEntry entry) {
  return {.name = name,
          .source_file = "crates/service/tests/adapter_cases.cpp",
          .start_line = 1,
          .start_column = 1,
          .end_line = 1,
          .end_column = 1 + static_cast<std::uint32_t>(name.size()),
          .entry = entry};
}

// Takes the descriptor by value, so `change` edits a private copy and a table row can set a field
// that describe leaves at its default.
template <class F>
constexpr smoke::TestDescriptor with(smoke::TestDescriptor d, F&& change) {
  change(d);
  return d;
}

#ifndef ADAPTER_COMPILE_FAIL
// Several rows are meant to end badly, so a failing run is no defect in itself. The two rows
// expecting "left: 1" differ only in their body, which separates matching the message from merely
// failing.
const smoke::TestDescriptor kCases[] = {
    describe("passes", &smoke::test_entry<&passes>),
    with(describe("ignored", &smoke::test_entry<&fails_an_assertion>),
         [](auto& d) {
           // The body would fail if it ran, so an ignored flag that is not honoured shows up in
           // the verdict.
           d.ignored = true;
           d.ignore_message = "waiting on the carrier";
         }),
    with(describe("no_run", &smoke::test_entry<&fails_an_assertion>),
         [](auto& d) { d.no_run = true; }),
    with(describe("must_fail", &smoke::test_entry<&fails_a_condition>),
         [](auto& d) { d.expected_failure = smoke::MustFail{}; }),
    with(describe("must_fail_with", &smoke::test_entry<&fails_an_assertion>),
         [](auto& d) { d.expected_failure = smoke::MustFailWith{"left: 1"}; }),
    with(describe("must_fail_with_other_message", &smoke::test_entry<&fails_a_condition>),
         [](auto& d) { d.expected_failure = smoke::MustFailWith{"left: 1"}; }),
    with(describe("must_fail_but_passes", &smoke::test_entry<&passes>),
         [](auto& d) { d.expected_failure = smoke::MustFail{}; }),
    describe("nonzero_status", &smoke::test_entry<&returns_three>),
    describe("overflow", &smoke::test_entry<&throws_overflow>),
    describe("assertion", &smoke::test_entry<&fails_an_assertion>),
};
#else
// The ordinary row comes first, giving a runner that refuses too late something to run.
const smoke::TestDescriptor kCases[] = {
    describe("passes", &smoke::test_entry<&passes>),
    with(describe("compile_fail", &smoke::test_entry<&passes>),
         [](auto& d) { d.compile_fail = true; }),
};
#endif

// Points into kCases, which has static storage, and takes its size from it: 10 entries normally, 2
// in the compile-fail build. A new row needs no change here.
const auto kTests = [] {
  std::array<const smoke::TestDescriptor*, std::size(kCases)> tests{};
  for (std::size_t i = 0; i < tests.size(); ++i) tests[i] = &kCases[i];
  return tests;
}();

}  // namespace

int main(int argc, char** argv) {
  // Must come first, since test_main_static is handed only the table and not the arguments.
  smoke::keep_command_line(argc, argv);
  smoke::test_main_static(kTests);
  return 0;
}
