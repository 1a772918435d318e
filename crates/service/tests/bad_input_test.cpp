/*
 * Pushes awkward texts through the store and the debug rendering and checks that their bytes
 * survive. One table feeds two of the tests: the first writes every text into a single repository
 * before reading any back, so ids that were folded, trimmed or cut short would collide; the second
 * asks an empty repository for the same ids and unquotes the rendered error. The last test pins a
 * few quoted forms literally.
 */
#include <gtest/gtest.h>

#include "api/recipients.hpp"
#include "common/debug.hpp"
#include "quoted_check.hpp"
#include "test_records.hpp"

namespace {

using namespace service::db;
using service::debug_string;
using service::test_support::item;
using service::test_support::package;
using service::test_support::recipient;

struct BadInput {
  const char* what;
  // A std::string because some texts hold a NUL, where a plain C string would end.
  std::string text;
};

// Texts that are easy to get wrong: all stored side by side in one store,
// each as an id and as the names around it.
std::vector<BadInput> bad_inputs() {
  // The texts must differ from each other, since a repeat would turn a first write below into a
  // conflict. The length 7 counts "id", the NUL and "tail"; without it the text would be just
  // "id".
  return {
      {"empty", ""},
      {"invalid UTF-8", "\xff\xfe\xc0\xaf"},
      {"truncated sequence", "id-\xe2\x82"},
      {"embedded NUL", std::string("id\0tail", 7)},
      {"only a NUL", std::string(1, '\0')},
      {"letter case", "ID"},
      {"lower case", "id"},
      {"trailing space", "id "},
      {"quotes and backslashes", "\"id\"\\"},
      {"controls and a combining mark", "\t\r\n\x01\xcc\x81"},
      {"1 MiB", std::string(1 << 20, 'x')},
      {"1 MiB but the last byte", std::string((1 << 20) - 1, 'x') + "y"},
  };
}

TEST(BadInput, StoredExactlyAndReadBackExactly) {
  Repository repo;
  const auto inputs = bad_inputs();
  for (const BadInput& in : inputs) {
    SCOPED_TRACE(in.what);
    ASSERT_EQ(repo.upsert_recipient(recipient(in.text, in.text, {in.text}), 0),
              UpsertOutcome{Updated{1}});
    ASSERT_EQ(repo.upsert_package(package(in.text, in.text, in.text, in.text), 0),
              UpsertOutcome{Updated{1}});
    ASSERT_EQ(repo.upsert_item(item(in.text, in.text, in.text), 0), UpsertOutcome{Updated{1}});
  }
  for (const BadInput& in : inputs) {
    SCOPED_TRACE(in.what);
    // A second write of the same id finds the first, and no other.
    EXPECT_EQ(repo.upsert_recipient(recipient(in.text, in.text, {in.text}), 0),
              UpsertOutcome(Conflict{0, 1}));

    const auto snap = service::api::recipient_snapshot(repo, in.text);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->recipient_id, in.text);
    EXPECT_EQ(snap->recipient_name, in.text);
    EXPECT_EQ(snap->shipping_status, in.text);
    EXPECT_EQ(snap->status_package_id, in.text);
    EXPECT_EQ(snap->item_names, TextList{in.text});
    EXPECT_EQ(snap->current_package_items, TextList{in.text});
    ASSERT_EQ(snap->notes.size(), 1U);
    EXPECT_EQ(snap->notes[0].message, in.text);
    EXPECT_EQ(snap->package_count, 1U);
    EXPECT_EQ(snap->item_count, 1U);
    EXPECT_EQ(snap->stale, false);
    // One flag is enough to make the data partial, even when that flag is the empty text.
    EXPECT_EQ(snap->partial_data, true);
  }
}

TEST(BadInput, NotFoundMessagesAndRenderingsFollowTheQuotedForm) {
  const Repository empty;
  for (const BadInput& in : bad_inputs()) {
    SCOPED_TRACE(in.what);
    const auto result = service::api::recipient_snapshot(empty, in.text);
    ASSERT_FALSE(result);
    const std::string message = "recipient " + in.text + " not found";
    EXPECT_EQ(service::api::message(result.error()), message);

    const std::string rendered = debug_string(result.error());
    // Passing this also means at least ten characters, so the subtraction below cannot wrap
    // around.
    ASSERT_TRUE(rendered.starts_with("NotFound(") && rendered.ends_with(")"));
    // Drops the 9 characters of "NotFound(" and the final ")": NotFound("x") has 13 characters, so
    // 3 are taken from offset 9, which is "x" with its quotes.
    const auto unquoted =
        service::test_support::unquote(std::string_view(rendered).substr(9, rendered.size() - 10));
    ASSERT_TRUE(unquoted) << "not in quoted form";
    EXPECT_EQ(*unquoted, message);
    // An empty result means the check passed; otherwise it holds a description of the failure.
    EXPECT_FALSE(service::test_support::check_quoted(in.text));
  }
}

TEST(BadInput, QuotedFormsOfTheTrickyTexts) {
  EXPECT_EQ(debug_string(std::string_view("\xff\xfe\xc0\xaf")), R"("\xff\xfe\xc0\xaf")");
  EXPECT_EQ(debug_string(std::string_view("id\0tail", 7)), R"("id\0tail")");
  EXPECT_EQ(debug_string(std::string_view("\"id\"\\")), R"("\"id\"\\")");
  EXPECT_EQ(debug_string(std::string_view("\t\r\n\x01\xcc\x81")), R"("\t\r\n\u{1}\u{301}")");
  EXPECT_EQ(debug_string(std::string(1 << 20, 'x')), "\"" + std::string(1 << 20, 'x') + "\"");
}

}  // namespace
