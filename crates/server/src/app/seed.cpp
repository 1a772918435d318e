/*
 * Reads a JSON Lines file into one batch in memory and hands it to the store in a single load, so
 * an error in any line is found before the store is touched. Each line's single key selects the
 * record type to decode. Line numbers are collected beside the batch, kind by kind, so that a
 * record the store refuses by index can be traced back to its line. Errors travel up as text,
 * gaining the path and, where one applies, the line number on the way.
 */
#include "app/seed.hpp"

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "base/progress.hpp"
#include "wire/codec.hpp"

namespace server {
namespace {

namespace json = boost::json;

using SeedRecord = db::AnyRecord;

// Wraps the typed record in the variant shared by all kinds, and puts the kind's name before the
// decoder's error.
template <class Record>
std::expected<SeedRecord, std::string> decode_as(const json::object& fields) {
  auto decoded = record_from_json<Record>(fields, std::nullopt);
  if (!decoded) return std::unexpected(std::string(db::kind_name<Record>) + ": " + decoded.error());
  return SeedRecord(std::move(*decoded));
}

// "\"recipient\", \"package\" or \"item\"": the keys a line may have.
std::string kind_choices() {
  std::string out;
  for (std::size_t k = 0; k < db::kRecordKinds; ++k) {
    // The separator precedes every name but the first: with three kinds, k = 1 adds a comma and k
    // = 2 adds "or".
    if (k > 0) out += k + 1 == db::kRecordKinds ? " or " : ", ";
    out.append("\"").append(db::kKindNames[k]).append("\"");
  }
  return out;
}

// One line's record, or what is wrong with it.
std::expected<SeedRecord, std::string> parse_line(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::value& value = *parsed;
  if (!value.is_object() || value.get_object().size() != 1) {
    return std::unexpected("must be an object with exactly one key, " + kind_choices());
  }
  // The size check above guarantees that begin() points at an entry.
  const auto& [key, record] = *value.get_object().begin();
  if (!record.is_object()) {
    return std::unexpected("the value of \"" + std::string(key) + "\" must be an object");
  }
  const std::string_view name = key;
  const json::object& fields = record.get_object();
  // The outer optional stays empty when no kind has this name, which keeps an unknown key apart
  // from a known one whose record failed to decode.
  std::optional<std::expected<SeedRecord, std::string>> decoded;
  db::for_each_kind([&]<class Record>(std::type_identity<Record> /*unused*/) {
    if (!decoded && name == db::kind_name<Record>) decoded = decode_as<Record>(fields);
  });
  if (decoded) return std::move(*decoded);
  return std::unexpected("unknown key \"" + std::string(key) + "\", expected " + kind_choices());
}

// The file as a batch, each record's line number beside it.
struct ParsedFile {
  // lines[k][i] is the line of the i-th record of kind k in the batch, so the two must grow
  // together.
  db::Batch batch;
  std::array<std::vector<std::size_t>, db::kRecordKinds> lines;
};

// The size of the file at `path` when it is a regular one (a pipe has none).
std::optional<std::uintmax_t> size_of(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  // An empty file counts as having no size, which also keeps zero from becoming the divisor of the
  // progress fraction.
  if (error || size == 0) return std::nullopt;
  return size;
}

std::expected<ParsedFile, std::string> parse_file(const std::string& path,
                                                  const std::stop_token& stop, Progress& progress) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot open the seed file");
  const auto total = size_of(path);
  std::uintmax_t read = 0;
  std::uint64_t records = 0;
  ParsedFile file;
  std::array<std::unordered_set<std::string>, db::kRecordKinds> seen;
  std::string line;
  // Blank lines are skipped below but still numbered, so reported numbers match what an editor
  // shows.
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    const auto at = [&](const std::string& reason) {
      std::string where = path;
      where.append(":").append(std::to_string(number)).append(": ").append(reason);
      return std::unexpected(std::move(where));
    };
    if (stop.stop_requested()) return at("stopped before this line");
    // Adds the newline that getline strips. A last line without one is counted a byte too long:
    // "abcd" and "efghi" in a file of 10 bytes give 5 + 6 = 11, which the min below caps at 10.
    read += line.size() + 1;
    if (total) {
      progress.update(records,
                      static_cast<double>(std::min(read, *total)) / static_cast<double>(*total));
    } else {
      progress.update(records);
    }
    // Accepts CRLF line ends. A line of spaces is not empty and still goes to the parser.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto record = parse_line(line);
    if (!record) return at(record.error());
    // The variant's index serves as the kind number for seen, lines and kKindNames, so their
    // orders must agree.
    const std::size_t kind = record->index();
    auto problem = std::visit(
        [&](auto& r) -> std::optional<std::string> {
          using Record = std::decay_t<decltype(r)>;
          // Ids need to be unique within a kind only. The set takes its own copy of the id, before
          // the record is moved into the batch.
          if (!seen[kind].insert(r.id).second) {
            return std::string(db::kind_name<Record>) + " id seeded twice in this file";
          }
          file.batch.template of<Record>().push_back(std::move(r));
          file.lines[kind].push_back(number);
          return std::nullopt;
        },
        *record);
    if (problem) return at(*problem);
    ++records;
  }
  // getline ends the loop at the end of the file and on a read error alike; without this check a
  // partly read file would be loaded.
  if (in.bad()) return std::unexpected(path + ": read error");
  return file;
}

}  // namespace

std::expected<SeedCounts, std::string> load_seed(db::Store& store, const std::string& path,
                                                 const std::stop_token& stop) {
  Progress progress("seed " + path);
  auto file = parse_file(path, stop, progress);
  if (!file) {
    progress.abandon();
    return std::unexpected(std::move(file.error()));
  }
  std::size_t records = 0;
  for (const auto& lines : file->lines) records += lines.size();
  // Catches a stop that came after the last line was read. The load below is not given the token,
  // so this is the last point where a stop takes effect.
  if (stop.stop_requested()) {
    progress.abandon();
    return std::unexpected(path + ": stopped before loading");
  }
  progress.update(records, 1.0);
  progress.note("loading them into the store");
  auto loaded = store.load(file->batch);
  // Two layers of result: the expected fails when the store does, while the variant inside tells a
  // refused batch from a loaded one.
  if (!loaded) return std::unexpected(path + ": the store failed: " + loaded.error().message);
  if (const auto* refused = std::get_if<db::LoadRefused>(&*loaded)) {
    // The first line of the file among the records that differ.
    std::size_t line = 0;
    std::size_t kind = 0;
    for (std::size_t k = 0; k < db::kRecordKinds; ++k) {
      // Tests whether there is an index, not its value, so index 0 counts.
      if (const auto index = refused->first_differing[k]) {
        const std::size_t at = file->lines[k][*index];
        if (line == 0 || at < line) line = at, kind = k;
      }
    }
    return std::unexpected(path + ":" + std::to_string(line) + ": " +
                           std::string(db::kKindNames[kind]) + " is stored with other fields");
  }
  const auto& report = std::get<db::LoadReport>(*loaded);
  std::size_t written = 0;
  for (const std::size_t n : report.written) written += n;
  progress.finish(std::to_string(records) + " records read, " + std::to_string(written) +
                  " written, " + std::to_string(records - written) + " already stored");
  return report;
}

}  // namespace server
