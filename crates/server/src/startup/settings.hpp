// The settings of quorbel-service: its options (option_table.hpp declares
// them), where each got its value (the command line, then the
// QUORBEL_<OPTION> environment variables, then the configuration file: the
// first to give one wins), and the checks that turn them into the values
// the server runs by.
//
// A message that refuses a setting names where it came from: "--threads",
// "QUORBEL_THREADS", or "FILE:LINE: threads" for a line of the file. It
// never holds a value read from the file, nor the line itself (the file may
// hold the store's password, or be another file given by mistake), nor the
// store's URI from anywhere.
//
// Options is made once and only read afterwards: load() may be called from
// any thread, as a SIGHUP's reload does.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/oplog.hpp"
#include "http/encoding.hpp"
#include "net/options.hpp"

namespace server::startup {

namespace po = boost::program_options;

// The store threads for each store connection of a store that waits on a
// database, and the most in all.
inline constexpr unsigned kThreadsPerConnection = 16;
inline constexpr unsigned kMostStoreThreads = 512;
// The most of a configuration file that is read; a larger one is refused.
inline constexpr std::size_t kMostConfigBytes = std::size_t{1} << 20;

// The options as read from every source, and where each came from.
struct Loaded {
  po::variables_map values;
  // The options given by the configuration file, each with its lines.
  std::map<std::string, std::vector<std::size_t>> file_lines;
  std::set<std::string> from_environment;
  std::optional<std::string> config_file;
  // On a reload: the configuration file was not read again, as it is no
  // plain file (a pipe reads once); `values` are then the fixed sources'.
  bool file_skipped = false;
};

enum class Reading : unsigned char { at_start, on_reload };

class Options {
 public:
  Options();
  [[nodiscard]] const po::options_description& description() const noexcept { return description_; }
  // Reads the command line and the environment, which stay as they are for
  // every load(); a message on a refusal.
  [[nodiscard]] std::expected<void, std::string> parse(int argc, char** argv);
  // The command line and the environment, then the configuration file when
  // one is named: at most kMostConfigBytes of it, of `name = value` lines
  // (blank lines, and all from a # on, are none). A file that is no plain
  // file is read at_start only.
  [[nodiscard]] std::expected<Loaded, std::string> load(Reading reading) const;

 private:
  po::options_description description_;
  po::variables_map fixed_;  // the command line and the environment
  std::set<std::string> from_environment_;
};

// What the server runs by, checked.
struct Settings {
  // What the network layer runs by, every field set here but the store
  // threads of a store that may block, which main.cpp raises.
  ServerOptions server;
  unsigned store_connections = 1;
  std::chrono::seconds idempotency_ttl{0};
  Compression compression;
  std::size_t change_history = 0;
  std::size_t snapshot_cache_bytes = 0;
  std::vector<std::string> cors_origins;
  std::string store;
  std::optional<std::string> seed;
  std::optional<std::string> write_token_file;
  std::optional<std::string> read_token_file;
  std::optional<std::string> tls_cert_file;
  std::optional<std::string> tls_key_file;
  oplog::Format log_format = oplog::Format::text;
  std::optional<std::string> config_file;
  // Every option's value as a text, to tell which changed on a reload;
  // never logged.
  std::map<std::string, std::string> texts;
};

// The settings `loaded` holds, or the first refusal (exit status 2).
[[nodiscard]] std::expected<Settings, std::string> settings_of(const Loaded& loaded);

// "http://127.0.0.1:8080", "https://[::1]:8443".
[[nodiscard]] std::string url_of(const boost::asio::ip::tcp::endpoint& endpoint, bool tls = false);

}  // namespace server::startup
