// Content negotiation of the answers' coding, and the codings' bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/encoding.hpp"
#include "wire/compress.hpp"

namespace {

using server::Coding;

server::RequestHead asking(const std::vector<const char*>& fields) {
  server::RequestHead head;
  for (const char* value : fields) head.insert(server::http::field::accept_encoding, value);
  return head;
}

// The coding of a large answer, and of a small one (under 1,024 bytes), for
// each Accept-Encoding; none for 406.
TEST(Encoding, AcceptEncodingPicksTheCodingOrNone) {
  struct Case {
    std::vector<const char*> fields;  // none: no Accept-Encoding at all
    std::optional<Coding> large;
    std::optional<Coding> small;
  };
  constexpr auto kId = Coding::identity;
  constexpr auto kGzip = Coding::gzip;
  constexpr auto kZstd = Coding::zstd;
  const std::vector<Case> cases = {
      {{}, kId, kId},
      {{""}, kId, kId},
      {{"gzip"}, kGzip, kId},
      {{"zstd"}, kZstd, kId},
      {{"gzip, zstd"}, kZstd, kId},  // equal: the server's order
      {{"zstd;q=0.5, gzip"}, kGzip, kId},
      {{"gzip;q=0.9", "zstd;q=0.8"}, kGzip, kId},  // two fields, one list
      {{"GZIP"}, kGzip, kId},
      {{" gzip ; q=1.0 "}, kGzip, kId},
      {{"gzip;q=0"}, kId, kId},
      {{"gzip;q=0.001"}, kGzip, kId},
      {{"gzip;q=2"}, kId, kId},       // malformed: 0
      {{"gzip;q=0.5000"}, kId, kId},  // four decimals: malformed
      {{"br, deflate"}, kId, kId},    // unknown codings passed over
      {{"*"}, kZstd, kId},
      {{"*;q=0.5, gzip"}, kGzip, kId},
      {{"identity;q=0"}, std::nullopt, std::nullopt},
      {{"identity;q=0, gzip"}, kGzip, kGzip},  // excluded identity: compressed whatever its size
      {{"*;q=0"}, std::nullopt, std::nullopt},
      {{"*;q=0, identity"}, kId, kId},
      {{"*;q=0, zstd"}, kZstd, kZstd},
      {{"identity, gzip;q=0.5"}, kId, kId},  // identity rated higher
      {{"identity;q=0.5, gzip"}, kGzip, kId},
      {{"gzip;q=0.5, identity;q=0.5"}, kGzip, kId},  // equal: the server's order
      {{"identity;q=0, br"}, std::nullopt, std::nullopt},
  };
  const server::Compression compression;  // 1,024 bytes and up
  for (const Case& c : cases) {
    std::string trace;
    for (const char* f : c.fields) trace += std::string("[") + f + "]";
    SCOPED_TRACE(trace.empty() ? "no field" : trace);
    const server::Accepted accepted = server::accepted_codings(asking(c.fields));
    EXPECT_EQ(server::coding_for(accepted, 5000, compression), c.large);
    EXPECT_EQ(server::coding_for(accepted, 100, compression), c.small);
  }
  // 0 turns compression off, but for a request that excludes identity.
  const server::Compression off{.min_bytes = 0};
  EXPECT_EQ(server::coding_for(server::accepted_codings(asking({"gzip"})), 5000, off), kId);
  EXPECT_EQ(server::coding_for(server::accepted_codings(asking({"identity;q=0, gzip"})), 5, off),
            kGzip);
}

TEST(Encoding, ACodedTagNamesItsRepresentation) {
  EXPECT_EQ(server::coded_tag("\"m1f2e.42\"", Coding::gzip), "\"m1f2e.42-gzip\"");
  EXPECT_EQ(server::coded_tag("\"m1f2e.42\"", Coding::zstd), "\"m1f2e.42-zstd\"");
  EXPECT_EQ(server::coded_tag("\"m1f2e.42\"", Coding::identity), "\"m1f2e.42\"");
  for (const char* same : {"\"m1f2e.42\"", "\"m1f2e.42-gzip\"", "\"m1f2e.42-zstd\""}) {
    EXPECT_TRUE(server::names_representation_of(same, "\"m1f2e.42\"")) << same;
  }
  for (const char* other : {"\"m1f2e.4\"", "\"m1f2e.42-br\"", "\"m1f2e.42-gzip-gzip\"",
                            "\"m1f2e.420\"", "m1f2e.42-gzip", "\"m1f2e.42gzip\""}) {
    EXPECT_FALSE(server::names_representation_of(other, "\"m1f2e.42\"")) << other;
  }
}

// One comparison for both preconditions: the If-Match field's member is
// quoted and may name a coding's tag; a batch's if_match may leave out the
// quotes and names the identity tag alone.
TEST(Encoding, IfMatchNamesTheTagInItsForms) {
  const std::string_view tag = "\"m1f2e.42\"";
  const struct {
    const char* given;
    bool field, batch;
  } cases[] = {
      {"\"m1f2e.42\"", true, true},
      {"m1f2e.42", false, true},
      {"\"m1f2e.42-gzip\"", true, false},
      {"\"m1f2e.42-zstd\"", true, false},
      {"m1f2e.42-gzip", false, false},
      {"W/\"m1f2e.42\"", false, false},
      {"\"m1f2e.4\"", false, false},
      {"m1f2e.4", false, false},
      {"\"m1f2e.42", false, false},
      {"m1f2e.42\"", false, false},
      {"", false, false},
      {"\"\"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::if_match_holds(c.given, tag, true, server::kIfMatchField), c.field)
        << c.given;
    EXPECT_EQ(server::if_match_holds(c.given, tag, true, server::kBatchIfMatch), c.batch)
        << c.given;
  }
  // "*" holds while a record is stored; nothing stored matches no tag.
  for (const server::TagForms forms : {server::kIfMatchField, server::kBatchIfMatch}) {
    EXPECT_TRUE(server::if_match_holds("*", tag, true, forms));
    EXPECT_FALSE(server::if_match_holds("*", "", false, forms));
    EXPECT_FALSE(server::if_match_holds("\"m1f2e.42\"", "", false, forms));
    EXPECT_FALSE(server::if_match_holds("", "", false, forms));
  }
}

// Every coding's body decodes to the identity body exactly; a decoding past
// its limit stops there.
TEST(Encoding, ACodedBodyDecodesToTheIdentityBody) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "{\"id\":\"item-" + std::to_string(i) + "\"},";
  for (const Coding coding : {Coding::gzip, Coding::zstd}) {
    SCOPED_TRACE(std::string(server::kCodingNames[static_cast<std::size_t>(coding)]));
    const std::string coded = server::compress(coding, body, server::Compression{});
    EXPECT_LT(coded.size(), body.size() / 4);
    EXPECT_EQ(server::decode(coding, coded, body.size()).value(), body);
    EXPECT_EQ(server::decode(coding, coded, body.size() - 1).error(),
              server::DecodeError::too_large);
    EXPECT_EQ(server::decode(coding, coded.substr(0, coded.size() / 2), body.size()).error(),
              server::DecodeError::malformed);
  }
}

}  // namespace
