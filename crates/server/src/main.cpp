// quorbel-service: the recipient-tracking back end over HTTP/1.1.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/program_options.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "common/backoff.hpp"
#include "db/store.hpp"
#include "files.hpp"
#include "http/handler.hpp"
#include "net/server.hpp"
#include "net/tls.hpp"
#include "oplog.hpp"
#include "seed.hpp"
#include "store_factory.hpp"

namespace {

// The store threads for each store connection of a store that waits on a
// database, and the most in all (see main).
constexpr unsigned kThreadsPerConnection = 16;
// Caps the product worked out in run(): 8 connections give 8 * 16 = 128 threads, 32 give exactly
// 512, and more connections than that still give 512.
constexpr unsigned kMostStoreThreads = 512;

namespace po = boost::program_options;
using boost::asio::ip::tcp;

constexpr const char* kVersion = "quorbel-service 0.1.0";

// Every error the command line or start-up can meet, as one line on stderr.
int fail(int status, const std::string& message) {
  // Only logs and hands `status` back, so the caller must return it to end the process. run() uses
  // 2 for settings, files or a store choice it refuses, and 1 for a start-up that fails later: the
  // listening socket, the store's schema or the seed.
  server::oplog::write(server::oplog::Level::error, message);
  return status;
}

// Asked to stop before start-up was done: a stop, so status 0, said on
// stderr.
int cut_short(const std::string& when) {
  server::oplog::write(server::oplog::Level::info, "stopped during start-up, " + when);
  return 0;
}

// "HOST:PORT", "[V6]:PORT"; HOST an address or localhost.
std::optional<tcp::endpoint> parse_listen(const std::string& text) {
  // Gives none for malformed text and leaves the message to the caller. The two forms differ in
  // how the port is split off; the checks after that are shared.
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    // An IPv6 address has colons of its own, so the brackets mark where it ends: in "[::1]:8080"
    // the "]:" is at 4, the host is the 3 characters from 1, "::1", and the port starts at 6.
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, and what comes before it must still parse as an address below.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned short number = 0;
  // from_chars takes no sign and no leading space, and reports a number past 65535 as out of
  // range. It stops at the first character that is no digit, so "80x" parses as 80 and only the
  // comparison of `end` refuses it. Port 0 passes: it asks for a free port.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  // make_address reads numeric addresses and looks up no names, so the one name allowed is
  // replaced by hand, and with the IPv4 loopback only.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, number);
}

// The tokens of a token file: one a line, each visible ASCII; blank lines
// and lines that start with # hold none. A secret that other users may read
// is no secret: a file readable by its group or by others is refused, and
// so is anything but a plain file.
std::expected<server::Backend::Tokens, std::string> read_tokens(const std::string& path,
                                                                const std::string& what) {
  const std::string file_name = "the " + what + " file " + path;
  // The error goes back to the caller rather than to the log, because the two callers treat it
  // differently: start-up ends on it, while a SIGHUP reload keeps the tokens in use.
  auto read = server::read_small_file(path, file_name, server::Readers::owner_only);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& text = *read;
  // One token a line; blank lines and lines that start with # are none.
  server::Backend::Tokens tokens;
  // Counts blank and # lines too, so that the number in the message is the one an editor shows.
  // The message gives only the line's number, not its text, since it ends up in the log and the
  // text may be a secret.
  std::size_t number = 0;
  // For a last line without a newline `end` is the size and `at` becomes size + 1, which is why
  // the condition is < and not !=. A newline at the very end starts no further line.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++number;
    // A file with CRLF line ends would otherwise have every line refused, since a carriage return
    // is below the space in the check that follows.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    for (const char c : line) {
      // A space is refused as well, so a token with a trailing space or a remark after it is an
      // error rather than a token that never matches. Bytes above 0x7F fail whichever way the
      // platform treats char: negative when signed, above '~' when unsigned.
      if (c <= ' ' || c > '~') {
        return std::unexpected(file_name + ": line " + std::to_string(number) +
                               ": a token is visible ASCII characters, nothing else");
      }
    }
    tokens.emplace_back(line);
  }
  // A list returned from here has at least one token. run() relies on that when it takes front()
  // of the write tokens.
  if (tokens.empty()) return std::unexpected(file_name + " holds no token");
  return tokens;
}

// An integer option within [low, high], or the message that says why not.
std::expected<long long, std::string> in_range(const po::variables_map& vm, const char* name,
                                               long long low, long long high) {
  // The option must be declared as long long and have a default: as<long long>() throws on an
  // option with no value or another type. Both bounds are themselves allowed.
  const auto value = vm[name].as<long long>();
  if (value < low || value > high) {
    return std::unexpected("--" + std::string(name) + " must be from " + std::to_string(low) +
                           " to " + std::to_string(high) + ", not " + std::to_string(value));
  }
  return value;
}

// Raises the soft descriptor limit to the hard one, so that connections are
// bounded by --max-connections rather than by a low default.
void raise_descriptor_limit() {
  rlimit limit{};
  // Nothing to do when the limit cannot be read or is already at its ceiling. Failing to raise it
  // is only a warning, because the server can run with fewer descriptors.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    server::oplog::writef(server::oplog::Level::warn, "cannot raise the descriptor limit: %s",
                          std::strerror(errno));
  }
}

// Sleeps for `pause`, or less once `stop` is requested; false then.
bool pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  // The mutex and the condition are local and nobody notifies them; they exist because the wait
  // that takes a stop token needs them. A request to stop wakes the wait, and one made before the
  // call ends it at once.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The wait answers its predicate, which never holds: whether it was
  // stopped is the token's to say.
  (void)woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

// The option a QUORBEL_<OPTION> variable names ("QUORBEL_STORE_TIMEOUT_MS":
// "store-timeout-ms"); none for another variable.
std::optional<std::string> option_of_variable(std::string_view variable) {
  // The prefix must match in upper case as written; the rest may be in either case, as it is
  // lowered below.
  constexpr std::string_view kPrefix = "QUORBEL_";
  if (!variable.starts_with(kPrefix)) return std::nullopt;
  std::string option(variable.substr(kPrefix.size()));
  for (char& c : option) {
    // tolower() is undefined for a negative int other than EOF, so a char that may be signed goes
    // through unsigned char first.
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return option;
}

// Whether a file or the environment may set `option`: every long option
// but the ones that only ask (help, version).
bool takes_setting(const po::options_description& options, const std::string& option) {
  // The false asks for an exact name: a shortened option, such as store-time for store-timeout-ms,
  // is not found. Both the environment and the configuration file are checked through here, so
  // they accept the same names.
  return option != "help" && option != "version" && options.find_nothrow(option, false) != nullptr;
}

std::string url_of(const tcp::endpoint& endpoint, bool tls = false) {
  const std::string host = endpoint.address().to_string();
  std::string url = tls ? "https://" : "http://";
  url.append(endpoint.address().is_v6() ? "[" + host + "]" : host)
      .append(1, ':')
      .append(std::to_string(endpoint.port()));
  return url;
}

// Start-up goes from what can be refused cheaply to what may take long: settings are merged and
// checked, token and TLS files read, the store made, the socket bound, and only then is the store
// opened and seeded while the server already answers. The order matters, as a mistake in the
// settings ends the process before it listens. Returns the exit status: 0 also for help, version
// and a requested stop.
int run(int argc, char** argv) {
  po::options_description options("quorbel-service [options]");
  options.add_options()                         //
      ("help", "show this help and exit")       //
      ("version", "show the version and exit")  //
      ("listen", po::value<std::string>()->default_value("127.0.0.1:8080"),
       "HOST:PORT to listen on; port 0 picks a free one")  //
      ("threads",
       po::value<long long>()->default_value(std::max(1U, std::thread::hardware_concurrency())),
       "threads that serve requests (1 to 256)")  //
      ("store", po::value<std::string>()->default_value("memory"),
       "memory, or a PostgreSQL connection URI (postgresql://...)")  //
      ("seed", po::value<std::string>(),
       "JSON Lines file of records to store before the data routes open")  //
      ("write-token-file", po::value<std::string>(),
       "file of the bearer tokens that writes must carry, one a line (# lines and blank lines "
       "ignored); re-read on SIGHUP")  //
      ("read-token-file", po::value<std::string>(),
       "file of the bearer tokens that reads of the data routes and /metrics must carry (a write "
       "token also reads), one a line; re-read on SIGHUP")  //
      ("request-timeout-ms", po::value<long long>()->default_value(10'000),
       "cut a connection whose request has not arrived whole within this time (1 to 3600000)")  //
      ("max-connections", po::value<long long>()->default_value(0),
       "connections open at once; 0 derives it from the descriptor limit")  //
      ("store-connections", po::value<long long>()->default_value(8),
       "connections to a database store, each with a thread of its own; the memory store's "
       "threads for rendering snapshots (1 to 256)")  //
      ("store-timeout-ms", po::value<long long>()->default_value(5'000),
       "answer 503 to a store call that has no answer within this time (1 to 600000)")  //
      ("idempotency-ttl", po::value<long long>()->default_value(86'400),
       "SECONDS to keep the answer of a write with an Idempotency-Key (1 to 31536000)")  //
      ("change-history", po::value<long long>()->default_value(100'000),
       "changes the feed keeps at least (1 to 100000000); a follower further behind is told 410 "
       "and lists again")  //
      ("snapshot-cache-mb", po::value<long long>()->default_value(64),
       "MiB of rendered snapshots kept for unchanged recipients (0 to 1048576; 0: none)")  //
      ("max-watchers", po::value<long long>()->default_value(1024),
       "watch streams open at once (0 to 1000000); beyond, 503 with Retry-After")  //
      ("watch-heartbeat-ms", po::value<long long>()->default_value(15'000),
       "a comment line on an idle watch stream this often (10 to 3600000)")  //
      ("cors-origin", po::value<std::vector<std::string>>(),
       "an origin (scheme://host[:port]) whose pages may call the API from a browser; repeat "
       "for more; * for any, only without tokens")  //
      ("event-retry-ms", po::value<long long>()->default_value(2'000),
       "how long an event stream tells an EventSource to wait before it reconnects (0 to "
       "3600000)")  //
      ("send-budget-mb", po::value<long long>()->default_value(256),
       "MiB of answers waiting to be sent, a shared snapshot counted once (1 to 1048576); "
       "at it new reads get 503, past it the answers stalled longest are cut")  //
      ("tls-cert-file", po::value<std::string>(),
       "PEM certificate chain (the server's first): speak HTTPS only, TLS 1.2 and 1.3; with "
       "--tls-key-file; both re-read on SIGHUP")  //
      ("tls-key-file", po::value<std::string>(),
       "PEM key of the certificate, unencrypted, readable by its owner (and group) only")  //
      ("access-log", po::bool_switch(), "print a line for every request on stdout")        //
      ("config", po::value<std::string>(),
       "FILE of `name = value` lines, one a long option (the command line and the "
       "QUORBEL_<OPTION> environment variables win over it)")  //
      ("log-format", po::value<std::string>()->default_value("text"),
       "the lines on stderr: text (the time, the level, the message) or json (one object a "
       "line: time, level, msg)");
  po::variables_map vm;
  // The command line, then the environment, then the file: the first to
  // give an option a value wins.
  try {
    // store() leaves alone an option that an earlier source has set, but a default does not count
    // as set and gives way to a later source. Lists are not joined across sources: a cors-origin
    // given here hides those of the environment and the file.
    po::store(po::parse_command_line(argc, argv, options), vm);
  } catch (const po::error& e) {
    return fail(2, std::string(e.what()) + " (see --help)");
  }
  std::string unknown_variable;
  try {
    // The callback maps a variable to an option, and an empty answer means the variable is not
    // ours. It has no way to report an error, so it remembers the first unknown QUORBEL_ name, and
    // the check after the call refuses it. That way a misspelt setting stops start-up instead of
    // being silently ignored; QUORBEL_HELP is refused likewise.
    po::store(po::parse_environment(options,
                                    [&](const std::string& variable) -> std::string {
                                      const auto option = option_of_variable(variable);
                                      if (!option) return {};
                                      if (!takes_setting(options, *option)) {
                                        if (unknown_variable.empty()) unknown_variable = variable;
                                        return {};
                                      }
                                      return *option;
                                    }),
              vm);
  } catch (const po::error& e) {
    return fail(2, "the environment: " + std::string(e.what()));
  }
  if (!unknown_variable.empty()) {
    return fail(2, "the environment: unknown variable " + unknown_variable +
                       " (QUORBEL_<OPTION>, as QUORBEL_STORE_TIMEOUT_MS; see --help)");
  }
  // The path may come from the command line or from QUORBEL_CONFIG, both of which are stored by
  // now.
  if (vm.contains("config")) {
    const std::string path = vm["config"].as<std::string>();
    std::ifstream file(path);
    if (!file) return fail(2, "--config " + path + ": cannot be read");
    try {
      // The true lets unregistered names through the parser, so that the loop can refuse them with
      // its own message along with help and version, which are registered but not settings. The
      // check comes before store(), so nothing is taken from a file with an unknown name.
      const po::parsed_options parsed = po::parse_config_file(file, options, true);
      for (const po::option& option : parsed.options) {
        if (option.unregistered || !takes_setting(options, option.string_key)) {
          return fail(2, path + ": unknown option \"" + option.string_key + "\"");
        }
      }
      po::store(parsed, vm);
    } catch (const po::error& e) {
      return fail(2, path + ": " + e.what());
    }
  }
  try {
    po::notify(vm);
  } catch (const po::error& e) {
    return fail(2, std::string(e.what()) + " (see --help)");
  }
  // Help and version are looked at after every source has been read, so an error in the
  // environment or the file is reported ahead of them.
  if (vm.contains("help")) {
    std::cout << options << '\n';
    return 0;
  }
  if (vm.contains("version")) {
    std::cout << kVersion << '\n';
    return 0;
  }
  // Messages from the failures above come out in the format the log starts with; the chosen one
  // holds from here on.
  if (const std::string& format = vm["log-format"].as<std::string>(); format == "json") {
    server::oplog::set_format(server::oplog::Format::json);
  } else if (format != "text") {
    return fail(2, "--log-format takes text or json");
  }

  server::ServerOptions server_options;
  const auto listen = parse_listen(vm["listen"].as<std::string>());
  if (!listen) return fail(2, "--listen takes HOST:PORT, as 127.0.0.1:8080 or [::1]:8080");
  server_options.listen = *listen;
  // Must come before the limit is read again below, since the largest --max-connections accepted
  // is taken from the raised limit.
  raise_descriptor_limit();
  const auto threads = in_range(vm, "threads", 1, 256);
  const auto request_timeout = in_range(vm, "request-timeout-ms", 1, 3'600'000);
  const auto store_connections = in_range(vm, "store-connections", 1, 256);
  const auto store_timeout = in_range(vm, "store-timeout-ms", 1, 600'000);
  rlimit limit{};
  // With no readable or finite limit, the bound is 1 << 20, that is 1048576 connections.
  const long long descriptors =
      getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? static_cast<long long>(limit.rlim_cur)
          : 1LL << 20;
  const auto max_connections = in_range(vm, "max-connections", 0, descriptors);
  const auto cache_mb = in_range(vm, "snapshot-cache-mb", 0, 1 << 20);
  const auto max_watchers = in_range(vm, "max-watchers", 0, 1'000'000);
  const auto heartbeat = in_range(vm, "watch-heartbeat-ms", 10, 3'600'000);
  const auto send_budget_mb = in_range(vm, "send-budget-mb", 1, 1 << 20);
  const auto idempotency_ttl = in_range(vm, "idempotency-ttl", 1, 31'536'000);
  const auto change_history = in_range(vm, "change-history", 1, 100'000'000);
  const auto event_retry = in_range(vm, "event-retry-ms", 0, 3'600'000);
  // Reports the first value out of range, in this order. The lines after the loop dereference
  // these results without a check, so a new ranged option has to be added to this list as well.
  for (const auto* checked : {&threads, &request_timeout, &store_connections, &store_timeout,
                              &max_connections, &cache_mb, &max_watchers, &heartbeat,
                              &send_budget_mb, &idempotency_ttl, &change_history, &event_retry}) {
    if (!*checked) return fail(2, checked->error() + " (see --help)");
  }
  server_options.threads = static_cast<unsigned>(*threads);
  server_options.request_timeout = std::chrono::milliseconds(*request_timeout);
  server_options.max_connections = static_cast<std::size_t>(*max_connections);
  // Starts at one thread for each connection; it is raised further down once the store says
  // whether its calls may block.
  server_options.store_threads = static_cast<unsigned>(*store_connections);
  server_options.store_timeout = std::chrono::milliseconds(*store_timeout);
  server_options.access_log = vm["access-log"].as<bool>();
  server_options.max_watchers = static_cast<std::size_t>(*max_watchers);
  server_options.watch_heartbeat = std::chrono::milliseconds(*heartbeat);
  server_options.event_retry = std::chrono::milliseconds(*event_retry);
  if (vm.contains("cors-origin")) {
    server_options.cors_origins = vm["cors-origin"].as<std::vector<std::string>>();
    const bool any =
        std::ranges::find(server_options.cors_origins, "*") != server_options.cors_origins.end();
    // Tests whether a token file was named, not what it holds, so the combination is refused
    // before any token file is opened.
    if (any && (vm.contains("write-token-file") || vm.contains("read-token-file"))) {
      return fail(2,
                  "--cors-origin * lets any page call the API: it is refused with tokens; name "
                  "the origins instead");
    }
  }
  // From MiB to bytes: the default 256 becomes 268435456.
  server_options.send_budget = static_cast<std::size_t>(*send_budget_mb) << 20;

  std::optional<server::Backend::Tokens> write_tokens;
  std::optional<server::Backend::Tokens> read_tokens_given;
  if (vm.contains("write-token-file")) {
    auto read = read_tokens(vm["write-token-file"].as<std::string>(), "write token");
    if (!read) return fail(2, read.error());
    write_tokens = std::move(*read);
  } else if (!listen->address().is_loopback()) {
    return fail(2, "refusing to listen on " + url_of(*listen) +
                       " without --write-token-file: anyone who can reach that address could "
                       "write to the store");
  }
  if (vm.contains("read-token-file")) {
    auto read = read_tokens(vm["read-token-file"].as<std::string>(), "read token");
    if (!read) return fail(2, read.error());
    read_tokens_given = std::move(*read);
  }

  // The two differ exactly when one option is given without the other. After this, testing for the
  // certificate is enough to know that the key is there.
  if (vm.contains("tls-cert-file") != vm.contains("tls-key-file")) {
    return fail(2, "--tls-cert-file and --tls-key-file go together");
  }
  std::optional<server::TlsContext> tls;
  if (vm.contains("tls-cert-file")) {
    auto made = server::make_tls_context(vm["tls-cert-file"].as<std::string>(),
                                         vm["tls-key-file"].as<std::string>());
    // An unusable certificate or key ends start-up here, whereas on SIGHUP the same failure keeps
    // the pair in use.
    if (!made) return fail(2, made.error());
    tls = std::move(*made);
  }

  auto store =
      server::make_store(vm["store"].as<std::string>(), static_cast<unsigned>(*store_connections),
                         server_options.store_timeout);
  if (!store) return fail(2, store.error());
  // A store whose calls wait on a database gets more threads than
  // connections: writes that wait for a connection at once share the next
  // transaction (see PgStore::put).
  if ((*store)->may_block()) {
    // 8 connections make 128 threads and 100 make 512 rather than 1600. The outer max keeps at
    // least one thread for each connection should the constants change. The store itself was
    // already made with the plain connection count, which this does not alter.
    server_options.store_threads =
        std::max(server_options.store_threads,
                 std::min(server_options.store_threads * kThreadsPerConnection, kMostStoreThreads));
  }
  (*store)->keep_changes(static_cast<std::size_t>(*change_history));
  server::Backend backend(
      std::move(*store),
      write_tokens ? std::optional<std::string>(write_tokens->front()) : std::nullopt, {},
      static_cast<std::size_t>(*cache_mb) << 20);
  using Access = server::Backend::Access;
  // Replaces the single token given to the constructor with the whole list. It has to follow the
  // construction, because the move empties the list that front() was read from.
  if (write_tokens) backend.replace_tokens(Access::write, std::move(*write_tokens));
  if (read_tokens_given) backend.replace_tokens(Access::read, std::move(*read_tokens_given));
  backend.set_idempotency_ttl(std::chrono::seconds(*idempotency_ttl));
  // Expired keys go within a minute, whether or not anyone asks for them.
  backend.forget_expired_keys_every(std::chrono::minutes(1));

  // Declared after `backend`, so it is destroyed before the backend it was given. The optional
  // lets construction happen inside the try, where a failure to bind becomes status 1 with the
  // address in the message.
  std::optional<server::Server> http;
  try {
    http.emplace(backend, server_options);
  } catch (const boost::system::system_error& e) {
    return fail(1,
                "cannot listen on " + url_of(*listen, tls.has_value()) + ": " + e.code().message());
  }
  // Done before start(), so that no connection is served in plain text when a certificate was
  // given.
  if (tls) {
    http->use_tls(tls->context);
    backend.log("TLS: the certificate's " + tls->certificate);
  }
  // SIGHUP reads the token files and the TLS certificate and key again: a
  // file that reads well replaces what is in use; one that does not leaves
  // it, and says why.
  std::function<void()> on_hangup;
  std::vector<std::pair<Access, std::string>> token_files;
  if (vm.contains("write-token-file")) {
    token_files.emplace_back(Access::write, vm["write-token-file"].as<std::string>());
  }
  if (vm.contains("read-token-file")) {
    token_files.emplace_back(Access::read, vm["read-token-file"].as<std::string>());
  }
  std::optional<std::pair<std::string, std::string>> tls_files;
  if (tls) {
    tls_files.emplace(vm["tls-cert-file"].as<std::string>(), vm["tls-key-file"].as<std::string>());
  }
  // With no file to read again, `on_hangup` stays an empty function.
  if (!token_files.empty() || tls_files) {
    // Holds references to two locals of run(), so it must not be called once run() has returned.
    // The paths are copied into it, and the files are opened anew at each call.
    on_hangup = [&backend, &http, token_files, tls_files] {
      for (const auto& [access, path] : token_files) {
        const std::string what = access == Access::write ? "write token" : "read token";
        auto read = read_tokens(path, what);
        if (!read) {
          backend.log("SIGHUP: kept the " + what + "s: " + read.error(),
                      server::oplog::Level::warn);
          // Each file stands by itself: a write token file that fails does not keep the read
          // tokens or the certificate from being reloaded.
          continue;
        }
        // Taken before the move on the next line, after which the list's size can no longer be
        // relied on.
        const std::size_t n = read->size();
        backend.replace_tokens(access, std::move(*read));
        std::string line = "SIGHUP: reloaded " + std::to_string(n);
        line.append(1, ' ').append(what).append(n == 1 ? "" : "s").append(" from ").append(path);
        backend.log(line);
      }
      if (!tls_files) return;
      // Builds a complete new context from both files first; the one in use is replaced only if
      // that works, so a certificate is never paired with a key from an earlier read.
      auto made = server::make_tls_context(tls_files->first, tls_files->second);
      if (!made) {
        backend.log("SIGHUP: kept the TLS certificate and key: " + made.error(),
                    server::oplog::Level::warn);
        return;
      }
      http->use_tls(made->context);
      std::string line = "SIGHUP: reloaded the TLS certificate from ";
      line.append(tls_files->first)
          .append(" and its key from ")
          .append(tls_files->second)
          .append("; new connections get the certificate's ")
          .append(made->certificate);
      backend.log(line);
    };
  }
  // Set up before the address is announced and before start().
  http->stop_on_signals(std::move(on_hangup));
  // Prints the endpoint actually bound, not the one asked for: with port 0 this line is how a
  // caller learns the port.
  std::printf("listening on %s\n", url_of(http->local_endpoint(), tls.has_value()).c_str());
  // Output to a pipe or file is buffered in full, so without the flush a program waiting for this
  // line might not see it while the server runs.
  std::fflush(stdout);
  http->start();
  const std::stop_token stop = http->stop_token();

  // The store may not be reachable yet: /health answers meanwhile, and
  // /status says "starting" with the store unreachable.
  for (service::Backoff backoff;;) {
    // Tries without limit, pausing as the backoff says after each failure. Only a schema error
    // ends the process, since waiting does not mend it; other kinds are recorded in the backend
    // and tried again.
    const auto opened = backend.store().open();
    if (opened) break;
    if (opened.error().kind == service::db::StoreError::Kind::schema) {
      return fail(1, "cannot use the store: " + opened.error().message);
    }
    backend.store_failed(opened.error());
    // On a stop, wait() comes before the return, so the server has finished before the objects it
    // uses are destroyed.
    if (!pause_unless_stopped(backoff.next(), stop)) {
      http->wait();
      return cut_short("before the store could be reached");
    }
  }
  // Clears the way after any store_failed() from the loop; it is reached only once open() has
  // succeeded.
  backend.store_answered();

  if (vm.contains("seed")) {
    const auto seeded = server::load_seed(backend.store(), vm["seed"].as<std::string>(), stop);
    // An interrupted load comes back as an error like any other, so the token is asked first: a
    // stop ends with status 0, a real failure with 1.
    if (!seeded && stop.stop_requested()) {
      http->wait();
      return cut_short("while seeding: " + seeded.error());
    }
    if (!seeded) return fail(1, seeded.error());
    std::size_t written = 0;
    std::size_t skipped = 0;
    // The two lists run in parallel, so `skipped` must be at least as long as `written`; the log
    // line gets only their totals.
    for (std::size_t k = 0; k < seeded->written.size(); ++k) {
      written += seeded->written[k];
      skipped += seeded->skipped[k];
    }
    server::oplog::writef(server::oplog::Level::info, "seeded %zu records, %zu already stored",
                          written, skipped);
  }
  // Comes last, after the store has opened and the seed is in, so that the data routes do not open
  // on a half-filled store.
  backend.mark_started();
  // Blocks until the server has stopped; the locals are then destroyed in reverse order, the
  // server ahead of the backend.
  http->wait();
  return 0;
}

}  // namespace

// An exception that left main() would end the process through std::terminate, without a line in
// the log. Caught here, it unwinds the locals of run() and gives status 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Nothing expected ends here: out of memory, say.
    server::oplog::write(server::oplog::Level::error, e.what());
  } catch (...) {
    server::oplog::write(server::oplog::Level::error, "an unknown error");
  }
  return 1;
}
