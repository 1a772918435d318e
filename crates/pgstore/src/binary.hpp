// Values in PostgreSQL's binary form, for parameters, results and COPY:
// the type OIDs, the owners of libpq's handles, a list of texts as one
// bytea, Params (a statement's parameters, or one COPY row) and Row (one
// row of a binary result).
//
// Plain values and functions; a Params or Row is used by one thread at a
// time, and a Row reads a result that outlives it.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/fields.hpp"
#include "db/records.hpp"

namespace pgstore::detail {

namespace db = service::db;

inline constexpr Oid kBytea = 17;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kBool = 16;
inline constexpr Oid kByteaArray = 1001;

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, ConnDeleter>;

// Appends the low `bytes` bytes of `value`, big-endian.
void append_be(std::string& out, std::uint64_t value, int bytes);

// A list as one bytea: each element's length (4 bytes, big-endian), then
// its bytes.
std::string encode_list(const db::TextList& values);

// Decodes encode_list; nullopt when the value is malformed.
std::optional<db::TextList> decode_list(std::string_view in);

class Params {
 public:
  Params& bytes(std::string_view value) { return add(std::string(value), kBytea); }
  // A bytea[] of `values`, in the binary array form: dimensions, flags, the
  // element type, the length and lower bound, then each element.
  Params& bytes_array(const std::vector<std::string_view>& values) {
    std::string out;
    append_be(out, 1, 4);  // one dimension
    append_be(out, 0, 4);  // no NULLs
    append_be(out, kBytea, 4);
    append_be(out, values.size(), 4);
    append_be(out, 1, 4);  // the lower bound
    for (const std::string_view v : values) {
      append_be(out, v.size(), 4);
      out += v;
    }
    return add(std::move(out), kByteaArray);
  }
  Params& int8(std::int64_t value) {
    std::string be;
    append_be(be, static_cast<std::uint64_t>(value), 8);
    return add(std::move(be), kInt8);
  }
  // NULL when none.
  Params& int8(std::optional<std::int64_t> value) {
    if (value) return int8(*value);
    return add(std::nullopt, kInt8);
  }
  Params& boolean(bool value) { return add(std::string(1, value ? '\1' : '\0'), kBool); }
  // A field's value, by its C++ type.
  template <class T>
  Params& value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return boolean(v);
    } else if constexpr (std::is_same_v<T, db::OptionalText>) {
      if (v) return bytes(*v);
      return add(std::nullopt, kBytea);
    } else if constexpr (std::is_same_v<T, db::TextList>) {
      return add(encode_list(v), kBytea);
    } else {
      return bytes(v);
    }
  }
  // Every field of `record`, in the description's order.
  template <class Record>
  Params& fields(const Record& record) {
    db::for_each_field(record, [&](const db::FieldName&, const auto& v) { value(v); });
    return *this;
  }

  [[nodiscard]] int size() const { return static_cast<int>(values_.size()); }
  // Pointers into the values; valid while the Params live unchanged.
  void pointers(std::vector<const char*>& values, std::vector<int>& lengths,
                std::vector<int>& formats) const {
    for (const auto& v : values_) {
      values.push_back(v ? v->data() : nullptr);
      lengths.push_back(v ? static_cast<int>(v->size()) : 0);
      formats.push_back(1);
    }
  }
  // The values as one tuple of binary COPY.
  void append_copy_tuple(std::string& out) const {
    append_be(out, values_.size(), 2);
    for (const auto& v : values_) {
      if (!v) {
        append_be(out, 0xFFFFFFFFU, 4);
        continue;
      }
      append_be(out, v->size(), 4);
      out += *v;
    }
  }

 private:
  Params& add(std::optional<std::string> value, Oid type) {
    values_.push_back(std::move(value));
    types_.push_back(type);
    return *this;
  }
  std::vector<std::optional<std::string>> values_;
  std::vector<Oid> types_;
};

// Reads one row of a binary result.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}
  [[nodiscard]] bool null(int col) const { return PQgetisnull(result_, row_, col) != 0; }
  [[nodiscard]] std::string_view raw(int col) const {
    return {PQgetvalue(result_, row_, col),
            static_cast<std::size_t>(PQgetlength(result_, row_, col))};
  }
  [[nodiscard]] std::int64_t integer(int col) const {
    std::uint64_t u = 0;
    for (const char c : raw(col)) u = (u << 8) | static_cast<unsigned char>(c);
    return static_cast<std::int64_t>(u);
  }
  // Reads column `col` into `out`, by its C++ type; false when the value is
  // malformed (not written by this store).
  template <class T>
  [[nodiscard]] bool read(int col, T& out) const {
    if constexpr (std::is_same_v<T, bool>) {
      out = raw(col) == std::string_view("\1", 1);
    } else if constexpr (std::is_same_v<T, db::OptionalText>) {
      out = null(col) ? std::nullopt : db::OptionalText(raw(col));
    } else if constexpr (std::is_same_v<T, db::TextList>) {
      auto list = decode_list(raw(col));
      if (!list) return false;
      out = std::move(*list);
    } else {
      out = std::string(raw(col));
    }
    return true;
  }

 private:
  const PGresult* result_;
  int row_;
};

}  // namespace pgstore::detail
