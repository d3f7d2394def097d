/*
 * Boot brings up the shared state, the hardware layer, the message link, the gap timers, the two
 * message channels, the DMA clocks and the UART clocks, in that order. Each loop pass polls the
 * link, which may run the channel callbacks. It then applies every queued buffer message, services
 * reception and pumps the rings. reset only returns variables to their boot values and touches no
 * hardware.
 */
#include "portwright_core/firmware.hpp"

#include "portwright_core/channel.hpp"
#include "portwright_core/commands.hpp"
#include "portwright_core/error_handler.hpp"
#include "portwright_core/gap_timer.hpp"
#include "portwright_core/pumps.hpp"
#include "portwright_core/rpmsg_channels.hpp"
#include "portwright_core/sdb.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_core/uart.hpp"
#include "portwright_core/uart_clock.hpp"
#include "portwright_hal/ipc.hpp"
#include "portwright_hal/system.hpp"

namespace portwright::core {
namespace {

// The two channel handles live for the whole run; their callbacks receive them by reference, and
// reset zeroes them.
constinit SdbChannel sdb_channel{};
constinit VirtUart virt_uart{};

// Byte 3 is bits 24 to 31 of hal::VERSION; the boot line prints bytes 3, 2 and 1.
long version_byte(int byte) { return static_cast<long>((hal::VERSION >> (8 * byte)) & 0xFF); }

} // namespace

void boot() {
  // First, so that every boot value is in place before any part of boot reads it.
  shared_state_reset();
  hal::init();
  log_info("Cortex-M4 boot successful with STM32Cube FW version: v%ld.%ld.%ld \r\n", version_byte(3), version_byte(2),
           version_byte(1));
  if (hal::ipc_init() != hal::Status::Ok) {
    Error_Handler();
  }
  // The endpoint creation below stops the firmware if the link is down; the code tells why.
  if (const int result = hal::ipc_start(); result != 0) {
    log_err("openamp_init failed (%d)\r\n", result);
  }
  hal::gpio_clocks_enable();
  gap_timers_start();

  log_info("SDB OpenAMP-rpmsg channel creation\n");
  if (RPMSG_HDR_Init(sdb_channel) != 0) {
    log_err("RPMSG_HDR_Init failed.\n");
    Error_Handler();
  }
  if (RPMSG_HDR_RegisterCallback(sdb_channel, 0, sdb_rx_callback) != 0) {
    log_err("RPMSG_HDR_RegisterCallback failed.\r\n");
    Error_Handler();
  }

  log_info("Virtual UART0 OpenAMP-rpmsg channel creation\r\n");
  // The callback is registered only if the endpoint was created; either failure gives the same log
  // line and the same stop.
  if (VIRT_UART_Init(virt_uart) != 0 || virt_uart_register_callback(virt_uart, vuart_rx_callback) != 0) {
    log_err("VIRT_UART_Init UART0 failed.\r\n");
    Error_Handler();
  }
  hal::dma_clocks_enable();
  // Until this runs, every UART kernel clock reads as HSI_HZ.
  read_uart_clocks();
}

void loop_once() {
  hal::ipc_poll();
  // Messages queued during the poll are all applied before reception and the pumps, so the pumps
  // see the newest buffer table.
  while (sdb_pending() != 0) {
    treatSDBEvent();
  }
  reception_service();
  pump_rings();
}

void reset() {
  trace_reset();
  shared_state_reset();
  sdb_reset();
  uart_reset();
  sdb_channel = {};
  virt_uart = {};
}

} // namespace portwright::core
