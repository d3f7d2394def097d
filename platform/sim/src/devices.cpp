/*
 * Keeps simulated devices in maps keyed by system path and hands out a platform::Platform whose
 * open functions look them up. Each add_ call stores a new model under its path and returns it so
 * a test can set it up. platform() gives every open function a shared pointer to the registry, so
 * the registry outlives all copies of the Platform; this is why it must be built through create().
 * A path with no model gives ENOENT, tagged GpioOpen or SerialOpen for GPIO chips and serial lines
 * and plain OS errors otherwise.
 */
#include "platform_sim/devices.hpp"

#include "platform/path.hpp"

#include "os_result.hpp"

namespace platform_sim {
namespace {

// ENOENT, the code an open of an absent device file gives, used for every path that has no model.
std::error_code not_found() { return std::make_error_code(std::errc::no_such_file_or_directory); }

} // namespace

// Building only through create puts the object in a shared_ptr, which shared_from_this in
// platform() needs.
std::shared_ptr<Devices> Devices::create() { return std::shared_ptr<Devices>(new Devices()); }

std::shared_ptr<SimI2cBus> Devices::add_i2c_bus(std::string system_path) {
  std::lock_guard lock(mutex_);
  // operator[] inserts or overwrites, so adding the same path twice replaces the first model;
  // anyone still holding the old shared_ptr keeps it alive but can no longer open it.
  return i2c_buses_[std::move(system_path)] = std::make_shared<SimI2cBus>();
}

std::shared_ptr<SimGpioChip> Devices::add_gpio_chip(std::string system_path, std::uint32_t lines) {
  std::lock_guard lock(mutex_);
  return gpio_chips_[std::move(system_path)] = std::make_shared<SimGpioChip>(lines);
}

std::shared_ptr<SimWatchdog> Devices::add_watchdog(std::string system_path) {
  std::lock_guard lock(mutex_);
  return watchdogs_[std::move(system_path)] = std::make_shared<SimWatchdog>();
}

std::shared_ptr<SimRpmsgSdb> Devices::add_rpmsg_sdb(std::string system_path) {
  std::lock_guard lock(mutex_);
  return rpmsg_sdbs_[std::move(system_path)] = std::make_shared<SimRpmsgSdb>();
}

std::shared_ptr<SimSerialLine> Devices::add_serial_line(std::string system_path) {
  std::lock_guard lock(mutex_);
  return serial_lines_[std::move(system_path)] = std::make_shared<SimSerialLine>();
}

// The root may change after a device is added, so paths are resolved at each look-up.
template <typename Model>
std::shared_ptr<Model> Devices::find(const std::map<std::string, std::shared_ptr<Model>> &models,
                                     const std::filesystem::path &path) const {
  std::lock_guard lock(mutex_);
  // Both sides are normalised, so "/dev/./i2c-1" matches "/dev/i2c-1". The stored path goes
  // through platform::path first, so the caller must pass a path already under the current root.
  // The search is linear and takes the registry mutex.
  const auto wanted = path.lexically_normal();
  for (const auto &[system_path, model] : models) {
    if (platform::path(system_path).lexically_normal() == wanted) {
      return model;
    }
  }
  return nullptr;
}

platform::Platform Devices::platform() {
  // Each lambda captures this shared pointer by value, so the registry lives as long as any copy
  // of the returned Platform.
  auto self = shared_from_this();
  using Path = std::filesystem::path;
  return platform::Platform{
      .open_i2c_bus = [self](const Path &path) -> std::expected<std::unique_ptr<platform::I2cBus>, platform::Error> {
        if (auto bus = self->find(self->i2c_buses_, path)) {
          return bus->open();
        }
        return std::unexpected(platform::os_error(not_found()));
      },
      .open_gpio_chip =
          [self](const Path &path) -> std::expected<std::unique_ptr<platform::GpioChip>, platform::Error> {
        if (auto chip = self->find(self->gpio_chips_, path)) {
          return chip->open();
        }
        return std::unexpected(platform::Error{platform::Error::Kind::GpioOpen, not_found()});
      },
      .open_watchdog =
          [self](const Path &path) -> std::expected<std::unique_ptr<platform::WatchdogDevice>, platform::Error> {
        if (auto watchdog = self->find(self->watchdogs_, path)) {
          // The watchdog model reports a second open as EBUSY through a std::error_code, which
          // os_result turns into a platform error.
          return os_result(watchdog->open());
        }
        return std::unexpected(platform::os_error(not_found()));
      },
      .open_rpmsg_sdb =
          [self](const Path &path) -> std::expected<std::unique_ptr<platform::RpmsgSdb>, platform::Error> {
        if (auto device = self->find(self->rpmsg_sdbs_, path)) {
          return device->open();
        }
        return std::unexpected(platform::os_error(not_found()));
      },
      .open_serial_line = [self](const boost::asio::any_io_executor &, const Path &path)
          -> std::expected<std::unique_ptr<platform::SerialLine>, platform::Error> {
        // The executor is not used: the simulated line finishes its writes without waiting.
        if (auto line = self->find(self->serial_lines_, path)) {
          return line->open();
        }
        return std::unexpected(platform::Error{platform::Error::Kind::SerialOpen, not_found()});
      },
      .commands = commands_,
      .slowness = SLOWNESS,
  };
}

} // namespace platform_sim
