#pragma once
// The API's open connections, so that idle ones make room for new ones: a thousand clients that
// connect and send nothing must not use up the daemon's open files and leave the API deaf. When
// the table is full, the connection that has waited longest for a request is closed; a
// connection busy with a request is never closed for room.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace kestrom::api {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

  // Registers connection `id`, which runs on `executor` (a strand) and is ended by `close`, run on
  // that strand. When the table is full, the connection idle longest is closed first; false,
  // and nothing registered, when every one is busy.
  bool admit(std::uint64_t id, boost::asio::any_io_executor executor, std::function<void()> close);
  // Busy from a request's header to its reply; idle since the last change otherwise.
  void set_busy(std::uint64_t id, bool busy);
  // From the connection's own strand, when it ends.
  void leave(std::uint64_t id);

  [[nodiscard]] std::size_t size() const;

private:
  struct Entry {
    boost::asio::any_io_executor executor;
    std::function<void()> close;
    std::chrono::steady_clock::time_point idle_since;
    bool busy = false;
  };

  // On the connection's strand: closes it unless it has left meanwhile.
  void close_on_strand(std::uint64_t id);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  // Chosen to make room, their close not yet run: no longer counted.
  std::map<std::uint64_t, std::function<void()>> closing_;
};

} // namespace kestrom::api
