/*
 * Loads a JSON Lines file into the store in two passes over the same path. Both passes go through
 * one line reader, which decodes each line into a variant of the three record kinds and hands it
 * to a callback. The first callback only collects ids to find repeats, and the second upserts. A
 * callback returns nothing to go on or a message to stop, and the reader puts the path and line
 * number before that message.
 */
#include "seed.hpp"

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "codec.hpp"

namespace server {
namespace {

namespace json = boost::json;

using SeedRecord = std::variant<db::Recipient, db::Package, db::Item>;

template <class Record>
std::expected<SeedRecord, std::string> decode_as(const json::object& fields) {
  auto decoded = record_from_json<Record>(fields, std::nullopt);
  if (!decoded) return std::unexpected(std::string(kind_name<Record>()) + ": " + decoded.error());
  return SeedRecord(std::move(*decoded));
}

// One line's record, or what is wrong with it.
std::expected<SeedRecord, std::string> parse_line(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::value& value = *parsed;
  if (!value.is_object() || value.get_object().size() != 1) {
    return std::unexpected(
        R"(must be an object with exactly one key, "recipient", "package" or "item")");
  }
  // Taking the first entry is valid only because the size check above has ruled out an empty
  // object.
  const auto& [key, record] = *value.get_object().begin();
  if (!record.is_object()) {
    return std::unexpected("the value of \"" + std::string(key) + "\" must be an object");
  }
  if (key == "recipient") return decode_as<db::Recipient>(record.get_object());
  if (key == "package") return decode_as<db::Package>(record.get_object());
  if (key == "item") return decode_as<db::Item>(record.get_object());
  return std::unexpected("unknown key \"" + std::string(key) +
                         R"(", expected "recipient", "package" or "item")");
}

// Calls `each(line_number, record)` for every line; stops at the first
// problem and returns it as "PATH:LINE: reason".
std::expected<void, std::string> for_each_record(
    const std::string& path, const std::function<std::optional<std::string>(SeedRecord)>& each,
    const std::stop_token& stop) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot open the seed file");
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    // Tested after a line has been read, so a stop that comes once the last line is done still
    // counts as success.
    if (stop.stop_requested()) {
      return std::unexpected(path + ":" + std::to_string(number) + ": stopped before this line");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto record = parse_line(line);
    std::optional<std::string> problem =
        record ? each(std::move(*record)) : std::optional(record.error());
    if (problem) return std::unexpected(path + ":" + std::to_string(number) + ": " + *problem);
  }
  // Reaching the end of the file also ends the loop, but sets only eof and fail; bad means the
  // read itself failed.
  if (in.bad()) return std::unexpected(path + ": read error");
  return {};
}

}  // namespace

std::expected<SeedCounts, std::string> load_seed(Store& store, const std::string& path,
                                                 const std::stop_token& stop) {
  // First pass: every line well-formed, every id seeded once.
  {
    // One set per record kind, indexed by the variant's alternative: a recipient and a package may
    // share the id "a", two packages may not.
    std::unordered_set<std::string> seen[std::variant_size_v<SeedRecord>];
    auto checked = for_each_record(
        path,
        [&](SeedRecord record) -> std::optional<std::string> {
          // Moving the id out is harmless, as this pass drops the record; the message below needs
          // only its type.
          std::string id = std::visit([](auto& r) { return std::move(r.id); }, record);
          if (!seen[record.index()].insert(std::move(id)).second) {
            return std::visit(
                [](const auto& r) {
                  return std::string(kind_name<std::decay_t<decltype(r)>>()) +
                         " id seeded twice in this file";
                },
                record);
          }
          return std::nullopt;
        },
        stop);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }

  // Second pass: the writes.
  SeedCounts counts;
  // Reads and decodes the file again, so the first pass need not hold the records in memory.
  auto written = for_each_record(
      path,
      [&](SeedRecord record) -> std::optional<std::string> {
        return std::visit(
            [&](auto& r) -> std::optional<std::string> {
              using Record = std::decay_t<decltype(r)>;
              const auto outcome = store.upsert(std::move(r), 0);
              if (!outcome) return "the store failed: " + outcome.error().message;
              if (const auto* conflict = std::get_if<db::Conflict>(&*outcome)) {
                return std::string(kind_name<Record>()) + " is already stored, at version " +
                       std::to_string(conflict->actual);
              }
              // Reached only when the upsert gave neither an error nor a conflict; exactly one of
              // the three branches is compiled for each kind.
              if constexpr (std::is_same_v<Record, db::Recipient>) ++counts.recipients;
              if constexpr (std::is_same_v<Record, db::Package>) ++counts.packages;
              if constexpr (std::is_same_v<Record, db::Item>) ++counts.items;
              return std::nullopt;
            },
            record);
      },
      stop);
  // Records stored before the failing line are not rolled back here, and their counts are dropped.
  if (!written) return std::unexpected(std::move(written.error()));
  return counts;
}

}  // namespace server
