/*
 * Compares siphash24 with known results and checks that SipHasher applies it to whole texts with
 * its own key. The inputs for the known results come from counting_bytes, which makes a message of
 * any length with predictable bytes, and kReferenceKey is the key for all of them. Only the test
 * of default-built hashers works with keys that are not fixed, so it compares two hashers with
 * each other and not with stored values.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "db/siphash.hpp"

namespace {

using service::db::detail::siphash24;
using service::db::detail::SipHasher;
using service::db::detail::SipKey;

// The key 00 01 .. 0f of the reference vectors.
constexpr SipKey kReferenceKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// The reference implementation's table: SipHash-2-4 of the bytes 00 .. len-1
// for len = 0 .. 63, under kReferenceKey.
constexpr std::uint64_t kReferenceVectors[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

// The cast keeps the low eight bits, so the bytes run from 00 to ff and then start again: byte 256
// is 00 and byte 999 is e7.
std::string counting_bytes(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(SipHash24, MatchesThePapersAppendixVector) {
  // Appendix A: key 00..0f, message 00..0e.
  EXPECT_EQ(siphash24(kReferenceKey, counting_bytes(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash24, MatchesTheReferenceTable) {
  // The length is also the index into the table. Lengths 0 to 63 combine zero to seven full 8-byte
  // blocks with each tail of 0 to 7 bytes.
  for (std::size_t length = 0; length < 64; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(siphash24(kReferenceKey, counting_bytes(length)), kReferenceVectors[length]);
  }
}

// Longer inputs, past the table's end, through many full blocks and each
// tail length: SipHash-2-4 of the bytes i mod 256, under kReferenceKey, as
// OpenSSL 3.0's SIPHASH MAC (size 8) computes it.
TEST(SipHash24, MatchesAnIndependentImplementationOnLongInputs) {
  struct Vector {
    std::size_t length;
    std::uint64_t hash;
  };
  // The lengths sit around block limits: 64 is eight full blocks with no tail, 65 leaves one byte
  // over and 71 leaves seven. SipHash mixes the length modulo 256 into its last block, so 255
  // gives the largest length byte and 256 wraps it to zero.
  constexpr Vector kVectors[] = {
      {64, 0xacd2c40b8502cad8ULL},  {65, 0x36b6bedb91a25924ULL},  {71, 0x03110fbb169c3c06ULL},
      {72, 0x48e5ba63510dc82eULL},  {127, 0x9e7db1ba81dc7e3aULL}, {128, 0xdeb79e256c8736aeULL},
      {255, 0xa9c169fec74db21aULL}, {256, 0x999d0526d2a7bfd7ULL}, {1000, 0xdb9b3ed69e31c9a6ULL},
  };
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.length);
    EXPECT_EQ(siphash24(kReferenceKey, counting_bytes(v.length)), v.hash);
  }
}

TEST(SipHasher, EachHasherDrawsItsOwnKey) {
  // Two hashers agreeing on eight texts would mean two equal 128-bit keys.
  const SipHasher a;
  const SipHasher b;
  // Agreements are counted instead of forbidden, because two different keys may by chance give one
  // text the same 64-bit hash. Only agreement on all eight texts fails the test.
  int agreeing = 0;
  for (const char* text : {"", "a", "uuid-recipient-2", "uuid-package-2", "x", "y", "z", "w"}) {
    agreeing += a(text) == b(text) ? 1 : 0;
  }
  EXPECT_LT(agreeing, 8);
  // With a given key the hasher must return what siphash24 returns for the same 15 bytes, which is
  // also entry 15 of the table.
  EXPECT_EQ(SipHasher(kReferenceKey)(counting_bytes(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHasher, HashesEveryByte) {
  const SipHasher hasher(kReferenceKey);
  // The explicit length keeps the zero byte and the b behind it. Without it the string would be
  // just "a", and the next check would compare equal texts.
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(hasher(with_nul), hasher(std::string_view("a")));
  // Letter case and a trailing space have to change the hash, which rules out any folding or
  // trimming before the bytes are hashed.
  EXPECT_NE(hasher("Id"), hasher("id"));
  EXPECT_NE(hasher("id "), hasher("id"));
}

}  // namespace
