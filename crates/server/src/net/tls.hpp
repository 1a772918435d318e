// The TLS side of the listener: one server context a certificate
// generation, made from a PEM certificate chain and its key, which every
// connection accepted while it is current shares (and keeps alive).
// Replacing it (a SIGHUP) changes what new connections get; open ones keep
// theirs.
//
// make_tls_context is a plain function, safe from any thread; the context
// it makes is only read afterwards, by any number of connections at once.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <string>

namespace server {

struct TlsContext {
  std::shared_ptr<boost::asio::ssl::context> context;
  // "subject CN=..., valid until 2027-12-18 02:37:00 GMT", for the log.
  std::string certificate;
};

// TLS 1.2 and 1.3 only, in the server's cipher order, no renegotiation,
// no compression; the key may be read by the file's group (as Debian's
// ssl-cert group does) but not by others, and may not be encrypted (the
// server has no way to ask for a passphrase). A message that names the file
// when a file cannot be read or used, or when the key is not the
// certificate's.
std::expected<TlsContext, std::string> make_tls_context(const std::string& cert_file,
                                                        const std::string& key_file);

}  // namespace server
