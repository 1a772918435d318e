// SipHash-2-4, the keyed hash of the repository's maps, and the hasher that
// gives each map its own key from the operating system's random source.
//
// Internal to the db module. All functions are pure except random_sip_key;
// a SipHasher is immutable after construction and safe to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace service::db::detail {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of `data` under `key` (k0 from key bytes 0-7, k1 from 8-15,
// little-endian), as in the reference implementation.
[[nodiscard]] std::uint64_t siphash24(SipKey key, std::string_view data) noexcept;

// siphash24's value as 16 lower-case hex digits, the most significant first.
[[nodiscard]] std::string siphash_hex(SipKey key, std::string_view data);

// 128 fresh bits from getrandom(2).
[[nodiscard]] SipKey random_sip_key() noexcept;

// Hashes texts as exact byte strings under a key drawn when it is built, so
// every map holding one has its own seed. Transparent: string_view looks up
// std::string keys without a copy.
class SipHasher {
 public:
  using is_transparent = void;

  SipHasher() noexcept : key_(random_sip_key()) {}
  explicit SipHasher(SipKey key) noexcept : key_(key) {}

  [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(siphash24(key_, text));
  }

 private:
  SipKey key_;
};

}  // namespace service::db::detail
