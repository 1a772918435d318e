/*
 * Turns JSON text into records and turns records, snapshots and status back into JSON. A request
 * body goes through parse_json, which also refuses repeated keys, and then record_from_json, where
 * a FieldReader checks each field by name and keeps the first problem. Reading and writing both
 * walk the same db::fields_of table, so a record's field names and types are described in one
 * place. The writers pass one storage_ptr down through nested values, so that a finished part can
 * be moved into its parent instead of copied.
 */
#include "wire/codec.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "db/fields.hpp"

namespace server {
namespace {

namespace json = boost::json;
namespace db = service::db;

// Reads the fields of one JSON object into a record: each call takes one
// field by name; the first problem met is kept and later calls do nothing.
// finish() then reports any field that no call took.
class FieldReader {
 public:
  // Keeps a reference to `object`, which must outlive the reader. `prefix` goes in front of each
  // field name in messages and is empty at the top level.
  FieldReader(const json::object& object, std::string prefix)
      : object_(object), prefix_(std::move(prefix)) {}

  void text(std::string_view key, std::string& out, bool required) {
    const json::value* v = take(key, required);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(key, "must be a string");
    out = v->get_string();
  }

  // A field left out and a field set to null are treated alike: `out` stays as it was, which is
  // empty in a fresh record.
  void optional_text(std::string_view key, db::OptionalText& out) {
    const json::value* v = take(key, false);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return fail(key, "must be a string or null");
    out.emplace(v->get_string());
  }

  // Elements are appended as they are checked, so a wrong element leaves the earlier ones in
  // `out`. The caller has to drop the record once finish() reports a problem.
  void list(std::string_view key, db::TextList& out) {
    const json::value* v = take(key, false);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, "must be an array of strings");
    const json::array& array = v->get_array();
    out.reserve(array.size());
    for (const json::value& element : array) {
      if (!element.is_string()) return fail(key, "must be an array of strings");
      out.emplace_back(element.get_string());
    }
  }

  void flag(std::string_view key, bool& out, bool required) {
    const json::value* v = take(key, required);
    if (v == nullptr) return;
    if (!v->is_bool()) return fail(key, "must be true or false");
    out = v->get_bool();
  }

  // A nested object, read by `read(FieldReader&)`.
  template <class Read>
  void object(std::string_view key, Read&& read) {
    const json::value* v = take(key, false);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(key, "must be an object");
    // The prefix grows with each level: field "b" inside group "a" is named "a.b" in messages, and
    // a group within it would start from "a.b.".
    FieldReader inner(v->get_object(), prefix_ + std::string(key) + ".");
    read(inner);
    // The inner reader has its own count of taken keys, so it must be finished here for unknown
    // fields inside the group to be noticed. Nothing is overwritten, since take() gives a value
    // only while error_ is empty.
    if (auto problem = inner.finish()) error_ = std::move(problem);
  }

  // The field `key` without decoding it; nullptr when left out.
  const json::value* ignore(std::string_view key) { return take(key, false); }

  // The first problem, or an unknown field; nullopt when all went well.
  std::optional<std::string> finish() {
    if (error_) return error_;
    // Equal counts prove that every member was taken, because take() records only keys it found.
    // This holds as long as no key is asked for twice; a second take of one key could hide an
    // unknown field.
    if (taken_keys_.size() == object_.size()) return std::nullopt;
    for (const auto& member : object_) {
      if (!was_taken(member.key())) return "unknown field \"" + name(member.key()) + "\"";
    }
    return std::nullopt;  // duplicate keys collapse when parsed; not reached
  }

 private:
  // Gives the value and marks the key as known, or nullptr when the field is absent or an earlier
  // problem stands. Callers can therefore return on nullptr without telling these cases apart; a
  // missing required field has already set error_.
  const json::value* take(std::string_view key, bool required) {
    if (error_) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) error_ = "missing field \"" + name(key) + "\"";
      return nullptr;
    }
    taken_keys_.push_back(key);
    return &it->value();
  }
  bool was_taken(std::string_view key) const {
    for (std::string_view k : taken_keys_) {
      if (k == key) return true;
    }
    return false;
  }
  void fail(std::string_view key, std::string_view what) {
    error_ = "field \"" + name(key) + "\" " + std::string(what);
  }
  std::string name(std::string_view key) const { return prefix_ + std::string(key); }

  const json::object& object_;
  std::string prefix_;
  // Views of the callers' key names, not copies, so those names must live as long as the reader.
  std::vector<std::string_view> taken_keys_;
  std::optional<std::string> error_;
};

// Reads the described fields of `owner` (a record or a group), each by
// its member's type.
template <class Owner>
void read_fields(FieldReader& in, Owner& owner) {
  // The fold visits the rows in table order, so with several bad fields the one reported is the
  // first in the table, not the first in the request body.
  std::apply(
      [&](const auto&... row) {
        const auto one = [&](const auto& r) {
          auto& member = owner.*(r.member);
          using T = std::remove_cvref_t<decltype(member)>;
          // Group rows are recognised by having `fields` and are read by recursion. This test
          // comes first because a group's member type matches none of the types below.
          if constexpr (requires { r.fields; }) {
            in.object(r.key, [&](FieldReader& inner) { read_fields(inner, member); });
          } else if constexpr (std::is_same_v<T, db::OptionalText>) {
            in.optional_text(r.key, member);
          } else if constexpr (std::is_same_v<T, db::TextList>) {
            in.list(r.key, member);
          } else if constexpr (std::is_same_v<T, bool>) {
            in.flag(r.key, member, r.required);
          } else {
            // A member of a type not handled above stops the build here instead of being read
            // wrongly.
            static_assert(std::is_same_v<T, db::Text>);
            in.text(r.key, member, r.required);
          }
        };
        (one(row), ...);
      },
      db::fields_of<Owner>);
}

// An empty optional becomes an explicit null, so the key still appears in the output.
json::value optional_json(const db::OptionalText& text, const json::storage_ptr& sp = {}) {
  return text ? json::value(json::string(*text, sp)) : json::value(nullptr, sp);
}

json::array list_json(const db::TextList& list, const json::storage_ptr& sp) {
  json::array array(sp);
  array.reserve(list.size());
  for (const std::string& text : list) array.emplace_back(text);
  return array;
}

// A parse that builds nothing and only looks for an object naming a key
// twice: each open object's keys are gathered, then sorted once it closes,
// so a large object costs n log n, not n squared.
class DuplicateKeyFinder {
 public:
  // The parser takes its size limits from its handler; the largest size_t leaves them effectively
  // unlimited, so this pass does not stop on a size that json::parse accepted.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::optional<std::string> duplicate;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    // Each nesting level gets its own key list, so {"a":{"a":1}} is accepted: the two keys belong
    // to different objects.
    open_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    std::vector<std::string>& keys = open_.back();
    std::sort(keys.begin(), keys.end());
    // Sorting puts equal keys side by side: b, a, b becomes a, b, b, and "b" is reported. An inner
    // object closes before its outer one, so its duplicate is found first.
    if (const auto same = std::adjacent_find(keys.begin(), keys.end()); same != keys.end()) {
      duplicate = *same;
      ec = json::error::extra_data;  // any error: it only stops the parse
      return false;
    }
    // Back to the enclosing object's list, which goes on collecting keys after this nested value.
    open_.pop_back();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code&) {
    key_.append(part.data(), part.size());
    open_.back().push_back(std::move(key_));
    // A moved-from string has unspecified contents, so it is cleared before the next key is
    // appended to it.
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  std::vector<std::vector<std::string>> open_;
  std::string key_;
};

}  // namespace

// Parses twice: the first pass builds the value and rejects malformed text, the second only looks
// for repeated keys, which the built value can no longer show because an object keeps one member
// per key.
std::expected<json::value, std::string> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return std::unexpected("not valid JSON: " + ec.message());
  // Only a text with an object in it can name a key twice.
  if (value.is_object() || value.is_array()) {
    json::basic_parser<DuplicateKeyFinder> finder(json::parse_options{});
    // `false` says that no more text follows. `ec` is not examined afterwards: the text has
    // already parsed once, and the handler's `duplicate` carries the answer.
    finder.write_some(false, text.data(), text.size(), ec);
    if (const std::optional<std::string>& duplicate = finder.handler().duplicate; duplicate) {
      return std::unexpected("duplicate key \"" + *duplicate + "\"");
    }
  }
  return value;
}

// Checks the id first, then the described fields, then the id lengths, and returns the first
// problem. With a `path_id` the body may leave "id" out, but if it has one the two must be equal;
// without a `path_id` the body must name it.
template <class Record>
std::expected<Record, std::string> record_from_json(const json::object& object,
                                                    std::optional<std::string_view> path_id) {
  Record record;
  FieldReader in(object, "");
  // This is the reader's first call, so no earlier problem can be the cause of a nullptr: it means
  // that "id" is absent. An "id" of null gives a non-null pointer and is refused as not a string.
  const json::value* id = in.ignore("id");
  if (id == nullptr) {
    if (!path_id) return std::unexpected("missing field \"id\"");
    record.id = *path_id;
  } else if (!id->is_string()) {
    return std::unexpected("field \"id\" must be a string");
  } else if (path_id && id->get_string() != *path_id) {
    return std::unexpected("field \"id\" differs from the id in the path");
  } else {
    record.id = id->get_string();
  }
  (void)in.ignore("version");
  // "id" and "version" were taken above so that finish() does not call them unknown. The value of
  // "version" is not looked at, so a body made by record_read_text can be sent back with its
  // version still in it.
  read_fields(in, record);
  if (auto problem = in.finish()) return std::unexpected(std::move(*problem));
  const auto too_long = [](std::string_view key) {
    return "field \"" + std::string(key) + "\" is longer than " + std::to_string(kLargestId) +
           " bytes";
  };
  // The limit counts bytes, not characters, and an id of exactly kLargestId bytes passes.
  if (record.id.size() > kLargestId) return std::unexpected(too_long("id"));
  // Only kinds with a parent have this second id to check; for the others the branch is not
  // compiled.
  if constexpr (db::has_parent<Record>) {
    if ((record.*db::KindTraits<Record>::parent).size() > kLargestId) {
      return std::unexpected(too_long(db::KindTraits<Record>::parent_key));
    }
  }
  return record;
}

namespace {

template <class Owner>
void write_fields(json::object& out, const Owner& owner) {
  std::apply(
      [&](const auto&... row) {
        const auto one = [&](const auto& r) {
          const auto& member = owner.*(r.member);
          using T = std::remove_cvref_t<decltype(member)>;
          if constexpr (requires { r.fields; }) {
            // Built in the storage of `out`, so the move below hands over the memory; with a
            // different storage it would copy element by element.
            json::object inner(out.storage());
            write_fields(inner, member);
            out.emplace(r.key, std::move(inner));
          } else if constexpr (std::is_same_v<T, db::OptionalText>) {
            out.emplace(r.key, optional_json(member, out.storage()));
          } else if constexpr (std::is_same_v<T, db::TextList>) {
            out.emplace(r.key, list_json(member, out.storage()));
          } else {
            // Takes both plain text and bool members, which json::value can be built from
            // directly.
            out.emplace(r.key, member);
          }
        };
        (one(row), ...);
      },
      db::fields_of<Owner>);
}

}  // namespace

template <class Record>
json::object record_to_json(const Record& record, json::storage_ptr storage) {
  json::object out(std::move(storage));
  // The two extra places are for "id" here and for the "version" that record_read_text adds, so
  // that adding it need not grow the object.
  out.reserve(db::flat_field_count<Record>() + 2);
  out.emplace("id", record.id);
  write_fields(out, record);
  return out;
}

// The template's body is in this source file, so these instantiations are what other sources link
// against; a new record kind needs its own line here, and likewise for record_from_json below.
template json::object record_to_json(const db::Recipient&, json::storage_ptr);
template json::object record_to_json(const db::Package&, json::storage_ptr);
template json::object record_to_json(const db::Item&, json::storage_ptr);

std::string record_read_text(const db::AnyRecord& record) {
  return std::visit(
      [](const auto& one) {
        // The JSON tree lives in one block on the stack, freed at once with it.
        unsigned char block[8 << 10];
        // A body that outgrows the block continues on the heap. `storage` must be declared before
        // `body`, whose memory it provides, so that it is destroyed after it; only the serialized
        // string, which has its own memory, leaves the lambda.
        json::monotonic_resource storage(block, sizeof block);
        json::object body = record_to_json(one, &storage);
        body.emplace("version", one.version);
        return json::serialize(body);
      },
      record);
}

template std::expected<db::Recipient, std::string> record_from_json(
    const json::object&, std::optional<std::string_view>);
template std::expected<db::Package, std::string> record_from_json(const json::object&,
                                                                  std::optional<std::string_view>);
template std::expected<db::Item, std::string> record_from_json(const json::object&,
                                                               std::optional<std::string_view>);

// Everything is built in `sp`, including each string, so the moves into `notes` and `out` copy
// nothing. Empty optionals are written as null, which keeps the set of keys the same for every
// snapshot.
json::object snapshot_to_json(const service::api::RecipientSnapshot& s, json::storage_ptr sp) {
  const auto text = [&](const std::string& t) { return json::string(t, sp); };
  const auto optional = [&](const db::OptionalText& t) { return optional_json(t, sp); };
  const auto list = [&](const db::TextList& l) { return list_json(l, sp); };
  json::array notes(sp);
  for (const auto& note : s.notes) {
    json::object n(sp);
    n.emplace("code", text(note.code));
    n.emplace("message", text(note.message));
    n.emplace("detail", optional(note.detail));
    notes.emplace_back(std::move(n));
  }
  json::object out(sp);
  // Matches the number of members emplaced below; adjust it when adding one.
  out.reserve(22);
  out.emplace("recipient_id", text(s.recipient_id));
  out.emplace("recipient_name", text(s.recipient_name));
  out.emplace("display_name", optional(s.display_name));
  out.emplace("short_code", optional(s.short_code));
  out.emplace("detail_1", optional(s.detail_1));
  out.emplace("detail_2", optional(s.detail_2));
  out.emplace("reserved_text_1", optional(s.reserved_text_1));
  out.emplace("shipping_status", optional(s.shipping_status));
  out.emplace("reserved_text_2", optional(s.reserved_text_2));
  out.emplace("notes", std::move(notes));
  out.emplace("item_names", list(s.item_names));
  out.emplace("stale", s.stale);
  out.emplace("marked", s.marked);
  out.emplace("marked_text", optional(s.marked_text));
  out.emplace("partial_data", s.partial_data);
  out.emplace("package_count", s.package_count);
  out.emplace("item_count", s.item_count);
  out.emplace("quality_flags", list(s.quality_flags));
  out.emplace("items", list(s.items));
  out.emplace("status_package_id", optional(s.status_package_id));
  out.emplace("current_package_items", list(s.current_package_items));
  out.emplace("current_package_status", optional(s.current_package_status));
  return out;
}

json::object status_to_json(const service::runtime::HealthStatus& status,
                            const service::runtime::SyncStatus& sync,
                            std::optional<bool> store_reachable) {
  json::object sync_json{
      {"outdated", sync.outdated},
      {"last_success_at",
       sync.last_success_at ? json::value(rfc3339_utc(*sync.last_success_at)) : nullptr},
      {"message", optional_json(sync.message)},
  };
  json::object out{
      {"status", status.status}, {"service", status.service}, {"sync", std::move(sync_json)}};
  // "store" is left out altogether when the caller passes nullopt, which differs from reporting it
  // as unreachable.
  if (store_reachable) out["store"] = *store_reachable ? "reachable" : "unreachable";
  return out;
}

std::string rfc3339_utc(service::runtime::WallClockTime at) {
  using namespace std::chrono;
  const auto since_epoch = at.time_since_epoch();
  // floor rounds towards the past, so the fraction is never negative: half a second before the
  // epoch gives whole = -1 and micros = 500000, where truncation would give 0 and -500000.
  const auto whole = floor<seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - whole).count();
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[96];
  // The fraction is padded to six digits: 1.25 s after the epoch gives whole = 1 and micros =
  // 250000, written as 1970-01-01T00:00:01.250000Z.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buffer;
}

}  // namespace server
