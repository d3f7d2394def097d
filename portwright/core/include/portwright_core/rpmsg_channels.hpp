#pragma once
// The two channels Linux talks to the firmware on, as thin handles over their endpoints: a handle keeps the
// message being delivered and passes itself to its callback. Both are served inside the main loop's poll.

#include <cstdint>

#include "portwright_hal/ipc.hpp"

namespace portwright::core {

inline constexpr const char *SDB_ENDPOINT = "rpmsg-sdb-channel";
inline constexpr const char *TTY_ENDPOINT = "rpmsg-tty";

struct SdbChannel {
  hal::Endpoint ept;
  const std::uint8_t *rx_data;
  std::uint16_t rx_size;
  void (*rx_callback)(SdbChannel &channel);
};

// The virtual serial line, "/dev/ttyRPMSG0" on the Linux side.
struct VirtUart {
  hal::Endpoint ept;
  const std::uint8_t *rx_data;
  std::uint16_t rx_size;
  void (*rx_callback)(VirtUart &vuart);
};

// Creates the endpoint "rpmsg-sdb-channel". 0, or 1 when the endpoint could not be created.
int RPMSG_HDR_Init(SdbChannel &channel);

// 0, or 1 when `callback_id` is not 0.
int RPMSG_HDR_RegisterCallback(SdbChannel &channel, std::uint32_t callback_id, void (*callback)(SdbChannel &));

// Creates the endpoint "rpmsg-tty". 0, or 1 when the endpoint could not be created.
int VIRT_UART_Init(VirtUart &vuart);

// 0.
int virt_uart_register_callback(VirtUart &vuart, void (*callback)(VirtUart &));

} // namespace portwright::core
