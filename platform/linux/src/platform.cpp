/*
 * Gathers the Linux factories into the daemon's Platform record, with a new shared system-command
 * runner made on each call.
 */
#include "platform_linux/platform.hpp"

namespace platform_linux {

platform::Platform make_platform() {
  return platform::Platform{
      .open_i2c_bus = open_i2c_bus,
      .open_gpio_chip = open_gpio_chip,
      .open_watchdog = open_watchdog,
      .open_rpmsg_sdb = open_rpmsg_sdb,
      .open_serial_line = open_serial_line,
      .commands = system_commands(),
  };
}

} // namespace platform_linux
