/*
 * Implements the bridge handle. `create` opens the device and the serial line, and `init_buffers`
 * maps every buffer through `map_all`, sorting the addresses into the control block and per-board
 * lists that `board_rings` turns into RingBuf pairs. Each ring holds a copy of `ring_lease_`, and
 * both `forget_mappings` and the destructor read its use count to decide whether the memory may be
 * unmapped. Every text command goes through `write_command`.
 */
#include "m4_buffers/m4buffers.hpp"

#include <cassert>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "platform/path.hpp"

namespace m4_buffers {
namespace {

namespace asio = boost::asio;
using Result = std::expected<void, M4BuffersError>;

// Gives the address of board `hb_id`'s 32-bit word in the array that starts `offset` bytes into
// the control block: board 2's word is 8 bytes past `offset`.
std::uint32_t *word(std::byte *ctrl_block, std::size_t offset, std::uint32_t hb_id) {
  return reinterpret_cast<std::uint32_t *>(ctrl_block + offset + 4 * hb_id);
}

} // namespace

// `executor_` is declared before `receive_poller_`, so it is already set when the poller is built
// from it.
M4Buffers::M4Buffers(asio::any_io_executor executor, RpmsgSdb rpmsg_sdb, std::unique_ptr<platform::SerialLine> tty)
    : executor_(std::move(executor)), receive_poller_(std::make_shared<ReceivePoller>(executor_)), tty_(std::move(tty)),
      rpmsg_sdb_(std::move(rpmsg_sdb)) {}

asio::awaitable<std::expected<M4Buffers, M4BuffersError>> M4Buffers::create(const platform::Platform &platform,
                                                                            platform::BlockingExecutor blocking) {
  auto device = platform.open_rpmsg_sdb(platform::path(RPMSG_SDB_PATH));
  if (!device) {
    co_return std::unexpected(M4BuffersError::io(device.error().code));
  }
  RpmsgSdb rpmsg_sdb(std::move(*device));
  log->debug("rpmsg_sdb: {}", debug(rpmsg_sdb));

  const auto tty_path = platform::path(TTY_PATH);
  const platform::Command stty{platform::program::STTY, {"-onlcr", "-echo", "-F", tty_path.string()}, {}};
  // Named, not a temporary of the co_await expression, which g++ 12 destroys twice.
  auto run_stty = [commands = platform.commands, stty] { return commands->run(stty); };
  // Only a failure to run stty ends `create`; stty's own exit status is not looked at.
  const auto ran = co_await platform::run_blocking(blocking, std::move(run_stty));
  if (!ran) {
    co_return std::unexpected(M4BuffersError::io(ran.error().code, "failed to execute process stty"));
  }

  const auto executor = co_await asio::this_coro::executor;
  auto tty = platform.open_serial_line(executor, tty_path);
  if (!tty) {
    co_return std::unexpected(M4BuffersError::io(tty.error().code, fmt::format("{}", tty.error())));
  }
  co_return M4Buffers(executor, std::move(rpmsg_sdb), std::move(*tty));
}

// With rings still alive the mappings are forgotten, so the RpmsgSdb member unmaps nothing when it
// is destroyed; otherwise it unmaps them itself.
M4Buffers::~M4Buffers() { (void)keep_mappings_in_use(); }

asio::awaitable<Result> M4Buffers::init_buffers() {
  if (auto mapped = map_all(); !mapped) {
    forget_mappings();
    co_return mapped;
  }
  auto started = co_await write_command("start");
  if (!started) {
    forget_mappings();
  }
  co_return started;
}

std::expected<void, M4BuffersError> M4Buffers::map_all() {
  for (std::int32_t index = 0; index < BUFFER_COUNT; ++index) {
    auto event = platform::EventFd::create();
    if (!event) {
      return std::unexpected(M4BuffersError::nix(event.error().code));
    }
    const std::size_t size = buffer_size(index);
    auto mapped = rpmsg_sdb_.map_buffer(index, *event, size);
    if (!mapped) {
      return std::unexpected(mapped.error());
    }
    // The eventfd is kept only once its buffer is mapped; one whose registration or mapping failed
    // is dropped here.
    eventfds_.push_back(std::move(*event));
    std::byte *address = mapped->data();
    log->debug("buf[{}] -> ptr {}", index, fmt::ptr(address));
    std::memset(address, 0, size);
    // With buffers 0 to 6, indexes 1, 3 and 5 become the transmit rings and 2, 4 and 6 the receive
    // rings of boards 0, 1 and 2.
    if (index == 0) {
      ctrl_block_ = address;
    } else if (index % 2 == 1) {
      tx_bufs_.push_back(address);
    } else {
      rx_bufs_.push_back(address);
    }
  }
  // A fresh lease held only by the handle, so `rings_in_use` starts at 0.
  ring_lease_ = std::make_shared<const int>(0);
  return {};
}

bool M4Buffers::keep_mappings_in_use() {
  // For example, with two boards' rings alive there are four lease copies plus the handle's: use
  // count 5, so 4 in use.
  const long in_use = rings_in_use();
  if (in_use == 0) {
    return false;
  }
  log->error("{} board rings still in use: the buffers stay mapped", in_use);
  rpmsg_sdb_.keep_mappings();
  return true;
}

void M4Buffers::forget_mappings() {
  if (!keep_mappings_in_use()) {
    rpmsg_sdb_.unmap_all();
  }
  // Rings still alive keep their own copy of the old lease; clearing `ctrl_block_` makes `mapped`
  // false and makes `board_rings` assert.
  ring_lease_.reset();
  ctrl_block_ = nullptr;
  tx_bufs_.clear();
  rx_bufs_.clear();
  eventfds_.clear();
}

asio::awaitable<Result> M4Buffers::deinit_buffers() {
  auto stopped = co_await write_command("stop");
  // A failed "stop" keeps every buffer mapped and the handle's state as it was.
  if (stopped) {
    forget_mappings();
  }
  co_return stopped;
}

asio::awaitable<Result> M4Buffers::set_baudrate(std::uint32_t hb_id, std::uint32_t baud) {
  // A rate of 0 cannot be set on a UART and would stop a co-processor that tried.
  if (baud == 0 || baud > MAX_BAUD_RATE) {
    co_return std::unexpected(M4BuffersError::bad_baud_rate(baud));
  }
  // {:02} pads the id to two digits: board 3 at 9600 gives "baudrate03value9600", and ids of 100
  // and above print all their digits.
  co_return co_await write_command(fmt::format("baudrate{:02}value{}", hb_id, baud));
}

asio::awaitable<Result> M4Buffers::set_bitwidth(std::uint32_t hb_id, std::uint32_t bits) {
  if (bits != 8 && bits != 9) {
    co_return std::unexpected(M4BuffersError::Kind::BadBitWidth);
  }
  co_return co_await write_command(fmt::format("bitwidth{:02}value{}", hb_id, bits));
}

asio::awaitable<Result> M4Buffers::set_returnsize(std::uint32_t hb_id, std::uint32_t size) {
  if (size < 4 || size > 16) {
    co_return std::unexpected(M4BuffersError::Kind::BadReturnSize);
  }
  co_return co_await write_command(fmt::format("returnsize{:02}value{}", hb_id, size));
}

std::pair<RingBuf, RingBuf> M4Buffers::board_rings(std::uint32_t hb_id) {
  assert(ctrl_block_ != nullptr && hb_id < tx_bufs_.size() && hb_id < rx_bufs_.size());
  // Only the receive ring gets the shared poller; both rings hold the lease.
  RingBuf tx(RingBuf::Kind::Transmit, word(ctrl_block_, TX_RD, hb_id), word(ctrl_block_, TX_WR, hb_id), tx_bufs_[hb_id],
             executor_, ring_lease_);
  RingBuf rx(RingBuf::Kind::Receive, word(ctrl_block_, RX_RD, hb_id), word(ctrl_block_, RX_WR, hb_id), rx_bufs_[hb_id],
             executor_, ring_lease_, receive_poller_);
  log->debug("hb_id[{}] -> rd_ptr: {}, wr_ptr: {}, data_ptr {}", hb_id, fmt::ptr(tx.rd_ptr()), fmt::ptr(tx.wr_ptr()),
             fmt::ptr(tx.data_ptr()));
  return {std::move(tx), std::move(rx)};
}

asio::awaitable<Result> M4Buffers::write_command(std::string text) {
  auto written = co_await tty_->write(std::move(text));
  if (!written) {
    // A failed write is Io with no step text, so its message is the system's.
    co_return std::unexpected(M4BuffersError::io(written.error().code));
  }
  co_return Result{};
}

} // namespace m4_buffers
