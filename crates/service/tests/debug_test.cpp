/*
 * Pins the debug text of strings, numbers, optionals, lists and flags. Most of it concerns the
 * quoted form of text: two tables pair raw bytes with the exact expected output, one going through
 * the kinds of character and the other through the edges of UTF-8 decoding. Both are compared
 * through debug_string on a string_view, so the length travels with the text. The remaining tests
 * cover appending to an existing string and how the forms nest.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/debug.hpp"

namespace {

using service::debug_string;

// One row: a label for the failure trace, the input bytes and the exact output, outer quotes
// included.
struct QuotedCase {
  const char* what;
  // Holds its own length, which the row with a NUL inside needs.
  std::string text;
  const char* quoted;
};

// Covers both directions: characters that must be escaped and ones, such as the single quote or an
// emoji, that must stand as they are.
TEST(QuotedForm, EscapesExactlyWhatItMust) {
  // Some literals are split in two because a \x escape takes in every hex digit that follows: \xa0
  // directly before b would be read as a single escape. Expected values are raw strings where the
  // output holds backslashes, and ordinary literals where the real bytes should come through.
  const QuotedCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "smoke_user", R"("smoke_user")"},
      {"space stands as itself", "a b", R"("a b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"double quote", "say \"hi\"", R"("say \"hi\"")"},
      {"single quote stands", "it's", R"("it's")"},
      {"tab cr lf", "\t\r\n", R"("\t\r\n")"},
      {"nul", std::string("a\0b", 3), R"("a\0b")"},
      {"other control", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"c1 control", "\xc2\x85", R"("\u{85}")"},
      {"no-break space (Zs)",
       "a\xc2\xa0"
       "b",
       R"("a\u{a0}b")"},
      {"soft hyphen (Cf)", "\xc2\xad", R"("\u{ad}")"},
      {"zero width joiner (Cf)", "\xe2\x80\x8d", R"("\u{200d}")"},
      {"line separator (Zl)", "\xe2\x80\xa8", R"("\u{2028}")"},
      {"paragraph separator (Zp)", "\xe2\x80\xa9", R"("\u{2029}")"},
      {"private use (Co)", "\xee\x80\x80", R"("\u{e000}")"},
      {"unassigned (Cn)", "\xcd\xb8", R"("\u{378}")"},
      {"noncharacter (Cn)", "\xef\xbf\xbf", R"("\u{ffff}")"},
      {"combining mark after a letter", "e\xcc\x81", R"("e\u{301}")"},
      {"combining mark at the start",
       "\xcc\x81"
       "e",
       R"("\u{301}e")"},
      {"other grapheme extend (ZWNJ)", "\xe2\x80\x8c", R"("\u{200c}")"},
      {"variation selector", "\xef\xb8\x8f", R"("\u{fe0f}")"},
      {"greek", "\xce\xb1\xce\xb2", "\"\xce\xb1\xce\xb2\""},
      {"cjk", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"precomposed letter", "\xc3\xa9", "\"\xc3\xa9\""},
      {"emoji", "\xf0\x9f\x93\xa6", "\"\xf0\x9f\x93\xa6\""},
      {"highest code point is unassigned", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
      {"invalid lone byte", "\xff", R"("\xff")"},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"truncated sequence",
       "\xe2\x82"
       "a",
       R"("\xe2\x82a")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"truncated at the end", "ok\xf0\x9f", R"("ok\xf0\x9f")"},
      {"backslash x is not an escape", "\\xff", R"("\\xff")"},
  };
  for (const QuotedCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The view is built from the std::string and so spans the whole text; one made from a C string
    // would stop at the NUL.
    EXPECT_EQ(debug_string(std::string_view{c.text}), c.quoted);
  }
}

// The decoder at the limits of UTF-8: each sequence length's smallest and
// largest code point, the overlong forms, the surrogates' edges, U+10FFFF and
// beyond, lead bytes where a continuation belongs, and truncation at the end.
// A code point that decodes either stands as itself or is escaped as \u{...};
// bytes that do not decode are each written as \xNN.
TEST(QuotedForm, DecodesUtf8ExactlyAtItsLimits) {
  const QuotedCase cases[] = {
      {"U+007F, largest of one byte", "\x7f", R"("\u{7f}")"},
      {"U+0080, smallest of two bytes", "\xc2\x80", R"("\u{80}")"},
      {"U+07FF, largest of two bytes", "\xdf\xbf", "\"\xdf\xbf\""},
      {"U+0800, smallest of three bytes", "\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
      {"U+FFFF, largest of three bytes", "\xef\xbf\xbf", R"("\u{ffff}")"},
      {"U+10000, smallest of four bytes", "\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
      {"U+10FFFF, largest of four bytes", "\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
      {"U+110000, just beyond", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"lead byte F5", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"lead byte F8", "\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      {"overlong two bytes (NUL)", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong two bytes (U+007F)", "\xc1\xbf", R"("\xc1\xbf")"},
      {"overlong three bytes (NUL)", "\xe0\x80\x80", R"("\xe0\x80\x80")"},
      {"overlong three bytes (U+07FF)", "\xe0\x9f\xbf", R"("\xe0\x9f\xbf")"},
      {"overlong four bytes (NUL)", "\xf0\x80\x80\x80", R"("\xf0\x80\x80\x80")"},
      {"overlong four bytes (U+FFFF)", "\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
      {"U+D7FF, below the surrogates", "\xed\x9f\xbf", R"("\u{d7ff}")"},
      {"U+D800, first surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"U+DFFF, last surrogate", "\xed\xbf\xbf", R"("\xed\xbf\xbf")"},
      {"U+E000, above the surrogates", "\xee\x80\x80", R"("\u{e000}")"},
      {"lead byte instead of the second byte", "\xc3\xc3\xa9", "\"\\xc3\xc3\xa9\""},
      {"lead byte instead of the third byte", "\xe2\x82\xe2\x82\xac", "\"\\xe2\\x82\xe2\x82\xac\""},
      {"lead byte instead of the fourth byte", "\xf0\x9f\x93\xf0\x9f\x93\xa6",
       "\"\\xf0\\x9f\\x93\xf0\x9f\x93\xa6\""},
      {"two-byte sequence cut at the end", "a\xc3", R"("a\xc3")"},
      {"three-byte sequence cut at the end", "a\xe2\x82", R"("a\xe2\x82")"},
      {"four-byte sequence cut at the end", "a\xf0\x9f\x93", R"("a\xf0\x9f\x93")"},
  };
  for (const QuotedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(debug_string(std::string_view{c.text}), c.quoted);
  }
}

TEST(QuotedForm, AppendsToWhatIsThere) {
  // The text already there must survive: write_quoted adds the quotes and content behind it and
  // does not clear the string.
  std::string out = "x=";
  service::write_quoted(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(DebugForm, WholeNumbersOptionalsAndLists) {
  EXPECT_EQ(debug_string(std::int64_t{-42}), "-42");
  EXPECT_EQ(debug_string(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  // The smallest value has no positive counterpart in 64 bits, so a rendering that first negated
  // the number would overflow here.
  EXPECT_EQ(debug_string(std::int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(debug_string(std::optional<std::string>{}), "None");
  // A present but empty text must stay distinct from an absent one, which renders as None.
  EXPECT_EQ(debug_string(std::optional<std::string>{""}), R"(Some(""))");
  EXPECT_EQ(debug_string(std::optional<std::string>{"smoke_user"}), R"(Some("smoke_user"))");
  EXPECT_EQ(debug_string(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_string(std::vector<std::string>{"Smoke Item"}), R"(["Smoke Item"])");
  EXPECT_EQ(debug_string(std::vector<std::string>{"a", "b\n"}), R"(["a", "b\n"])");
  // The forms nest: each element is rendered by the rule for its own type, so None stands bare
  // while the text inside Some is quoted.
  EXPECT_EQ(debug_string(std::vector<std::optional<std::string>>{std::nullopt, "x"}),
            R"([None, Some("x")])");
}

TEST(DebugForm, TextLiteralsRenderQuotedNotAsFlags) {
  // A literal decays to a pointer, and C++ prefers the built-in conversion from pointer to bool
  // over building a string_view. If the bool form were chosen, this would print true.
  EXPECT_EQ(debug_string("ok"), R"("ok")");
  EXPECT_EQ(debug_string(true), "true");
}

}  // namespace
