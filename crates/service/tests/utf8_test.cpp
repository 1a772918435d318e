// The UTF-8 rule that the id check, the JSON codec and the quoted form share.
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"

namespace {

TEST(Utf8, TakesShortestFormsUpToU10FFFFWithoutSurrogates) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xC2\x80", true},               // U+0080, the first two-byte form
      {"\xDF\xBF", true},               // U+07FF
      {"\xE0\xA0\x80", true},           // U+0800
      {"\xED\x9F\xBF", true},           // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},           // U+E000, just above them
      {"\xF0\x90\x80\x80", true},       // U+10000
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF, the last
      {"\xC0\x80", false},              // overlong NUL
      {"\xC1\xBF", false},              // overlong U+007F
      {"\xE0\x9F\xBF", false},          // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},      // overlong U+FFFF
      {"\xED\xA0\x80", false},          // U+D800, a surrogate
      {"\xED\xBF\xBF", false},          // U+DFFF
      {"\xF4\x90\x80\x80", false},      // U+110000
      {"\xF8\x88\x80\x80\x80", false},  // five bytes
      {"\x80", false},                  // a continuation alone
      {"\xE2\x82", false},              // cut short
      {"ok\xE2\x82", false},            // cut short at the end
      {"\xE2\x28\xA1", false},          // a continuation that is not one
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
  char32_t code_point = 0;
  EXPECT_EQ(service::decode_utf8("\xF0\x9F\x98\x80!", code_point), 4U);
  EXPECT_EQ(code_point, U'\U0001F600');
}

}  // namespace
