#pragma once
// The Linux end of the co-processor bridge: the shared rings behind "/dev/rpmsg-sdb" (layout.hpp)
// and the text commands on "/dev/ttyRPMSG0".
//
// Text commands, each written as its exact ASCII bytes with nothing added, one write each:
//
// | command                      | example                   | refused (nothing written)      |
// |------------------------------|---------------------------|--------------------------------|
// | "start"                      | start                     |                                |
// | "stop"                       | stop                      |                                |
// | "baudrate" id "value" baud   | baudrate00value115200     | baud 0 or above 13000000       |
// | "bitwidth" id "value" bits   | bitwidth01value8          | bits other than 8 or 9         |
// | "returnsize" id "value" size | returnsize02value11       | size outside 4 to 16           |
//
// The board id is decimal with at least two digits. The co-processor answers nothing.
//
// Life of a handle: `create` opens both devices; `init_buffers` maps buffers 0 to 6 in index
// order, zeroes them and writes "start"; settings any number of times; `board_rings` per board;
// at the end `deinit_buffers` writes "stop" and unmaps, last mapped first. Dropping the handle
// unmaps what is still mapped, then closes "/dev/rpmsg-sdb", then the serial line. Memory is never
// unmapped under a ring: while any ring of `board_rings` is alive (a task that did not end in
// time may still touch it), both leave every buffer mapped for the process's life and log it at
// error. Text commands, `init_buffers` and `deinit_buffers` need the handle to themselves.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "m4_buffers/error.hpp"
#include "m4_buffers/ringbuf.hpp"
#include "m4_buffers/rpmsgsdb.hpp"
#include "platform/blocking.hpp"
#include "platform/eventfd.hpp"
#include "platform/platform.hpp"

namespace m4_buffers {

inline constexpr const char *RPMSG_SDB_PATH = "/dev/rpmsg-sdb";
inline constexpr const char *TTY_PATH = "/dev/ttyRPMSG0";

class M4Buffers {
public:
  // Opens "/dev/rpmsg-sdb", prepares "/dev/ttyRPMSG0" with "stty -onlcr -echo -F <path>" (run on
  // `blocking`, its status not examined) and opens it as the serial line. Failures: Io carrying
  // the system's error, with the step as its text where it has one ("failed to execute process
  // stty", "Unable to set serial port exclusive to false"). The handle's rings use the calling
  // task's executor.
  static boost::asio::awaitable<std::expected<M4Buffers, M4BuffersError>> create(const platform::Platform &platform,
                                                                                 platform::BlockingExecutor blocking);

  M4Buffers(M4Buffers &&) noexcept = default;
  M4Buffers &operator=(M4Buffers &&) noexcept = default;
  M4Buffers(const M4Buffers &) = delete;
  M4Buffers &operator=(const M4Buffers &) = delete;
  ~M4Buffers();

  // Maps and zeroes the control block and the rings of boards 0 to 2, then writes "start". An
  // eventfd, registration or mapping failure is Nix and a failed "start" is Io; either way every
  // buffer mapped so far is unmapped again, last first, and "start" is not (or not again) written.
  boost::asio::awaitable<std::expected<void, M4BuffersError>> init_buffers();

  // Writes "stop", then unmaps every buffer, last mapped first, ignoring unmap failures. A failed
  // "stop" is Io and unmaps nothing (dropping the handle does it later).
  boost::asio::awaitable<std::expected<void, M4BuffersError>> deinit_buffers();

  boost::asio::awaitable<std::expected<void, M4BuffersError>> set_baudrate(std::uint32_t hb_id, std::uint32_t baud);
  boost::asio::awaitable<std::expected<void, M4BuffersError>> set_bitwidth(std::uint32_t hb_id, std::uint32_t bits);
  boost::asio::awaitable<std::expected<void, M4BuffersError>> set_returnsize(std::uint32_t hb_id, std::uint32_t size);

  // The (transmit, receive) rings of board `hb_id`; the receive rings of every board share one
  // poller. Only after a successful `init_buffers` and for a mapped board (a programming error
  // otherwise).
  [[nodiscard]] std::pair<RingBuf, RingBuf> board_rings(std::uint32_t hb_id);

  [[nodiscard]] const RpmsgSdb &rpmsg_sdb() const { return rpmsg_sdb_; }
  [[nodiscard]] bool mapped() const { return ctrl_block_ != nullptr; }
  // Rings of `board_rings` still alive.
  [[nodiscard]] long rings_in_use() const { return ring_lease_ ? ring_lease_.use_count() - 1 : 0; }

private:
  M4Buffers(boost::asio::any_io_executor executor, RpmsgSdb rpmsg_sdb, std::unique_ptr<platform::SerialLine> tty);

  boost::asio::awaitable<std::expected<void, M4BuffersError>> write_command(std::string text);
  std::expected<void, M4BuffersError> map_all();
  void forget_mappings();
  // Before the buffers go: true when a ring still uses them, which are then kept mapped.
  bool keep_mappings_in_use();

  // Destroyed in reverse order: the mappings and the device first, then the serial line.
  boost::asio::any_io_executor executor_;
  std::vector<platform::EventFd> eventfds_;
  std::byte *ctrl_block_ = nullptr;
  std::vector<std::byte *> tx_bufs_;
  std::vector<std::byte *> rx_bufs_;
  // Held by every ring handed out.
  std::shared_ptr<const int> ring_lease_;
  std::shared_ptr<ReceivePoller> receive_poller_;
  std::unique_ptr<platform::SerialLine> tty_;
  RpmsgSdb rpmsg_sdb_;
};

} // namespace m4_buffers
