// What SIGHUP does: it reads the settings again (the configuration file,
// when one is named, and the command line and environment as they were),
// then applies what can change while serving: the token files and the TLS
// certificate and key (read again even when their names stay), the log's
// format and the CORS origins. For any other setting whose value changed it
// logs "NAME needs a restart" and keeps the value in use. Settings that do
// not read keep everything as it was, and the log says why, without a
// value.
//
// A Reloader borrows its Options, Backend and Server, which must outlive
// its calls; reload() may be called from any thread, one call at a time
// (a second waits for the first).
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "app/backend.hpp"
#include "net/server.hpp"
#include "startup/settings.hpp"

namespace server::startup {

// The tokens of a token file: one a line, each visible ASCII; blank lines
// and lines that start with # hold none. A file that others than its owner
// may read is refused, and so is anything but a plain file. `what`: "write
// token", for the messages.
[[nodiscard]] std::expected<Backend::Tokens, std::string> read_tokens(const std::string& path,
                                                                      const std::string& what);

class Reloader {
 public:
  // `in_use`: the settings the server started with.
  Reloader(const Options& options, Settings in_use, Backend& backend, Server& server);

  void reload();

 private:
  void reload_tokens(Backend::Access access, const std::optional<std::string>& next);
  void reload_tls(const Settings& next);
  void reload_cors(const Settings& next);
  void warn(const std::string& line);

  const Options& options_;
  Backend& backend_;
  Server& server_;
  std::mutex mutex_;
  Settings in_use_;  // under mutex_
};

}  // namespace server::startup
