// The one table of the options of quorbel-service and of its commands
// (backup, export): for each its name, the kind of its value, its default,
// its range, its help text, what a SIGHUP does when it changes, and who
// takes it. The table feeds boost::program_options (describe()), the range
// checks and the settings they set (settings.cpp), the --help texts, the
// commands' options (command_run.cpp) and the reload (reload.cpp): adding an
// option is one row of option_table.cpp.
//
// The table is made on the first call of option_rows() and only read
// afterwards: every function here may be called from any thread.
#pragma once

#include <boost/program_options.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace server::startup {

struct Settings;

// The kind of an option's value.
enum class Kind : unsigned char {
  question,  // none: it asks (--help, --version)
  text,      // one string
  texts,     // a string, repeated for more
  integer,   // a long long, in its range
  count,     // an unsigned, in its range (the commands' numbers)
  flag,      // none: given, true
};

// What a SIGHUP does with a changed value.
enum class OnHangup : unsigned char {
  restart,  // nothing: it logs "NAME needs a restart"
  applied,  // the reload applies it (reload.hpp)
  not_read  // never read again, or nothing to apply (--config, --help)
};

// Who takes an option; a row for several of them when the option is the
// same for each (its help text too).
enum Taker : unsigned char { kServe = 1, kBackup = 2, kExport = 4 };

// The default of an option whose default is the machine's cores, shown as
// "the machine's cores" (the man page is made from the help).
struct MachineCores {};

// [low, high]; high kDescriptorLimit for the soft descriptor limit.
struct Range {
  long long low = 0;
  long long high = 0;
};
inline constexpr long long kDescriptorLimit = -1;

struct OptionRow {
  std::string_view name;
  Kind kind = Kind::text;
  unsigned char takers = kServe;
  std::string_view value_name = {};  // as --help shows the value; "" for "arg"
  std::variant<std::monostate, long long, std::string_view, MachineCores> fallback = {};
  std::optional<Range> range = std::nullopt;
  // "{range}" stands for "LOW to HIGH", "{range,}" for the same with
  // thousands marked ("1 to 600,000").
  std::string help;
  OnHangup on_hangup = OnHangup::restart;
  // For an integer of the server: puts its checked value into the settings.
  void (*set)(Settings&, long long) = nullptr;
};

// Every row, in the order --help shows them.
[[nodiscard]] std::span<const OptionRow> option_rows();

// The row of `name` that `taker` takes; none when it takes no such option.
[[nodiscard]] const OptionRow* row_of(std::string_view name, Taker taker);

// The options `taker` takes, for program_options, under `caption`.
[[nodiscard]] boost::program_options::options_description describe(Taker taker,
                                                                   const std::string& caption);

// "1 to 600000", or with `thousands` "1 to 600,000".
[[nodiscard]] std::string range_text(const Range& range, bool thousands);

}  // namespace server::startup
