#pragma once
// The board's devices through the real Linux calls. Each factory opens the device at a path that
// the caller has already resolved through `platform::path`.

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.hpp"

namespace platform_linux {

[[nodiscard]] std::expected<std::unique_ptr<platform::I2cBus>, platform::Error>
open_i2c_bus(const std::filesystem::path &path);

[[nodiscard]] std::expected<std::unique_ptr<platform::GpioChip>, platform::Error>
open_gpio_chip(const std::filesystem::path &path);

[[nodiscard]] std::expected<std::unique_ptr<platform::WatchdogDevice>, platform::Error>
open_watchdog(const std::filesystem::path &path);

[[nodiscard]] std::expected<std::unique_ptr<platform::RpmsgSdb>, platform::Error>
open_rpmsg_sdb(const std::filesystem::path &path);

[[nodiscard]] std::expected<std::unique_ptr<platform::SerialLine>, platform::Error>
open_serial_line(const boost::asio::any_io_executor &executor, const std::filesystem::path &path);

[[nodiscard]] std::shared_ptr<platform::SystemCommands> system_commands();

// All of the above in the record the daemon receives.
[[nodiscard]] platform::Platform make_platform();

} // namespace platform_linux
