#pragma once
// What the daemon receives of the board: one factory per device kind and the system commands.
// The board build fills it from platform_linux, the simulator from platform_sim; the daemon
// never knows which. Every path given to a factory is already resolved through
// `platform::path`.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/gpio.hpp"
#include "platform/i2c.hpp"
#include "platform/rpmsg_sdb.hpp"
#include "platform/serial_line.hpp"
#include "platform/system_commands.hpp"
#include "platform/watchdog.hpp"

namespace platform {

struct Platform {
  using Path = std::filesystem::path;

  std::function<std::expected<std::unique_ptr<I2cBus>, Error>(const Path &)> open_i2c_bus;
  std::function<std::expected<std::unique_ptr<GpioChip>, Error>(const Path &)> open_gpio_chip;
  std::function<std::expected<std::unique_ptr<WatchdogDevice>, Error>(const Path &)> open_watchdog;
  std::function<std::expected<std::unique_ptr<RpmsgSdb>, Error>(const Path &)> open_rpmsg_sdb;
  std::function<std::expected<std::unique_ptr<SerialLine>, Error>(const boost::asio::any_io_executor &, const Path &)>
      open_serial_line;
  std::shared_ptr<SystemCommands> commands;
  // How many times longer than the board this machine may take to answer its devices' traffic: 1
  // on the board. Deadlines that only guard against a dead device are stretched by it
  // (`platform::stretched`).
  unsigned slowness = 1;
};

} // namespace platform
