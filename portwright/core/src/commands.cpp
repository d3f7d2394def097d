/*
 * Each message on the virtual serial line is copied into a zero-filled buffer and matched by
 * prefix against the command table, and the first match's handler runs. The three settings
 * handlers share parse_setting, check their value's range, and then go through uart_apply, which
 * restarts the board's UART only while it is running. "start" and "stop" change shared.started,
 * which is what gates the ring pumps.
 */
#include "portwright_core/commands.hpp"

#include <cstddef>
#include <cstring>

#include "portwright_core/board.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/parse.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_core/uart.hpp"
#include "portwright_core/uart_clock.hpp"

namespace portwright::core {
namespace {

constexpr std::size_t COMMAND_SIZE = 512;
constexpr std::uint32_t MAX_BAUD = 13000000;

// Zeroed before each message and filled with at most 511 bytes, so it always ends in a zero for
// starts_with, the log and the fixed-offset reads below.
char command[COMMAND_SIZE];

// A settings command: keyword, board id at `hbid_at`, "value" right after it, then the number.
struct Setting {
  // The keyword's length: 8 for "baudrate" and "bitwidth", 10 for "returnsize".
  std::size_t hbid_at;
  const char *received;
  const char *hbid_failed;
  const char *missing_value;
  const char *value_failed;
};

constexpr Setting BAUDRATE{8, "baudrate received \n\r", "CM4 : sscanf failed (baudrate hbId)\n",
                           "CM4 : missing baudrate value \n", "CM4 : sscanf failed (baudrate)\n"};
constexpr Setting BITWIDTH{8, "bitwidth received \n\r", "CM4 : sscanf failed (bitwidth hbId)\n",
                           "CM4 : missing bitwidth value \n", "CM4 : sscanf failed (bitwidth)\n"};
constexpr Setting RETURNSIZE{10, "returnsize received \n\r", "CM4 : sscanf failed (returnsize hbId)\n",
                             "CM4 : missing returnsize value \n", "CM4 : sscanf failed (returnsize)\n"};

// Reads "baudrate00value115200" as follows: the hex id at offset 8 gives 0, "value" is matched at
// 10, and the decimal at 15 gives 115200. Text after the number is ignored. Offsets are fixed, so
// a one-digit id like "baudrate0value9" fails the "value" check. A short message only reads zeros,
// because every offset used stays well inside the 512-byte buffer.
bool parse_setting(const Setting &setting, std::uint8_t &hbid, std::uint32_t &value) {
  log_info("%s", setting.received);
  std::uint32_t id = 0;
  if (!parse_hex(command + setting.hbid_at, 2, id)) {
    log_err("%s", setting.hbid_failed);
    return false;
  }
  // Two hex digits can give up to 0xff; only ids 0 to 3 name a board.
  if (id >= BOARD_COUNT) {
    log_err("hbid detected as %d which is greater then 3 \n\r", static_cast<int>(id));
    return false;
  }
  if (std::memcmp(command + setting.hbid_at + 2, "value", 5) != 0) {
    log_err("%s", setting.missing_value);
    return false;
  }
  if (!parse_decimal(command + setting.hbid_at + 7, value)) {
    log_err("%s", setting.value_failed);
    return false;
  }
  hbid = static_cast<std::uint8_t>(id);
  return true;
}

void handle_start() {
  log_info("start received\n\r");
  // Ends true only after all four boards have been restarted; a repeated "start" runs the same
  // path.
  shared.started = false;
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    BoardUart &board = shared.board_uarts[hbid];
    const std::uint32_t uart = BOARDS[hbid].uart;
    // A board left enabled by an earlier "start" is first taken down with its settings kept, and
    // its DMA interrupts are switched off. Every board then gets them switched on again, whatever
    // its previous state.
    if (board.dma_irq_enabled) {
      uart_apply(hbid, false, shared.uart_settings[hbid].baud, shared.uart_settings[hbid].word_length);
      board.dma_irq_enabled = false;
      hal::uart_dma_irq_disable(uart);
    }
    hal::uart_dma_irq_enable(uart);
    board.dma_irq_enabled = true;
  }
  // Emptied while every UART is down, so that no response of the new run is thrown away with the old ones.
  channels_clear_rx_rings();
  // Every board starts again with its stored rate and word length.
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    uart_start(hbid, shared.uart_settings[hbid].baud, shared.uart_settings[hbid].word_length);
  }
  shared.started = true;
}

void handle_stop() {
  log_info("stop received \n\r");
  shared.started = false;
  // Settings are kept, so the next "start" uses them.
  uart_stop_all();
}

void handle_baudrate() {
  std::uint8_t hbid = 0;
  std::uint32_t baud = 0;
  if (!parse_setting(BAUDRATE, hbid, baud)) {
    return;
  }
  // The 13 MHz ceiling is checked before the kernel-clock check.
  if (baud > MAX_BAUD) {
    log_err("br detected as %lu which is greater then 13000000 \n\r", static_cast<unsigned long>(baud));
    return;
  }
  // A rate the UART cannot make would fail its set-up and stop the firmware.
  if (!baud_supported(shared.uart_kernel_hz[hbid], baud)) {
    log_err("br detected as %lu which the UART cannot make \n\r", static_cast<unsigned long>(baud));
    return;
  }
  // Passes the board's running state, so a stopped board only stores the new rate; the word length
  // is unchanged.
  uart_apply(hbid, shared.board_uarts[hbid].uart_running, baud, shared.uart_settings[hbid].word_length);
}

void handle_bitwidth() {
  std::uint8_t hbid = 0;
  std::uint32_t bits = 0;
  if (!parse_setting(BITWIDTH, hbid, bits)) {
    return;
  }
  if (bits != 8 && bits != 9) {
    log_err("bw detected as %lu which is out of range 8-9 \n\r", static_cast<unsigned long>(bits));
    return;
  }
  UartSettings &settings = shared.uart_settings[hbid];
  // 8-bit words use byte DMA transfers, 9-bit words half-word transfers. Both sizes are stored
  // before uart_apply so that a restart uses them.
  const hal::DmaDataSize size = bits == 8 ? hal::DmaDataSize::Byte : hal::DmaDataSize::HalfWord;
  settings.dma_mem_size = size;
  settings.dma_periph_size = size;
  uart_apply(hbid, shared.board_uarts[hbid].uart_running, settings.baud,
             bits == 8 ? hal::WordLength::Bits8 : hal::WordLength::Bits9);
}

void handle_returnsize() {
  std::uint8_t hbid = 0;
  std::uint32_t size = 0;
  if (!parse_setting(RETURNSIZE, hbid, size)) {
    return;
  }
  if (size < 9 || size > 11) {
    log_err("returnsize detected as %lu which is out of range 9-11 \n\r", static_cast<unsigned long>(size));
    return;
  }
  // One size serves all boards, but only this board's UART is re-applied. The other boards keep
  // cutting at the old size until their reception restarts.
  shared.return_size = static_cast<std::uint8_t>(size);
  uart_apply(hbid, shared.board_uarts[hbid].uart_running, shared.uart_settings[hbid].baud,
             shared.uart_settings[hbid].word_length);
}

struct Command {
  const char *keyword;
  void (*handle)();
};

// Matched as prefixes, in this order.
constexpr Command COMMANDS[] = {
    {"start", handle_start},           {"stop", handle_stop},
    {"baudrate", handle_baudrate},     {"bitwidth", handle_bitwidth},
    {"returnsize", handle_returnsize},
};

} // namespace

void vuart_rx_callback(VirtUart &vuart) {
  std::memset(command, 0, COMMAND_SIZE);
  // One byte is left for the terminator; longer messages are cut at 511 bytes.
  const std::size_t size = vuart.rx_size < COMMAND_SIZE - 1 ? vuart.rx_size : COMMAND_SIZE - 1;
  if (size != 0) {
    std::memcpy(command, vuart.rx_data, size);
  }
  log_info("Msg received on VIRTUAL UART0 channel: %s \n\r", command);
  // The first matching prefix wins, so "stopnow" still runs "stop"; a message matching no keyword
  // is logged as bad and ignored.
  for (const Command &entry : COMMANDS) {
    if (starts_with(command, entry.keyword)) {
      entry.handle();
      return;
    }
  }
  log_err("bad message \n\r");
}

} // namespace portwright::core
