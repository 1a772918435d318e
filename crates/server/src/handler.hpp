// The HTTP face of the service: its state (the store, the runtime, the write
// token) and handle_request, a plain function from a parsed request to its
// response that knows nothing of sockets.
//
// A Service owns its store and runtime. handle_request and every member may
// be called from several threads at once.
#pragma once

#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/startup.hpp"
#include "store.hpp"

namespace server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Service {
 public:
  // `write_token`: when given, every write needs "Authorization: Bearer
  // <write_token>"; reads and probes never do.
  explicit Service(std::unique_ptr<Store> store,
                   std::optional<std::string> write_token = std::nullopt);

  // Completes start-up: /status turns 200 and the data routes open.
  void mark_started();
  [[nodiscard]] bool started() const noexcept { return started_.load(std::memory_order_acquire); }

  // The runtime's status and sync state, read together.
  [[nodiscard]] std::pair<service::runtime::HealthStatus, service::runtime::SyncStatus>
  runtime_status() const;

  [[nodiscard]] Store& store() noexcept { return *store_; }
  [[nodiscard]] const std::optional<std::string>& write_token() const noexcept {
    return write_token_;
  }

 private:
  std::unique_ptr<Store> store_;
  std::optional<std::string> write_token_;
  mutable std::mutex runtime_mutex_;
  service::runtime::ServiceRuntime runtime_;
  std::atomic<bool> started_{false};
};

// The answer to `request`: JSON for the routes, application/problem+json
// (type, title, status, detail) for every error. Bad input changes nothing.
// The response keeps the request's HTTP version and keep-alive wish and has
// its Content-Length set.
[[nodiscard]] Response handle_request(Service& service, const Request& request);

// A problem answer outside the routes (a request the parser refused, say),
// with the same shape as handle_request's.
[[nodiscard]] Response problem_response(http::status status, std::string detail,
                                        unsigned http_version = 11);

// Equal texts, compared in time that depends on their lengths only.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace server
