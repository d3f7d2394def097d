#pragma once
// The state that more than one part of the firmware touches, in one record; each field names the part
// that writes it and the parts that read it. What only one file uses (a UART's reception, the queue of
// buffer messages) stays in that file.
//
// The record starts zeroed, so its 64 KiB of rings stay out of the image; shared_state_reset sets the
// boot values, first thing in boot() and in reset().

#include <cstdint>

#include "portwright_core/board.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/sdb.hpp"
#include "portwright_core/uart.hpp"

namespace portwright::core {

struct SharedState {
  // Written by commands ("bitwidth") and uart (uart_apply, reception); read by pumps (words per slot).
  UartSettings uart_settings[BOARD_COUNT];
  // Bytes per chip response, 9, 10 or 11, one value for all boards. Written by commands ("returnsize");
  // read by uart when a board's reception starts, which cuts its responses at that size until it restarts.
  std::uint8_t return_size;
  // Written by uart and commands ("start"); read by commands.
  BoardUart board_uarts[BOARD_COUNT];
  // Each board UART's kernel clock in Hz. Written once by read_uart_clocks at boot; read by commands
  // (baud check) and uart (divider).
  std::uint32_t uart_kernel_hz[BOARD_COUNT];
  // Written by the loop and the interrupts, one writer per field (channel.hpp).
  BoardChannel channels[BOARD_COUNT];
  // Set by "start", cleared by "stop" (commands) and "deinit" (sdb): the pumps run only while it is set.
  bool started;
  // Written by sdb (init, deinit, map and unmap messages); read by pumps.
  SdbBuffer sdb_buffers[SDB_BUFFER_COUNT];
};

extern SharedState shared;

// Every field back to its boot value.
void shared_state_reset();

} // namespace portwright::core
