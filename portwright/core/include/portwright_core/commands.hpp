#pragma once
// Commands on the virtual serial line, one per message: "start", "stop", and the settings "baudrate",
// "bitwidth" and "returnsize", each followed by the board id as 2 hex digits, "value" and a decimal number
// (baudrate00value115200). A command the firmware refuses is only logged.

#include "portwright_core/rpmsg_channels.hpp"

namespace portwright::core {

void vuart_rx_callback(VirtUart &vuart);

} // namespace portwright::core
