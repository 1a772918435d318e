// Reading the small files the server is given (token files, a TLS
// certificate and its key) whole, with the checks a file that holds a
// secret calls for. Plain functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace server {

// Who besides the file's owner may read it.
enum class Readers : unsigned char {
  anyone,      // a certificate: public
  group,       // a TLS key: its group too (as Debian's ssl-cert group does), never others
  owner_only,  // a token file
};

// The bytes of the plain file at `path`, at most `limit` of them; else a
// message that names it as `what` ("the write token file /etc/x"). The
// checks are of the file opened, not of the name, which could change
// between the two.
std::expected<std::string, std::string> read_small_file(const std::string& path,
                                                        const std::string& what, Readers readers,
                                                        std::size_t limit = std::size_t{1} << 20);

}  // namespace server
