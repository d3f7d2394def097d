#pragma once
// Hashboard, the handle of one present hash board for a run, and its operations. One task owns
// it at a time: first the bring-up, then the board's per-board task.
//
// Chip traffic goes to the board's UART job task as UartJobCmd messages; only that task touches
// the rings while it runs. Without a UART job sender the sending operations succeed and send
// nothing (`update_baudrate` still records the baud), `read_all_chips` fails with
// UartThreadMissing and `init_chip_ids` with SetChipIdsError "Uart channel missing". Once the
// task has ended, every send fails with "sending on a closed channel". `run_uart_and_read_one`
// uses the rings itself and is only for the time before the UART job task starts.
//
// Writes to the board's entry of the store's per-board list happen only while the entry holds a
// record, and never outside the list:
//
// | operation       | writes                                     |
// |-----------------|--------------------------------------------|
// | update_baudrate | the UART baud rate                         |
// | send_chip_clk   | one chip's ClkDividers                     |
// | send_clks       | every chip's ClkDividers                   |

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/rwlock.hpp"
#include "kestrom/controller/registers/clk_dividers.hpp"
#include "kestrom/hashboard/hashboard_cmd.hpp"
#include "kestrom/hashboard/i2c_device.hpp"
#include "kestrom/hashboard/op_error.hpp"
#include "kestrom/hashboard/serial/board_serial.hpp"
#include "kestrom/hashboard/uart_job_cmd.hpp"
#include "kestrom/hashboard/uart_job_thread.hpp"
#include "kestrom/types/uart_data.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "pic/pic.hpp"
#include "platform/blocking.hpp"
#include "platform/gpio.hpp"

namespace kestrom::hashboard {

using Store = std::shared_ptr<miner_utils::data::MinerData>;
using SharedPic = std::shared_ptr<common::AsyncRwLock<pic::Pic>>;

inline constexpr std::uint32_t INITIAL_BAUD = 115200;
// Chip addresses fit in seven bits of the frame's chip byte: ids from 128 on alias lower ones.
inline constexpr std::uint32_t CHIP_ADDRESSES = 128;
// The longest wait for a flush, beside the UART job task's own stall deadline: a task stuck on a
// full transmit ring never takes the flush at all (never scaled but stretched, as
// TX_FLUSH_LIMIT, which it outlasts).
inline constexpr std::chrono::seconds FLUSH_DEADLINE{10};
static_assert(FLUSH_DEADLINE > TX_FLUSH_LIMIT);
// `run_uart_and_read_one`: the wait after the write (through platform::scaled), then the longest
// wait for returns (never scaled but stretched, as READ_TIMEOUT).
inline constexpr std::chrono::milliseconds READ_ONE_SETTLE{500};
inline constexpr std::chrono::milliseconds READ_ONE_DEADLINE{500};
// The settle is never scaled below this: a loaded simulated machine can pass the chain's answers
// tens of ms apart, and a first answer taken alone reads as a timeout.
inline constexpr std::chrono::milliseconds READ_ONE_SETTLE_LEAST{100};
static_assert(READ_ONE_SETTLE >= READ_ONE_SETTLE_LEAST);

class Hashboard {
public:
  // A handle without lines, I2C devices or serial variant, as the variant constructors start it.
  Hashboard(std::uint32_t index, Store data, SharedRing tx_ring, SharedRing rx_ring,
            platform::BlockingExecutor blocking);
  Hashboard(Hashboard &&) noexcept;
  Hashboard &operator=(Hashboard &&) noexcept;
  ~Hashboard();

  std::uint32_t index;
  std::string name; // "hashboard" and the index: the target of the board's log records
  std::uint32_t first_chip = 0;
  std::uint32_t last_chip = 0;
  // Set by a successful `init_chip_ids`; a one-chip chain has last chip 0 and is counted all the same.
  bool chips_counted = false;
  std::unique_ptr<platform::GpioLine> reset_line; // active low
  std::unique_ptr<platform::GpioLine> a0_line;
  std::unique_ptr<platform::GpioLine> a1_line;
  std::unique_ptr<platform::GpioLine> fifth_line;
  std::unique_ptr<platform::GpioLine> board_detect_line;
  SharedPic pic;
  SharedI2cDevice eeprom;
  std::uint32_t baud_rate = INITIAL_BAUD;
  std::optional<HashboardReceiver> cmd_rx;
  std::optional<UartJobSender> uart_tx;
  // The end of the UART job task, awaited at shutdown so that the rings outlive the task.
  std::optional<UartJobEnd> uart_end;
  SharedRing tx_ring;
  SharedRing rx_ring;
  Store data;
  platform::BlockingExecutor blocking;
  std::unique_ptr<serial::BoardSerial> serial;
  // The machine's `platform::Platform::slowness`: it stretches the waits for the chips' returns
  // and for the co-processor.
  unsigned slowness = 1;

  // Chip traffic (through the UART job task).

  boost::asio::awaitable<std::expected<void, OpError>> send_writes(std::vector<types::UartData> cmds);
  // Asks for `expected` returns of `cmd`'s register; they go to `reply`, not to this call.
  boost::asio::awaitable<std::expected<void, OpError>> send_read(types::UartData cmd, ReadReply reply,
                                                                 std::uint32_t expected);
  boost::asio::awaitable<std::expected<void, OpError>> update_baudrate(types::UartData cmd, std::uint32_t baud);
  // Completes once the transmit ring is empty; TxTimeout when the co-processor stalls or the
  // flush is not done within FLUSH_DEADLINE.
  boost::asio::awaitable<std::expected<void, OpError>> flush_uart_tx();
  // Tells the UART job task to end; does not wait for it.
  boost::asio::awaitable<std::expected<void, OpError>> send_uart_shutdown();
  // A broadcast read of `reg`: every return that came before the task's read deadline.
  boost::asio::awaitable<std::expected<std::vector<types::UartData>, OpError>> read_all_chips(std::uint8_t reg);
  // Counts the chips, takes them out of the chain (three GREMOVE) and gives them the ids
  // `first`, `first` + 1, ...; the number of chips. More chips than ids below 128 is
  // SetChipIdsError naming the count, before anything is addressed.
  boost::asio::awaitable<std::expected<std::uint32_t, OpError>> init_chip_ids(std::uint32_t first);
  // Sends the PLL frames and records the dividers; a failed send is logged and the dividers are
  // recorded all the same.
  boost::asio::awaitable<void> send_chip_clk(std::uint32_t chip, std::vector<types::UartData> cmds,
                                             const controller::registers::ClkDividers &dividers);
  boost::asio::awaitable<void> send_clks(std::vector<types::UartData> cmds,
                                         const controller::registers::ClkDividers &dividers);
  // Writes `frame` into the transmit ring itself, waits, and parses the first of the returns;
  // fewer than two returns is UartReturnTimeout.
  boost::asio::awaitable<std::expected<types::UartData, OpError>> run_uart_and_read_one(Frame frame);

  // The returns a broadcast read waits for: the chip count once counted, else UNCOUNTED_RETURNS.
  [[nodiscard]] std::uint32_t expected_returns() const;
  // last chip - first chip + 1
  [[nodiscard]] std::uint32_t chip_count() const { return last_chip - first_chip + 1; }

  // The board's own hardware.

  // Pulses the reset line 1, 0, 1, 0, 1 (1 ms apart), then waits 100 ms with the chips running.
  boost::asio::awaitable<std::expected<void, platform::Error>> reset_asics();
  std::expected<void, platform::Error> set_reset(std::uint8_t level);
  // The EEPROM's 256 bytes, byte i from register i; on the blocking pool.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> get_eeprom_data();
  // Logs the PIC's version, then runs its start sequence.
  boost::asio::awaitable<std::expected<void, pic::I2cError>> init_pic();
};

// Records the kind and number of the boards' temperature sensors in the store.
boost::asio::awaitable<void> set_temp_sensor_info(miner_utils::data::MinerData &data, std::uint32_t count);

} // namespace kestrom::hashboard
