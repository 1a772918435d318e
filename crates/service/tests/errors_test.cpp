/*
 * Pins the two debug forms of an API error and how callers take one apart. The compact form is one
 * line, the pretty form spreads over three, and both quote and escape the message, whereas
 * message() returns it as it is.
 */
#include <gtest/gtest.h>

#include "api/errors.hpp"
#include "common/debug.hpp"

namespace {

using namespace service::api;
using service::debug_string;

TEST(ApiError, RendersEachVariantCompactAndPretty) {
  struct Case {
    ApiError error;
    const char* compact;
    const char* pretty;
  };
  // The pretty form indents the message by four spaces and ends it with a comma. These literals
  // are not raw because they need real newlines, so a backslash in the output is written twice.
  const Case cases[] = {
      {NotFound{"recipient uuid-recipient-2 not found"},
       R"(NotFound("recipient uuid-recipient-2 not found"))",
       "NotFound(\n    \"recipient uuid-recipient-2 not found\",\n)"},
      {Conflict{"version moved"}, R"(Conflict("version moved"))",
       "Conflict(\n    \"version moved\",\n)"},
      {Unavailable{"down"}, R"(Unavailable("down"))", "Unavailable(\n    \"down\",\n)"},
      {NotFound{"say \"hi\" \\ bye"}, R"(NotFound("say \"hi\" \\ bye"))",
       "NotFound(\n    \"say \\\"hi\\\" \\\\ bye\",\n)"},
      {Unavailable{""}, R"(Unavailable(""))", "Unavailable(\n    \"\",\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(debug_string(c.error), c.compact);
    EXPECT_EQ(debug_pretty(c.error), c.pretty);
  }
}

TEST(ApiError, CallersMatchOnTheVariantAndReadTheMessage) {
  ApiError error = Conflict{"taken"};
  EXPECT_TRUE(std::holds_alternative<Conflict>(error));
  EXPECT_EQ(message(error), "taken");
  error = Unavailable{"later"};
  // Index 2 ties the test to Unavailable being the third alternative; reordering the variant would
  // break it.
  EXPECT_EQ(error.index(), 2U);
  EXPECT_EQ(message(error), "later");
}

}  // namespace
