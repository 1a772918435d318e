// Cross-origin requests (the Fetch standard's CORS protocol): the origins
// allowed, which the operator may replace while the server runs, and the
// fields an answer to a request from an origin carries.
//
// CorsOrigins: one thread may replace the list while others read it (see
// below); cors_fields is a plain function of its arguments.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace server {

// A list of CORS origins that one thread may replace while others read it:
// each read gets the whole list of one moment. A copy holds the list of
// the moment it was made.
class CorsOrigins {
 public:
  CorsOrigins() = default;
  explicit CorsOrigins(std::vector<std::string> origins)
      : list_(std::make_shared<const std::vector<std::string>>(std::move(origins))) {}
  CorsOrigins(const CorsOrigins& other) : list_(other.list()) {}
  CorsOrigins& operator=(const CorsOrigins& other) {
    if (this != &other) replace(other.list());
    return *this;
  }
  ~CorsOrigins() = default;

  // Never null.
  [[nodiscard]] std::shared_ptr<const std::vector<std::string>> list() const {
    const std::scoped_lock lock(mutex_);
    return list_;
  }
  void replace(std::shared_ptr<const std::vector<std::string>> origins) {
    const std::scoped_lock lock(mutex_);
    list_.swap(origins);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<std::string>> list_ =
      std::make_shared<const std::vector<std::string>>();  // under mutex_
};

// The CORS fields of an answer to a request from `origin` (none when CORS
// is off, or the origin is not allowed): the origin allowed, what a page
// may read, and for a preflight what it may send. `allow`: the route's
// methods, for a preflight.
[[nodiscard]] HeadFields cors_fields(const CorsOrigins& origins,
                                     const std::optional<std::string>& origin, bool preflight,
                                     std::string_view allow);

}  // namespace server
