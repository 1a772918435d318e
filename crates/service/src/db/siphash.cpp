/*
 * Computes the keyed 64-bit hash of a byte string, its hex form and fresh random keys. The key
 * seeds four state words, each 8-byte block is mixed in by two rounds, a last block carries the
 * tail and length, and four more rounds precede the final fold.
 */
#include "siphash.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace service::db::detail {
namespace {

// Builds the value from p[7] down, so the result is the same on any host byte order; the cast
// keeps bytes above 127 from sign-extending.
std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash24(SipKey key, std::string_view data) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i));

  // For 11 bytes, whole is 8: the three left over fill the low bytes and 11 goes in the top one. A
  // multiple of 8 still gets this block, holding only the length.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - whole));
  }
  s.compress(last);

  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey random_sip_key() noexcept {
  char bytes[16];
  std::size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop resumes at filled.
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Linux has had getrandom since 3.17; without a random source the maps
      // cannot be seeded safely.
      std::abort();
    }
  }
  return {load_le64(bytes), load_le64(bytes + 8)};
}

std::string siphash_hex(SipKey key, std::string_view data) {
  constexpr char kHex[] = "0123456789abcdef";
  const std::uint64_t hash = siphash24(key, data);
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(15 - i)] = kHex[(hash >> (4 * i)) & 15];
  return out;
}

}  // namespace service::db::detail
