/*
 * Writes integers as big-endian bytes and packs a list of texts into one length-prefixed string
 * and back, checking each length against the bytes left, so cut-off input gives nullopt instead of
 * a read past the end.
 */
#include "binary.hpp"

namespace pgstore::detail {

void append_be(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>(value >> shift);
  }
}

std::string encode_list(const db::TextList& values) {
  std::string encoded;
  for (const std::string& v : values) {
    append_be(encoded, v.size(), 4);
    encoded += v;
  }
  return encoded;
}

std::optional<db::TextList> decode_list(std::string_view in) {
  db::TextList out;
  // No bytes at all decode to an empty list.
  while (!in.empty()) {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    if (n > in.size()) return std::nullopt;
    out.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  return out;
}

}  // namespace pgstore::detail
