/*
 * Gathers the server's options from three sources and turns them into checked Settings.
 * Options::parse comes first and stores the command line, then the environment, in fixed_; load()
 * copies that, adds the configuration file and returns a Loaded, which settings_of checks and
 * converts. The precedence rests on po::store, which replaces a default but leaves alone a value
 * that an earlier store gave. Loaded also keeps where the values came from, and Sources uses that
 * to name the origin in a refusal. Refusals travel up as the error of a std::expected.
 */
#include "startup/settings.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "startup/option_table.hpp"

namespace server::startup {

namespace {

using boost::asio::ip::tcp;

// The option a QUORBEL_<OPTION> variable names ("QUORBEL_STORE_TIMEOUT_MS":
// "store-timeout-ms"); none for another variable.
std::optional<std::string> option_of_variable(std::string_view variable) {
  constexpr std::string_view kPrefix = "QUORBEL_";
  if (!variable.starts_with(kPrefix)) return std::nullopt;
  std::string option(variable.substr(kPrefix.size()));
  for (char& c : option) {
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return option;
}

// "store-timeout-ms": "QUORBEL_STORE_TIMEOUT_MS".
std::string variable_of(std::string_view option) {
  std::string variable = "QUORBEL_";
  for (const char c : option) {
    variable.push_back(c == '-' ? '_'
                                : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return variable;
}

// Whether a file or the environment may set `option`: every long option
// but the ones that only ask (help, version).
bool takes_setting(const po::options_description& options, const std::string& option) {
  // The false asks for the full name: an abbreviation such as "thread" for "threads", which the
  // command line's parser may complete, is unknown here.
  return option != "help" && option != "version" && options.find_nothrow(option, false) != nullptr;
}

// Whether the name of an unknown option may be shown: a name as options
// have, lower case letters and - _ . only, not what a secret could be (a
// token, a line of base64 before its = padding).
bool shows_as_name(std::string_view name) {
  return !name.empty() && name.size() <= 40 && std::islower(static_cast<unsigned char>(name[0])) &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
         });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The bytes of the configuration file at `path`, at most kMostConfigBytes;
// none (and no message) on a reload when it is no plain file. Read whole
// before it is parsed, so that a file without end (/dev/zero) is refused
// at the limit; a pipe is read until its writer closes it.
std::expected<std::optional<std::string>, std::string> read_config_file(const std::string& path,
                                                                        Reading reading) {
  const std::string what = "--config " + path;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(what + ": cannot be read: " + std::strerror(errno));
  // Errors are gathered here instead of returned at once, so that the one close() below is
  // reached; each message takes errno before close() can change it.
  std::string refused;
  std::optional<std::string> text;
  struct stat file = {};
  // Asks about the descriptor already open, so the kind that is checked is that of the very file
  // that is read.
  if (fstat(fd, &file) != 0) {
    refused = what + ": cannot be read: " + std::strerror(errno);
  } else if (S_ISDIR(file.st_mode)) {
    refused = what + " is a directory, not a file of settings";
  } else if (reading == Reading::at_start || S_ISREG(file.st_mode)) {
    // Makes the text present before the first byte, so an empty file gives an empty text and not
    // the "none" that load() takes for a skipped file.
    text.emplace();
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refused = what + ": cannot be read: " + std::strerror(errno);
      if (n <= 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
      // Checked after each block, so at most one buffer beyond the limit is held. A file of
      // exactly 1,048,576 bytes passes.
      if (text->size() > kMostConfigBytes) {
        refused = what + " is larger than " + std::to_string(kMostConfigBytes >> 20) +
                  " MiB: no file of settings";
        break;
      }
    }
  }
  close(fd);
  if (!refused.empty()) return std::unexpected(std::move(refused));
  return text;
}

// What a value of `option` must be, for a message that does not show it.
std::string form_of(const po::option_description& option) {
  const auto* semantic = option.semantic().get();
  if (dynamic_cast<const po::typed_value<long long>*>(semantic) != nullptr) return "an integer";
  if (dynamic_cast<const po::typed_value<bool>*>(semantic) != nullptr) return "true or false";
  return "a value of its form";
}

// Stores the `name = value` lines of `text`, the file `path`, into `values`
// for every option the command line and the environment left unset; their
// lines into `lines`.
std::expected<void, std::string> store_file(
    const po::options_description& description, const std::string& path, std::string_view text,
    po::variables_map& values, std::map<std::string, std::vector<std::size_t>>& lines) {
  // The lines are grouped by name first, and each group goes through one po::store: a later store
  // leaves alone an option that an earlier one has set, unless it is marked composing, so storing
  // line by line could lose the repeats. When a group is refused, `values` may already hold
  // earlier ones; load() then gives up its copy.
  struct Given {
    std::string name;
    std::vector<std::size_t> lines;
    std::vector<std::string> values;
  };
  std::vector<Given> given;  // in the order of their first lines
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto comment = line.find('#'); comment != std::string_view::npos) {
      // A # cuts the line wherever it stands, so a value cannot contain one: "seed = a#b" gives
      // "a".
      line = line.substr(0, comment);
    }
    line = trimmed(line);
    if (line.empty()) continue;
    const auto equals = line.find('=');
    const std::string name(trimmed(line.substr(0, std::min(equals, line.size()))));
    if (equals == std::string_view::npos || name.empty()) {
      return std::unexpected(where + "not a `name = value` line");
    }
    if (name == "config") {
      return std::unexpected(where +
                             "config names a configuration file, which cannot name another "
                             "(give it on the command line or as QUORBEL_CONFIG)");
    }
    if (!takes_setting(description, name)) {
      std::string why = where;
      if (shows_as_name(name)) {
        why.append("unknown option \"").append(name).append("\"");
      } else {
        why.append("an unknown option");
      }
      return std::unexpected(std::move(why));
    }
    auto same = std::ranges::find(given, name, &Given::name);
    if (same == given.end()) same = given.insert(given.end(), Given{name, {}, {}});
    same->lines.push_back(number);
    same->values.emplace_back(trimmed(line.substr(equals + 1)));
  }
  // Options with a default are in `values` already, hence the test of defaulted(). An overridden
  // option is skipped unparsed, so a bad value there is no error, and its lines stay out of
  // `lines`, so Sources goes on naming the source that won.
  for (const Given& option : given) {
    // The command line and the environment win.
    if (values.contains(option.name) && !values[option.name].defaulted()) continue;
    po::parsed_options parsed(&description);
    for (const std::string& value : option.values) {
      parsed.options.emplace_back(option.name, std::vector<std::string>{value});
    }
    const auto where = [&](std::size_t k) {
      return path + ":" + std::to_string(option.lines[k]) + ": " + option.name;
    };
    try {
      po::store(parsed, values);
    } catch (const po::multiple_occurrences&) {
      return std::unexpected(where(1) + " is set more than once (line " +
                             std::to_string(option.lines[0]) + " sets it too)");
    } catch (const po::error&) {
      // Its message would show the value.
      return std::unexpected(where(0) + " takes " + form_of(description.find(option.name, false)) +
                             " (see --help)");
    }
    lines[option.name] = option.lines;
  }
  return {};
}

// "HOST:PORT", "[V6]:PORT"; HOST an address or localhost.
std::optional<tcp::endpoint> parse_listen(const std::string& text) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    // In "[::1]:8443" the "]:" is at 4, so the host is the 3 characters from 1 and the port starts
    // at 6.
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned short number = 0;
  // from_chars takes no sign or leading space here and reports 65536 as out of range for an
  // unsigned short; the test of `end` refuses "80x". Port 0 passes.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  // make_address reads numeric addresses and looks up no names. The replacement also lets
  // localhost pass the loopback check in settings_of.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, number);
}

// Names the source of each option in a refusal.
class Sources {
 public:
  explicit Sources(const Loaded& loaded) : loaded_(loaded) {}

  // "--threads", "QUORBEL_THREADS" or "FILE:LINE: threads" (the `k`th line
  // that gives it, for an option given more than once).
  [[nodiscard]] std::string name(const std::string& option, std::size_t k = 0) const {
    // The file is asked first, since file_lines holds just the options whose value it supplied. A
    // `k` past the last line gives the last one. An option left at its default falls through to
    // "--option".
    if (const auto lines = loaded_.file_lines.find(option); lines != loaded_.file_lines.end()) {
      const std::size_t line = lines->second[std::min(k, lines->second.size() - 1)];
      return loaded_.config_file.value_or(std::string()) + ":" + std::to_string(line) + ": " +
             option;
    }
    if (loaded_.from_environment.contains(option)) return variable_of(option);
    return "--" + option;
  }
  // Whether a refusal may show the value: never the store's, nor any the
  // file gave.
  [[nodiscard]] bool shows_value(const std::string& option) const {
    return option != "store" && !loaded_.file_lines.contains(option);
  }

 private:
  const Loaded& loaded_;
};

// The text of a value, to compare; "" for none.
std::string text_of(const po::variable_value& value) {
  if (value.empty()) return {};
  const boost::any& any = value.value();
  // The leading "=" keeps an empty value apart from none.
  if (const auto* number = boost::any_cast<long long>(&any)) return "=" + std::to_string(*number);
  if (const auto* flag = boost::any_cast<bool>(&any)) return *flag ? "=true" : "=false";
  if (const auto* text = boost::any_cast<std::string>(&any)) return "=" + *text;
  if (const auto* list = boost::any_cast<std::vector<std::string>>(&any)) {
    std::string joined = "=";
    // The null character ends each item: without it the lists "a", "b" and "ab" would both give
    // "=ab".
    for (const std::string& item : *list) joined.append(item).append(1, '\0');
    return joined;
  }
  // Values of other types compare equal, so a change of one goes unseen on a reload; a new value
  // type needs its own case above.
  return "?";
}

}  // namespace

Options::Options()
    : description_(describe(
          kServe,
          "quorbel-service [options]\n"
          "quorbel-service backup --store sqlite:PATH --output FILE   (see backup --help)\n"
          "quorbel-service export --store STORE [--output FILE]       (see export --help)\n\n"
          "Options")) {}

std::expected<void, std::string> Options::parse(int argc, char** argv) {
  try {
    po::store(po::parse_command_line(argc, argv, description_), fixed_);
  } catch (const po::error& e) {
    return std::unexpected(std::string(e.what()) + " (see --help)");
  }
  // Taken between the two stores: afterwards fixed_ no longer tells which of them gave a value.
  // Defaults are left out, as the first store fills them in for options that were not given.
  std::set<std::string> given;
  for (const auto& [name, value] : fixed_) {
    if (!value.defaulted()) given.insert(name);
  }
  std::string unknown_variable;
  try {
    po::store(po::parse_environment(description_,
                                    [&](const std::string& variable) -> std::string {
                                      const auto option = option_of_variable(variable);
                                      // An empty name makes parse_environment pass over the
                                      // variable, as for PATH or HOME.
                                      if (!option) return {};
                                      if (!takes_setting(description_, *option)) {
                                        // The mapper has no result that means a refusal, so the
                                        // first unknown variable is noted here and refused after
                                        // the parse.
                                        if (unknown_variable.empty()) unknown_variable = variable;
                                        return {};
                                      }
                                      return *option;
                                    }),
              fixed_);
  } catch (const po::error& e) {
    return std::unexpected("the environment: " + std::string(e.what()));
  }
  if (!unknown_variable.empty()) {
    return std::unexpected("the environment: unknown variable " + unknown_variable +
                           " (QUORBEL_<OPTION>, as QUORBEL_STORE_TIMEOUT_MS; see --help)");
  }
  for (const auto& [name, value] : fixed_) {
    if (!value.defaulted() && !given.contains(name)) from_environment_.insert(name);
  }
  return {};
}

std::expected<Loaded, std::string> Options::load(Reading reading) const {
  Loaded loaded;
  // A copy, so each load starts from the same fixed values, and an option whose line has left the
  // file falls back to its default on a reload.
  loaded.values = fixed_;
  loaded.from_environment = from_environment_;
  if (loaded.values.contains("config")) {
    const std::string path = loaded.values["config"].as<std::string>();
    loaded.config_file = path;
    auto text = read_config_file(path, reading);
    if (!text) return std::unexpected(std::move(text.error()));
    if (const std::optional<std::string>& bytes = *text; !bytes) {
      loaded.file_skipped = true;
    } else if (auto stored =
                   store_file(description_, path, *bytes, loaded.values, loaded.file_lines);
               !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  try {
    // Comes last, when the sources are all stored, because this is the step that checks for
    // required options.
    po::notify(loaded.values);
  } catch (const po::error& e) {
    return std::unexpected(std::string(e.what()) + " (see --help)");
  }
  return loaded;
}

std::expected<Settings, std::string> settings_of(const Loaded& loaded) {
  const po::variables_map& vm = loaded.values;
  const Sources sources(loaded);
  Settings settings;
  settings.config_file = loaded.config_file;
  // Defaults are included, so deleting a line that merely repeated the default is no change to a
  // reload.
  for (const auto& [name, value] : vm) settings.texts[name] = text_of(value);
  const auto refuse = [&](const std::string& option, const std::string& why) {
    return std::unexpected(sources.name(option) + " " + why);
  };
  const auto text = [&](const char* option) -> std::optional<std::string> {
    if (!vm.contains(option)) return std::nullopt;
    return vm[option].as<std::string>();
  };

  if (const std::string format = text("log-format").value_or(std::string()); format == "json") {
    settings.log_format = oplog::Format::json;
  } else if (format != "text") {
    return refuse("log-format", "takes text or json");
  }
  const auto listen = parse_listen(text("listen").value_or(std::string()));
  if (!listen) return refuse("listen", "takes HOST:PORT, as 127.0.0.1:8080 or [::1]:8080");
  settings.server.listen = *listen;

  rlimit limit{};
  // Without a limit, or when it cannot be read, 1,048,576 stands in for it.
  const long long descriptors =
      getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? static_cast<long long>(limit.rlim_cur)
          : 1LL << 20;
  // An integer row with a range needs a default, or as<long long>() throws when the option is not
  // given, and a `set`, which is called without a test. With a soft limit of 1024, a row whose
  // high is kDescriptorLimit takes values up to 1024.
  for (const OptionRow& row : option_rows()) {
    if ((row.takers & kServe) == 0 || row.kind != Kind::integer || !row.range) continue;
    const std::string name(row.name);
    const long long low = row.range->low;
    const long long high = row.range->high == kDescriptorLimit ? descriptors : row.range->high;
    const long long value = vm[name].as<long long>();
    if (value < low || value > high) {
      std::string why = "must be from " + std::to_string(low) + " to " + std::to_string(high);
      if (sources.shows_value(name)) why += ", not " + std::to_string(value);
      return refuse(name, why + " (see --help)");
    }
    row.set(settings, value);
  }
  settings.server.access_log = vm["access-log"].as<bool>();

  settings.store = text("store").value_or(std::string());
  // "sqlite:" has 7 characters, so a longer text has something after it as the path.
  if (settings.store != "memory" && !settings.store.starts_with("postgresql://") &&
      !settings.store.starts_with("postgres://") &&
      !(settings.store.starts_with("sqlite:") && settings.store.size() > 7)) {
    return refuse("store", "takes memory, sqlite:PATH or a postgresql:// connection URI");
  }
  settings.seed = text("seed");
  settings.write_token_file = text("write-token-file");
  settings.read_token_file = text("read-token-file");
  settings.tls_cert_file = text("tls-cert-file");
  settings.tls_key_file = text("tls-key-file");

  if (vm.contains("cors-origin")) {
    settings.cors_origins = vm["cors-origin"].as<std::vector<std::string>>();
    // When the file gives the origins, it gives them all, so the `k`th origin stands on the `k`th
    // line and the message points to the right one.
    for (std::size_t k = 0; k < settings.cors_origins.size(); ++k) {
      // A line break would end the answer's field and begin one of the
      // sender's choosing; the value is not shown, for the same reason.
      if (std::ranges::any_of(settings.cors_origins[k], [](char c) {
            return std::iscntrl(static_cast<unsigned char>(c)) != 0;
          })) {
        return std::unexpected(sources.name("cors-origin", k) +
                               " holds a control character (a line break, say): an origin is "
                               "scheme://host[:port]");
      }
    }
    const bool any = std::ranges::find(settings.cors_origins, "*") != settings.cors_origins.end();
    if (any && (settings.write_token_file || settings.read_token_file)) {
      return std::unexpected(
          "--cors-origin * lets any page call the API: it is refused with tokens; name "
          "the origins instead");
    }
  }
  if (!settings.write_token_file && !settings.server.listen.address().is_loopback()) {
    return std::unexpected("refusing to listen on " + url_of(settings.server.listen) +
                           " without --write-token-file: anyone who can reach that address "
                           "could write to the store");
  }
  // reload_tls counts on this: it tells from tls_cert_file alone whether TLS is on.
  if (settings.tls_cert_file.has_value() != settings.tls_key_file.has_value()) {
    return std::unexpected("--tls-cert-file and --tls-key-file go together");
  }
  settings.server.cors_origins = CorsOrigins(settings.cors_origins);
  return settings;
}

std::string url_of(const tcp::endpoint& endpoint, bool tls) {
  const std::string host = endpoint.address().to_string();
  std::string url = tls ? "https://" : "http://";
  // to_string() gives an IPv6 address without brackets, and "::1:8443" would not show where the
  // port begins.
  url.append(endpoint.address().is_v6() ? "[" + host + "]" : host)
      .append(1, ':')
      .append(std::to_string(endpoint.port()));
  return url;
}

}  // namespace server::startup
