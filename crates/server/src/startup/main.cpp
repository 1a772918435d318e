// quorbel-service: the recipient-tracking back end over HTTP/1.1.
#include <sys/resource.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/seed.hpp"
#include "app/store_factory.hpp"
#include "base/oplog.hpp"
#include "common/backoff.hpp"
#include "db/store.hpp"
#include "net/server.hpp"
#include "net/tls.hpp"
#include "startup/commands.hpp"
#include "startup/reload.hpp"
#include "startup/settings.hpp"

namespace po = boost::program_options;

namespace {

constexpr const char* kVersion = "quorbel-service 0.1.0";

using server::startup::url_of;

// Every error the command line or start-up can meet, as one line on stderr.
int fail(int status, const std::string& message) {
  server::oplog::write(server::oplog::Level::error, message);
  return status;
}

// Asked to stop before start-up was done: a stop, so status 0, said on
// stderr.
int cut_short(const std::string& when) {
  server::oplog::write(server::oplog::Level::info, "stopped during start-up, " + when);
  return 0;
}

// Raises the soft descriptor limit to the hard one, so that connections are
// bounded by --max-connections rather than by a low default.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    server::oplog::writef(server::oplog::Level::warn, "cannot raise the descriptor limit: %s",
                          std::strerror(errno));
  }
}

// Sleeps for `pause`, or less once `stop` is requested; false then.
bool pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The wait answers its predicate, which never holds: whether it was
  // stopped is the token's to say.
  (void)woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

// What a non-loopback address lays open, one warning a line: the data
// routes' reads to anyone without read tokens, and the tokens themselves
// to anyone on the path without TLS.
void warn_of_exposure(const server::startup::Settings& settings, const std::string& url, bool tls) {
  if (settings.server.listen.address().is_loopback()) return;
  using server::oplog::Level;
  if (!settings.read_token_file) {
    server::oplog::write(Level::warn, "listening on " + url +
                                          " without --read-token-file: anyone who can reach it "
                                          "reads the records, the listings and the change feed");
  }
  if (!tls && (settings.write_token_file || settings.read_token_file)) {
    server::oplog::write(Level::warn, "listening on " + url +
                                          " without TLS: the bearer tokens cross the network in "
                                          "the clear (give --tls-cert-file and --tls-key-file)");
  }
}

// Where the records are kept, said once at start-up: a file by its absolute
// path, PostgreSQL without its URI (which may hold a password), and that the
// memory store keeps nothing.
void say_where_records_live(const std::string& store) {
  using server::oplog::Level;
  if (store == "memory") {
    server::oplog::write(Level::warn,
                         "the store is memory: every record is lost when the server stops");
  } else if (store.starts_with("sqlite:")) {
    std::error_code error;
    const std::filesystem::path file = std::filesystem::absolute(store.substr(7), error);
    server::oplog::write(Level::info,
                         "keeping the records in " + (error ? store.substr(7) : file.string()));
  } else {
    server::oplog::write(Level::info, "keeping the records in PostgreSQL");
  }
}

namespace startup = server::startup;

// The settings the command line, the environment and the configuration
// file give; else the exit status of a run that ends here (--help,
// --version, a refusal).
std::expected<startup::Settings, int> parse(startup::Options& options, int argc, char** argv) {
  if (auto parsed = options.parse(argc, argv); !parsed) {
    return std::unexpected(fail(2, parsed.error()));
  }
  const auto loaded = options.load(startup::Reading::at_start);
  if (!loaded) return std::unexpected(fail(2, loaded.error()));
  const po::variables_map& vm = loaded->values;
  if (vm.contains("help")) {
    std::cout << options.description() << '\n';
    return std::unexpected(0);
  }
  if (vm.contains("version")) {
    std::cout << kVersion << '\n';
    return std::unexpected(0);
  }
  // The refusals below in the format asked for, when it is one.
  if (vm["log-format"].as<std::string>() == "json") {
    server::oplog::set_format(server::oplog::Format::json);
  }
  raise_descriptor_limit();
  auto checked = startup::settings_of(*loaded);
  if (!checked) return std::unexpected(fail(2, checked.error()));
  server::oplog::set_format(checked->log_format);
  return std::move(*checked);
}

// The tokens of a token file the settings name, if they name one.
std::expected<std::optional<server::Backend::Tokens>, std::string> tokens_of(
    const std::optional<std::string>& file, const std::string& what) {
  if (!file) return std::nullopt;
  return startup::read_tokens(*file, what);
}

// What the server is made of before it listens; a failure is status 2.
struct Built {
  std::optional<server::TlsContext> tls;
  std::unique_ptr<server::Backend> backend;
  server::ServerOptions options;
};

std::expected<Built, std::string> build(const startup::Settings& settings) {
  auto write_tokens = tokens_of(settings.write_token_file, "write token");
  if (!write_tokens) return std::unexpected(std::move(write_tokens.error()));
  auto read_tokens = tokens_of(settings.read_token_file, "read token");
  if (!read_tokens) return std::unexpected(std::move(read_tokens.error()));

  Built built{.tls = std::nullopt, .backend = nullptr, .options = settings.server};
  if (settings.tls_cert_file && settings.tls_key_file) {  // the settings take both or neither
    auto made = server::make_tls_context(*settings.tls_cert_file, *settings.tls_key_file);
    if (!made) return std::unexpected(std::move(made.error()));
    built.tls = std::move(*made);
  }

  auto store =
      server::make_store(settings.store, settings.store_connections, settings.server.store_timeout);
  if (!store) return std::unexpected(std::move(store.error()));
  say_where_records_live(settings.store);
  // A store whose calls wait on a database gets more threads than
  // connections: writes that wait for a connection at once share the next
  // transaction (see PgStore::put).
  if ((*store)->may_block()) {
    unsigned& threads = built.options.store_threads;
    threads = std::max(
        threads, std::min(threads * startup::kThreadsPerConnection, startup::kMostStoreThreads));
  }
  (*store)->keep_changes(settings.change_history);
  std::optional<server::Backend::Tokens>& write = *write_tokens;
  std::optional<server::Backend::Tokens>& read = *read_tokens;
  built.backend = std::make_unique<server::Backend>(
      std::move(*store), write ? std::optional<std::string>(write->front()) : std::nullopt,
      server::Backend::LogSink{}, settings.snapshot_cache_bytes);
  server::Backend& backend = *built.backend;
  using Access = server::Backend::Access;
  if (write) backend.replace_tokens(Access::write, std::move(*write));
  if (read) backend.replace_tokens(Access::read, std::move(*read));
  backend.set_idempotency_ttl(settings.idempotency_ttl);
  backend.set_compression(settings.compression);
  // Expired keys go within a minute, whether or not anyone asks for them.
  backend.forget_expired_keys_every(std::chrono::minutes(1));
  return built;
}

// Opens the store, waiting while it cannot be reached; the exit status
// when the run ends here.
std::optional<int> open_store(server::Backend& backend, server::Server& http, bool file_store) {
  // The store may not be reachable yet: /health answers meanwhile, and
  // /status says "starting" with the store unreachable. A file that does
  // not open will not open later (refused, or not to be written): status 2.
  const std::stop_token stop = http.stop_token();
  for (service::Backoff backoff;;) {
    const auto opened = backend.store().open();
    if (opened) break;
    if (file_store && !stop.stop_requested()) {
      return fail(2, "cannot use the store: " + opened.error().message);
    }
    if (opened.error().kind == service::db::StoreError::Kind::schema) {
      return fail(1, "cannot use the store: " + opened.error().message);
    }
    backend.store_failed(opened.error());
    if (!pause_unless_stopped(backoff.next(), stop)) {
      http.wait();
      return cut_short("before the store could be reached");
    }
  }
  backend.store_answered();
  return std::nullopt;
}

// Listens, opens the store, seeds it, and serves until stopped; the exit
// status.
int serve(const startup::Options& options, const startup::Settings& settings, Built& built) {
  server::Backend& backend = *built.backend;
  const bool tls = built.tls.has_value();
  // Before the server, so that it outlives the store threads that call it.
  std::optional<startup::Reloader> reloader;
  std::optional<server::Server> http;
  try {
    http.emplace(backend, built.options);
  } catch (const boost::system::system_error& e) {
    return fail(
        1, "cannot listen on " + url_of(settings.server.listen, tls) + ": " + e.code().message());
  }
  if (tls) {
    http->use_tls(built.tls->context);
    backend.log("TLS: the certificate's " + built.tls->certificate);
  }
  const std::string url = url_of(http->local_endpoint(), tls);
  warn_of_exposure(settings, url, tls);
  // SIGHUP reads the settings again (see startup/reload.hpp), when there is
  // anything to read.
  std::function<void()> on_hangup;
  if (settings.config_file || settings.write_token_file || settings.read_token_file || tls) {
    reloader.emplace(options, settings, backend, *http);
    on_hangup = [&reloader] { reloader->reload(); };
  }
  http->stop_on_signals(std::move(on_hangup));
  std::printf("listening on %s\n", url.c_str());
  std::fflush(stdout);
  http->start();

  if (const auto ended = open_store(backend, *http, settings.store.starts_with("sqlite:"))) {
    return *ended;
  }
  if (settings.seed) {
    const std::stop_token stop = http->stop_token();
    const auto seeded = server::load_seed(backend.store(), *settings.seed, stop);
    if (!seeded && stop.stop_requested()) {
      http->wait();
      return cut_short("while seeding: " + seeded.error());
    }
    if (!seeded) return fail(1, seeded.error());
    // (load_seed says what it read, wrote and skipped.)
  }
  backend.mark_started();
  http->wait();
  return 0;
}

int run(int argc, char** argv) {
  startup::Options options;
  auto settings = parse(options, argc, argv);
  if (!settings) return settings.error();
  auto built = build(*settings);
  if (!built) return fail(2, built.error());
  return serve(options, *settings, *built);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && server::startup::is_command(argv[1])) {
    return server::startup::run_command(argc, argv);
  }
  // A write past a file-size limit fails as a full disk does (EFBIG, answered
  // 503) rather than ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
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
