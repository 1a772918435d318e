/*
 * Keeps the options of the server and of its backup and export commands as one table of rows, and
 * derives from it the boost::program_options descriptions that parse them and print their help.
 * The table is built once, on first use, and then shared unchanged by lookups and descriptions. A
 * description walks the rows in table order, keeps those whose taker bits match, fills the range
 * into each help text and makes a fresh value semantic from the row's kind and fallback. Ranges
 * are only printed here: the semantics parse a number without checking it against its range.
 */
#include "startup/option_table.hpp"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "startup/settings.hpp"

namespace server::startup {

namespace {

namespace po = boost::program_options;
using std::chrono::milliseconds;

// Takers are bits joined with | and tested with &, so one row can serve both commands: the shared
// help row matches a lookup for kBackup as well as one for kExport.
constexpr unsigned char kCommands = kBackup | kExport;

// A name may stand in several rows as long as their takers do not overlap: store has one row for
// the server, one for kBackup and one for kExport. Two rows with the same name and a common taker
// would leave row_of returning the first, while describe added both. The set functions also
// convert units: a snapshot-cache-mb of 64 is shifted left by 20 and stored as 67,108,864 bytes.
// Designated initialisers must follow the order of OptionRow's members, so a new row has to keep
// the order seen here.
std::vector<OptionRow> make_rows() {
  // Built at run time so that the help quotes the constants the server sizes its store threads
  // with, and cannot drift from them. The {range} mark stays in the text for help_of to replace.
  const std::string store_connections =
      "a PostgreSQL store's connections for its calls (at least 2), shared by " +
      std::to_string(kThreadsPerConnection) + " times as many store threads (" +
      std::to_string(kMostStoreThreads) +
      " at most), beside one connection each for its change listener and its change feed; the "
      "memory store's threads for rendering snapshots (at least 2); {range}";
  return {
      // The server's.
      {.name = "help",
       .kind = Kind::question,
       .help = "show this help and exit",
       .on_hangup = OnHangup::not_read},
      {.name = "version",
       .kind = Kind::question,
       .help = "show the version and exit",
       .on_hangup = OnHangup::not_read},
      {.name = "listen",
       .fallback = "127.0.0.1:8080",
       .help = "HOST:PORT to listen on; port 0 picks a free one"},
      {.name = "threads",
       .kind = Kind::integer,
       .fallback = MachineCores{},
       .range = Range{1, 256},
       .help = "threads that serve requests ({range}; by default one a core, 256 at most)",
       .set = [](Settings& s, long long v) { s.server.threads = static_cast<unsigned>(v); }},
      {.name = "store",
       .fallback = "sqlite:quorbel.db",
       .help = "sqlite:PATH (a file, relative to the working directory or absolute, made if "
               "absent), a PostgreSQL connection URI (postgresql://...), or memory (for tests "
               "and throwaway runs: nothing survives a restart)"},
      {.name = "seed", .help = "JSON Lines file of records to store before the data routes open"},
      {.name = "write-token-file",
       .help = "file of the bearer tokens that writes must carry, one a line (# lines and blank "
               "lines ignored); re-read on SIGHUP",
       .on_hangup = OnHangup::applied},
      {.name = "read-token-file",
       .help = "file of the bearer tokens that reads of the data routes and /metrics must carry "
               "(a write token also reads), one a line; re-read on SIGHUP",
       .on_hangup = OnHangup::applied},
      {.name = "request-timeout-ms",
       .kind = Kind::integer,
       .fallback = 10'000LL,
       .range = Range{1, 3'600'000},
       .help = "cut a connection whose request has not arrived whole within this time ({range})",
       .set = [](Settings& s, long long v) { s.server.request_timeout = milliseconds(v); }},
      {.name = "max-connections",
       .kind = Kind::integer,
       .fallback = 0LL,
       .range = Range{0, kDescriptorLimit},
       .help = "connections open at once; 0 derives it from the descriptor limit",
       .set = [](Settings& s,
                 long long v) { s.server.max_connections = static_cast<std::size_t>(v); }},
      {.name = "store-connections",
       .kind = Kind::integer,
       .fallback = 8LL,
       .range = Range{1, 256},
       .help = store_connections,
       .set =
           [](Settings& s, long long v) {
             s.store_connections = static_cast<unsigned>(v);
             // Only a starting value: with 8 connections it is 8. For a store whose calls may
             // block, build() in main.cpp later multiplies it by kThreadsPerConnection, caps the
             // product at kMostStoreThreads and keeps the larger of that and 8. Other stores run
             // with the number set here.
             s.server.store_threads = s.store_connections;
           }},
      {.name = "store-timeout-ms",
       .kind = Kind::integer,
       .fallback = 5'000LL,
       .range = Range{1, 600'000},
       .help = "answer 503 to a store call that has no answer within this time ({range})",
       .set = [](Settings& s, long long v) { s.server.store_timeout = milliseconds(v); }},
      {.name = "idempotency-ttl",
       .kind = Kind::integer,
       .fallback = 86'400LL,
       .range = Range{1, 31'536'000},
       .help = "SECONDS to keep the answer of a write with an Idempotency-Key ({range})",
       .set = [](Settings& s, long long v) { s.idempotency_ttl = std::chrono::seconds(v); }},
      {.name = "change-history",
       .kind = Kind::integer,
       .fallback = 100'000LL,
       .range = Range{1, 100'000'000},
       .help = "changes the feed keeps at least ({range}); a follower further behind is told 410 "
               "and lists again",
       .set = [](Settings& s, long long v) { s.change_history = static_cast<std::size_t>(v); }},
      {.name = "compress-min-bytes",
       .kind = Kind::integer,
       .fallback = 1'024LL,
       .range = Range{0, 1LL << 30},
       .help = "the smallest snapshot, record, listing or feed page sent compressed (gzip or "
               "zstd, as Accept-Encoding asks) ({range}; 0: none)",
       .set = [](Settings& s,
                 long long v) { s.compression.min_bytes = static_cast<std::size_t>(v); }},
      {.name = "gzip-level",
       .kind = Kind::integer,
       .fallback = 1LL,
       .range = Range{1, 9},
       .help = "gzip's level ({range})",
       .set = [](Settings& s, long long v) { s.compression.gzip_level = static_cast<int>(v); }},
      {.name = "zstd-level",
       .kind = Kind::integer,
       .fallback = 1LL,
       .range = Range{1, 19},
       .help = "zstd's level ({range})",
       .set = [](Settings& s, long long v) { s.compression.zstd_level = static_cast<int>(v); }},
      {.name = "snapshot-cache-mb",
       .kind = Kind::integer,
       .fallback = 64LL,
       .range = Range{0, 1LL << 20},
       .help = "MiB of rendered snapshots kept for unchanged recipients ({range}; 0: none)",
       .set = [](Settings& s,
                 long long v) { s.snapshot_cache_bytes = static_cast<std::size_t>(v) << 20; }},
      {.name = "max-watchers",
       .kind = Kind::integer,
       .fallback = 1024LL,
       .range = Range{0, 1'000'000},
       .help = "watch streams open at once ({range}); beyond, 503 with Retry-After",
       .set = [](Settings& s,
                 long long v) { s.server.max_watchers = static_cast<std::size_t>(v); }},
      {.name = "watch-heartbeat-ms",
       .kind = Kind::integer,
       .fallback = 15'000LL,
       .range = Range{10, 3'600'000},
       .help = "a comment line on an idle watch stream this often ({range})",
       .set = [](Settings& s, long long v) { s.server.watch_heartbeat = milliseconds(v); }},
      {.name = "cors-origin",
       .kind = Kind::texts,
       .help = "an origin (scheme://host[:port]) whose pages may call the API from a browser; "
               "repeat for more; * for any, only without tokens; re-read on SIGHUP",
       .on_hangup = OnHangup::applied},
      {.name = "event-retry-ms",
       .kind = Kind::integer,
       .fallback = 2'000LL,
       .range = Range{0, 3'600'000},
       .help = "how long an event stream tells an EventSource to wait before it reconnects "
               "({range})",
       .set = [](Settings& s, long long v) { s.server.event_retry = milliseconds(v); }},
      {.name = "send-budget-mb",
       .kind = Kind::integer,
       .fallback = 256LL,
       .range = Range{1, 1LL << 20},
       .help = "MiB of answers waiting to be sent, a shared snapshot counted once ({range}); at "
               "it new reads get 503, past it the answers stalled longest are cut",
       .set = [](Settings& s,
                 long long v) { s.server.send_budget = static_cast<std::size_t>(v) << 20; }},
      {.name = "tls-cert-file",
       .help = "PEM certificate chain (the server's first): speak HTTPS only, TLS 1.2 and 1.3; "
               "with --tls-key-file; both re-read on SIGHUP",
       .on_hangup = OnHangup::applied},
      {.name = "tls-key-file",
       .help = "PEM key of the certificate, unencrypted, readable by its owner (and group) only",
       .on_hangup = OnHangup::applied},
      {.name = "access-log",
       .kind = Kind::flag,
       .help = "print a line for every request on stdout"},
      {.name = "config",
       .help = "FILE of `name = value` lines, one a long option, 1 MiB at most (the command "
               "line and the QUORBEL_<OPTION> environment variables win over it); re-read on "
               "SIGHUP, which applies the token files, the TLS files, --log-format and "
               "--cors-origin and logs NAME needs a restart for another setting that changed",
       .on_hangup = OnHangup::not_read},
      {.name = "log-format",
       .fallback = "text",
       .help = "the lines on stderr: text (the time, the level, the message) or json (one "
               "object a line: time, level, msg); re-read on SIGHUP",
       .on_hangup = OnHangup::applied},

      // The commands'.
      {.name = "store",
       .takers = kBackup,
       .value_name = "URI",
       .help = "the store to copy: sqlite:PATH (required)"},
      {.name = "store",
       .takers = kExport,
       .value_name = "URI",
       .help = "the store to export: sqlite:PATH or a postgresql:// connection URI (required)"},
      {.name = "output",
       .takers = kBackup,
       .value_name = "FILE",
       .help = "the backup to write; FILE, FILE-wal and FILE-shm must not exist (required)"},
      {.name = "output",
       .takers = kExport,
       .value_name = "FILE",
       .help = "the file to write, which must not exist (default: standard output)"},
      {.name = "store-timeout-ms",
       .kind = Kind::count,
       .takers = kCommands,
       .value_name = "N",
       .fallback = 5'000LL,
       .range = Range{1, 600'000},
       .help = "how long a store call, or the wait for the file's lock, may take, {range,}"},
      {.name = "log-format",
       .takers = kCommands,
       .value_name = "text|json",
       .fallback = "text",
       .help = "the form of the lines on stderr"},
      {.name = "help", .kind = Kind::question, .takers = kCommands, .help = "this text"},
  };
}

// Puts commas between groups of three digits, working from the right: 600000 becomes 600,000 and
// 999 stays as it is.
std::string with_thousands(long long number) {
  std::string digits = std::to_string(number);
  // A minus sign is not a digit to group. Were it counted, -100000 would come out as -,100,000
  // instead of -100,000.
  const std::size_t first = digits.starts_with('-') ? 1 : 0;
  // Going right to left keeps the positions still to be visited valid, since each comma lands to
  // the right of them. For 1000000, at is 7 and a comma goes in at 4, then at is 4 and one goes in
  // at 1, giving 1,000,000. The strict comparison stops before a comma could lead the number, as
  // it would for 100.
  for (std::size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// The help of `row`, its range put in.
std::string help_of(const OptionRow& row) {
  // A copy, because the rows are shared and must keep their marks for the next description.
  std::string help = row.help;
  // Two spellings of the mark choose the form: {range} gives 1 to 600000 and {range,} gives 1 to
  // 600,000. Neither contains the other, so the order of the passes does not matter. Each pass
  // replaces the first occurrence only, so a help text can use each mark once.
  for (const bool thousands : {false, true}) {
    const std::string_view mark = thousands ? "{range,}" : "{range}";
    // A row without a range keeps its mark, which would then show in the help as written.
    if (const auto at = help.find(mark); at != std::string::npos && row.range) {
      help.replace(at, mark.size(), range_text(*row.range, thousands));
    }
  }
  return help;
}

// The value program_options reads for `row`.
po::value_semantic* semantic_of(const OptionRow& row) {
  // Generic because each kind has its own typed_value type. It hands the same pointer back with
  // that type, so default_value can still be called on it. With an empty value_name the library's
  // own placeholder stays.
  const auto named = [&](auto* value) {
    if (!row.value_name.empty()) value->value_name(std::string(row.value_name));
    return value;
  };
  switch (row.kind) {
    case Kind::question:  // as add_options() makes one without a value
      // Takes no argument and has no default, so the option is in the variables map only when it
      // was given. That is what lets parse() in main.cpp test for help and version with
      // contains().
      return new po::untyped_value(true);
    case Kind::flag:
      // A switch defaults to false and so is in the map even when not given: read its value, not
      // its presence.
      return po::bool_switch();
    case Kind::texts:
      // Repeating the option on the command line gathers the values into one vector. A fallback
      // set on such a row would be ignored, as no default is taken from it here.
      return named(po::value<std::vector<std::string>>());
    case Kind::text: {
      auto* value = named(po::value<std::string>());
      // A row without a fallback, such as seed, gets no default, so its absence can be told from a
      // given value. One with a fallback can be read without a check, as main.cpp does with
      // log-format.
      if (const auto* text = std::get_if<std::string_view>(&row.fallback)) {
        value->default_value(std::string(*text));
      }
      return value;
    }
    case Kind::count: {
      // The value is stored as unsigned, so it must be read back with as<unsigned>(), while
      // integer rows need as<long long>(). The store-timeout-ms row is a count for the commands
      // but an integer for the server.
      auto* value = named(po::value<unsigned>());
      if (const auto* number = std::get_if<long long>(&row.fallback)) {
        value->default_value(static_cast<unsigned>(*number));
      }
      return value;
    }
    case Kind::integer: {
      auto* value = named(po::value<long long>());
      if (const auto* number = std::get_if<long long>(&row.fallback)) {
        value->default_value(*number);
      } else if (std::holds_alternative<MachineCores>(row.fallback)) {
        // Not the build machine's count: the man page is made from this help.
        const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1U, 256U);
        // The second argument is what the help prints in place of the number. The clamp before it
        // also covers hardware_concurrency() returning 0 when the count is unknown, which becomes
        // 1, and a machine with 300 cores, which gets 256, the top of the row's range.
        value->default_value(cores, "the machine's cores");
      }
      return value;
    }
  }
  // Reached only by a kind that has no case above; its option would take no argument.
  return new po::untyped_value(true);
}

}  // namespace

// The local static is initialised once, even with several threads calling, and lives until the
// process exits. The vector is const, so the spans returned here and the pointers from row_of stay
// valid as rows are read.
std::span<const OptionRow> option_rows() {
  static const std::vector<OptionRow> rows = make_rows();
  return rows;
}

// Finds the row by name and taker together, since the name alone is ambiguous: output for kBackup
// and output for kExport are different rows. Gives null when that taker has no such option, so
// callers must check.
const OptionRow* row_of(std::string_view name, Taker taker) {
  const auto rows = option_rows();
  const auto found = std::ranges::find_if(
      rows, [&](const OptionRow& row) { return row.name == name && (row.takers & taker) != 0; });
  return found == rows.end() ? nullptr : &*found;
}

po::options_description describe(Taker taker, const std::string& caption) {
  po::options_description description(caption);
  for (const OptionRow& row : option_rows()) {
    if ((row.takers & taker) == 0) continue;
    // A string_view need not end in a null character, and option_description takes C strings, so
    // the name is copied into a string first. The library keeps its own copies of both texts, so
    // these locals may go at the end of each turn.
    const std::string name(row.name);
    const std::string help = help_of(row);
    // The option_description takes ownership of the raw pointer from semantic_of. Each call to
    // describe therefore makes new semantics, and none is shared between two descriptions.
    description.add(
        boost::make_shared<po::option_description>(name.c_str(), semantic_of(row), help.c_str()));
  }
  return description;
}

// Both ends are inclusive in the wording: {1, 9} reads 1 to 9.
std::string range_text(const Range& range, bool thousands) {
  const auto shown = [&](long long n) { return thousands ? with_thousands(n) : std::to_string(n); };
  return shown(range.low) + " to " + shown(range.high);
}

}  // namespace server::startup
