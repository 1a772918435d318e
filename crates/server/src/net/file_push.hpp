// The non-blocking send of an answer's head and then a sealed body file
// (base/body_file.hpp) with sendfile(2), on a plain TCP socket.
//
// Plain functions of their arguments; a socket is sent on by one thread at
// a time (its connection's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

#include "base/body_file.hpp"

namespace server {

// Readies a connected TCP socket for push_file(): non-blocking, and
// TCP_NODELAY, so that a body's last short packet does not wait for the
// acknowledgement of those before it. Once a connection is enough.
[[nodiscard]] std::error_code ready_for_files(int socket) noexcept;

// What push_file() left of an answer.
enum class Pushed : std::uint8_t { all, blocked };

// Sends on the non-blocking socket `socket` what it takes now of `head`
// and then of `file`, from `sent` bytes of the two on, adding what goes
// to `sent`: `all` once both are sent, `blocked` when the socket takes no
// more for now (wait until it is writable, then call again); the error
// when a call fails (the peer gone: broken pipe, reset). The head goes
// with MSG_MORE, so that it shares its packet with the body's first bytes.
[[nodiscard]] std::expected<Pushed, std::error_code> push_file(int socket, std::string_view head,
                                                               const BodyFile& file,
                                                               std::size_t& sent);

}  // namespace server
