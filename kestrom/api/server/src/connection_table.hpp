#pragma once
// The API's open connections, so that no crowd of clients leaves the API deaf. A thousand that
// connect and send nothing must not use up the daemon's open files, and strangers must not shut
// out the owner or each other. One address other than 127.0.0.1 holds at most `per_peer`
// connections. When the table is full, room is made by closing a stranger's connection, never
// one of 127.0.0.1 (which may be about to send its request): the slowest of the peer holding the
// most, idle ones first. A connection from 127.0.0.1 always finds room, from a stranger being
// answered only when no other stranger is left; a stranger gets in only from a peer holding at
// least two more than its own, and never in the place of a connection being answered. Only when
// the table holds nothing but the owner's own connections does the one of them idle longest make
// room for another. Once a burst of connections has gone, the table says so, once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/clock.hpp"

namespace kestrom::api {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
  // `after_burst` runs (outside the table's lock) when the table, having held `burst`
  // connections at once, is down to an eighth of that.
  ConnectionTable(std::size_t capacity, std::size_t per_peer, std::size_t burst, std::function<void()> after_burst)
      : capacity_(capacity), per_peer_(per_peer), burst_(burst), after_burst_(std::move(after_burst)) {}

  // Registers connection `id` from `peer`, which runs on `executor` (a strand) and is ended by
  // `close`, run on that strand. False, and nothing registered, when there is no room for it.
  bool admit(std::uint64_t id, const boost::asio::ip::address &peer, boost::asio::any_io_executor executor,
             std::function<void()> close);
  // Busy from a request's header to its reply; idle since the last change otherwise.
  void set_busy(std::uint64_t id, bool busy);
  // While busy: whether a request body is still to come, as against being answered.
  void set_reading(std::uint64_t id, bool reading);
  // Request body bytes received while busy: a busy connection's pace is what it received since.
  void received(std::uint64_t id, std::size_t bytes);
  // From the connection's own strand, when it ends.
  void leave(std::uint64_t id);

  [[nodiscard]] std::size_t size() const;

private:
  struct Entry {
    boost::asio::any_io_executor executor;
    std::function<void()> close;
    boost::asio::ip::address peer;
    bool local = false;
    bool busy = false;
    bool reading = false;
    // Idle: since when; busy: since when, and the body bytes received since.
    common::Clock::time_point since;
    std::size_t bytes = 0;
  };
  using Entries = std::map<std::uint64_t, Entry>;

  // The connection to close for a new one from `peer` (`local` or not), or end().
  Entries::iterator victim(const boost::asio::ip::address &peer, bool local);
  // On the connection's strand: closes it unless it has left meanwhile.
  void close_on_strand(std::uint64_t id);

  const std::size_t capacity_;
  const std::size_t per_peer_;
  const std::size_t burst_;
  const std::function<void()> after_burst_;
  mutable std::mutex mutex_;
  Entries entries_;
  // The most connections open at once since the last burst went.
  std::size_t peak_ = 0;
  // Chosen to make room, their close not yet run: no longer counted.
  std::map<std::uint64_t, std::function<void()>> closing_;
};

} // namespace kestrom::api
