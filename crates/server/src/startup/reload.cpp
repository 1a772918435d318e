/*
 * Turns a SIGHUP into changes of the running server. reload() reads the sources again through
 * options_ and has settings_of check the whole result, so a refusal there ends it before anything
 * is applied. The new Settings are compared with in_use_; a helper hands its part to the backend
 * or the server, then records it in in_use_. A helper that fails warns and leaves its own part as
 * it was, and the others still run.
 */
#include "startup/reload.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/files.hpp"
#include "net/tls.hpp"
#include "startup/option_table.hpp"

namespace server::startup {

namespace {

// An option without an entry reads as an empty text. settings_of starts the text of a given value
// with "=", so one set to nothing still differs from an unset one.
std::string text_of(const Settings& settings, const std::string& option) {
  const auto found = settings.texts.find(option);
  return found == settings.texts.end() ? std::string() : found->second;
}

}  // namespace

// One bad line refuses the whole file, so the caller gets all the tokens or a message, never a
// part of them.
std::expected<Backend::Tokens, std::string> read_tokens(const std::string& path,
                                                        const std::string& what) {
  const std::string file_name = "the " + what + " file " + path;
  auto read = read_small_file(path, file_name, Readers::owner_only);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& text = *read;
  Backend::Tokens tokens;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // A space fails too, even at the end of a line. A byte above 127 fails whether char is signed
    // (then it is negative) or not (then it is above "~").
    for (const char c : line) {
      if (c <= ' ' || c > '~') {
        return std::unexpected(file_name + ": line " + std::to_string(number) +
                               ": a token is visible ASCII characters, nothing else");
      }
    }
    tokens.emplace_back(line);
  }
  if (tokens.empty()) return std::unexpected(file_name + " holds no token");
  return tokens;
}

Reloader::Reloader(const Options& options, Settings in_use, Backend& backend, Server& server)
    : options_(options), backend_(backend), server_(server), in_use_(std::move(in_use)) {}

void Reloader::warn(const std::string& line) { backend_.log(line, oplog::Level::warn); }

void Reloader::reload() {
  // Held to the end, as the helpers read and write in_use_ without locking.
  const std::scoped_lock lock(mutex_);
  auto loaded = options_.load(Reading::on_reload);
  if (!loaded) return warn("SIGHUP: kept every setting: " + loaded.error());
  Settings next;
  if (loaded->file_skipped) {
    // With both equal, no comparison below finds a change, yet the token and TLS files are still
    // read again.
    next = in_use_;
    backend_.log("SIGHUP: the configuration file " + loaded->config_file.value_or("") +
                 " is no plain file, read at start only: its settings stay");
  } else {
    auto checked = settings_of(*loaded);
    if (!checked) return warn("SIGHUP: kept every setting: " + checked.error());
    next = std::move(*checked);
    if (next.config_file) backend_.log("SIGHUP: read the configuration file " + *next.config_file);
  }
  for (const OptionRow& row : option_rows()) {
    if ((row.takers & kServe) == 0 || row.on_hangup != OnHangup::restart) continue;
    const std::string name(row.name);
    // in_use_.texts stays as at the start, so the warning returns at each SIGHUP that reads the
    // changed value.
    if (text_of(in_use_, name) != text_of(next, name)) {
      warn("SIGHUP: " + name + " needs a restart; the value in use stays");
    }
  }
  // The tokens go before the CORS origins, whose check looks at the token files in use by then.
  reload_tokens(Backend::Access::write, next.write_token_file);
  reload_tokens(Backend::Access::read, next.read_token_file);
  reload_tls(next);
  if (next.log_format != in_use_.log_format) {
    oplog::set_format(next.log_format);
    in_use_.log_format = next.log_format;
    backend_.log(std::string("SIGHUP: the log is now in the ") +
                 (next.log_format == oplog::Format::json ? "json" : "text") + " format");
  }
  reload_cors(next);
}

void Reloader::reload_tokens(Backend::Access access, const std::optional<std::string>& next) {
  const bool write = access == Backend::Access::write;
  std::optional<std::string>& in_use = write ? in_use_.write_token_file : in_use_.read_token_file;
  const std::string what = write ? "write token" : "read token";
  std::optional<std::string> path = in_use;
  // A read token file named for the first time is read now. When a name is dropped, path stays the
  // old file, which is still read again after the warning.
  if (next != in_use) {
    // A file named anew is read; one named no more, or a write token file
    // where writes needed none, needs a restart.
    if (next && (in_use || !write)) {
      path = next;
    } else {
      warn(std::string("SIGHUP: ") + (write ? "write-token-file" : "read-token-file") +
           " needs a restart; the value in use stays");
    }
  }
  if (!path) return;
  auto read = read_tokens(*path, what);
  if (!read) return warn("SIGHUP: kept the " + what + "s: " + read.error());
  const std::size_t n = read->size();
  backend_.replace_tokens(access, std::move(*read));
  // Recorded after the tokens are replaced: when a new file is refused, the old name stays and the
  // next SIGHUP tries the new one again.
  in_use = path;
  std::string line = "SIGHUP: reloaded " + std::to_string(n);
  line.append(1, ' ').append(what).append(n == 1 ? "" : "s").append(" from ").append(*path);
  backend_.log(line);
}

void Reloader::reload_tls(const Settings& next) {
  const bool was = in_use_.tls_cert_file.has_value();
  const bool will = next.tls_cert_file.has_value();
  // The new names count when TLS is on before and after. If they are dropped, the pair in use is
  // read again.
  const Settings& files = was && will ? next : in_use_;
  if (was != will) {
    // Plain HTTP to TLS or back: the listening address's scheme changes.
    if (in_use_.tls_cert_file != next.tls_cert_file) {
      warn("SIGHUP: tls-cert-file needs a restart; the value in use stays");
    }
    if (in_use_.tls_key_file != next.tls_key_file) {
      warn("SIGHUP: tls-key-file needs a restart; the value in use stays");
    }
  }
  if (!was || !files.tls_cert_file || !files.tls_key_file) return;  // both or neither
  const std::string cert = *files.tls_cert_file;
  const std::string key = *files.tls_key_file;
  auto made = make_tls_context(cert, key);
  if (!made) return warn("SIGHUP: kept the TLS certificate and key: " + made.error());
  server_.use_tls(made->context);
  in_use_.tls_cert_file = cert;
  in_use_.tls_key_file = key;
  std::string line = "SIGHUP: reloaded the TLS certificate from ";
  line.append(cert)
      .append(" and its key from ")
      .append(key)
      .append("; new connections get the certificate's ")
      .append(made->certificate);
  backend_.log(line);
}

void Reloader::reload_cors(const Settings& next) {
  if (next.cors_origins == in_use_.cors_origins) return;
  const bool any = std::ranges::find(next.cors_origins, "*") != next.cors_origins.end();
  // Asks the token files in use, not those of next: a SIGHUP that drops the read token file and
  // sets * can pass settings_of, but those tokens stay until a restart.
  if (any && (in_use_.write_token_file || in_use_.read_token_file)) {
    return warn(
        "SIGHUP: kept the CORS origins: * lets any page call the API, and tokens are in use");
  }
  server_.replace_cors_origins(next.cors_origins);
  in_use_.cors_origins = next.cors_origins;
  const std::size_t n = next.cors_origins.size();
  backend_.log("SIGHUP: replaced the CORS origins: " + std::to_string(n) +
               (n == 1 ? " origin" : " origins") + " now");
}

}  // namespace server::startup
