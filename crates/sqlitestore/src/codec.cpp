/*
 * Packs a record's fields into one string of bytes and reads them back. Both directions walk the
 * record with for_each_field, so the bytes carry neither names nor type tags and make sense only
 * in that visiting order. Encoding appends through put_size and put_text; decoding consumes the
 * same through a Reader, whose ok flag gathers failures for one check at the end. encode_any and
 * decode_any choose the record type at run time and hand over to these templates.
 */
#include "codec.hpp"

#include <cstdint>
#include <type_traits>
#include <variant>

#include "db/fields.hpp"

namespace sqlitestore::detail {
namespace {

// Seven bits to a byte, lowest first, with the high bit set on each byte but the last: 300 becomes
// 0xAC 0x02, and 0 a single zero byte.
void put_size(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void put_text(std::string& out, std::string_view text) {
  put_size(out, text.size());
  out.append(text);
}

// Reads what put_size and put_text wrote, from the front of `in`.
struct Reader {
  std::string_view in;
  // Once false it stays false, so a caller may go on reading and look at it afterwards.
  bool ok = true;

  std::size_t size() {
    std::size_t n = 0;
    // Ten bytes at most, the last at shift 63; input that ends early or never clears the high bit
    // fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (in.empty()) break;
      const auto byte = static_cast<std::uint8_t>(in.front());
      in.remove_prefix(1);
      n |= std::size_t{byte & 0x7fU} << shift;
      if ((byte & 0x80U) == 0) return n;
    }
    ok = false;
    return 0;
  }
  std::string text() {
    const std::size_t n = size();
    // Checked before the bytes are taken, because remove_prefix past the end is undefined.
    if (!ok || n > in.size()) {
      ok = false;
      return {};
    }
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
  std::uint8_t byte() {
    if (in.empty()) {
      ok = false;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
};

}  // namespace

template <class Record>
std::string encode_fields(const Record& record) {
  std::string out;
  db::for_each_field(record, [&](const db::FieldName& /*unused*/, const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, db::Text>) {
      put_text(out, value);
    } else if constexpr (std::is_same_v<T, db::OptionalText>) {
      // The leading byte is 0 for absent and 1 for present, so an empty text is 1 followed by
      // length 0.
      out.push_back(value ? '\1' : '\0');
      if (value) put_text(out, *value);
    } else if constexpr (std::is_same_v<T, db::TextList>) {
      put_size(out, value.size());
      for (const db::Text& entry : value) put_text(out, entry);
    } else {
      // A field of a new type stops the build here instead of being stored as a flag.
      static_assert(std::is_same_v<T, bool>);
      out.push_back(value ? '\1' : '\0');
    }
  });
  return out;
}

template <class Record>
std::optional<Record> decode_fields(std::string_view id, db::Version version,
                                    std::string_view bytes) {
  Record record;
  record.id = std::string(id);
  record.version = version;
  Reader in{bytes};
  db::for_each_field(record, [&](const db::FieldName& /*unused*/, auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, db::Text>) {
      value = in.text();
    } else if constexpr (std::is_same_v<T, db::OptionalText>) {
      const std::uint8_t present = in.byte();
      if (present > 1) in.ok = false;
      if (present == 1) value = in.text();
    } else if constexpr (std::is_same_v<T, db::TextList>) {
      const std::size_t n = in.size();
      // Each entry takes a byte at least: a count past the bytes left is wrong.
      if (n > in.in.size()) in.ok = false;
      for (std::size_t i = 0; in.ok && i < n; ++i) value.push_back(in.text());
    } else {
      static_assert(std::is_same_v<T, bool>);
      const std::uint8_t b = in.byte();
      if (b > 1) in.ok = false;
      value = b == 1;
    }
  });
  // Bytes left over are refused just as missing ones are: they mean another layout.
  if (!in.ok || !in.in.empty()) return std::nullopt;
  return record;
}

// The template bodies are in this file, so a further record type needs its own lines here to link.
template std::string encode_fields(const db::Recipient&);
template std::string encode_fields(const db::Package&);
template std::string encode_fields(const db::Item&);
template std::optional<db::Recipient> decode_fields(std::string_view, db::Version,
                                                    std::string_view);
template std::optional<db::Package> decode_fields(std::string_view, db::Version, std::string_view);
template std::optional<db::Item> decode_fields(std::string_view, db::Version, std::string_view);

std::string encode_any(const db::AnyRecord& record) {
  return std::visit([](const auto& r) { return encode_fields(r); }, record);
}

std::optional<db::AnyRecord> decode_any(db::RecordKind kind, std::string_view id,
                                        db::Version version, std::string_view bytes) {
  std::optional<db::AnyRecord> out;
  db::visit_kind(kind, [&]<class Record>(std::type_identity<Record> /*unused*/) {
    if (auto r = decode_fields<Record>(id, version, bytes)) out.emplace(std::move(*r));
  });
  return out;
}

}  // namespace sqlitestore::detail
