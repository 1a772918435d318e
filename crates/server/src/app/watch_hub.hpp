// Who watches which recipient: the watch streams register a wake-up call
// under the recipient's id, and the store's change feed calls changed(),
// which wakes every watcher of that id (or of every id, for "").
//
// Safe to call from any thread. A wake-up call runs under the hub's lock:
// it must only post work elsewhere (to its connection's loop), never block
// or call back into the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server {

class WatchHub {
 public:
  using Wake = std::function<void()>;

  // Registers `wake` for `id`; returns the token that remove() takes.
  std::uint64_t add(const std::string& id, Wake wake);
  void remove(const std::string& id, std::uint64_t token);

  // Wakes the watchers of `id`, or every watcher when `id` is empty.
  void changed(std::string_view id);

  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::map<std::uint64_t, Wake>> by_id_;
  std::uint64_t next_ = 0;
  std::size_t size_ = 0;
};

}  // namespace server
