#pragma once
// The simulated board's devices, each registered under its system path ("/dev/i2c-1"). The
// factories of `platform()` find a device by comparing that path, resolved through
// `platform::path`, with the path they are given; an unknown path fails with ENOENT.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.hpp"
#include "platform_sim/gpio.hpp"
#include "platform_sim/i2c.hpp"
#include "platform_sim/rpmsg_sdb.hpp"
#include "platform_sim/serial_line.hpp"
#include "platform_sim/system_commands.hpp"
#include "platform_sim/watchdog.hpp"

namespace platform_sim {

// How many times longer than the board the simulated machine may take to answer: its devices are
// threads of the host, which ThreadSanitizer slows about tenfold.
#if defined(__SANITIZE_THREAD__)
inline constexpr unsigned SLOWNESS = 10;
#else
inline constexpr unsigned SLOWNESS = 1;
#endif

class Devices : public std::enable_shared_from_this<Devices> {
public:
  static std::shared_ptr<Devices> create();

  std::shared_ptr<SimI2cBus> add_i2c_bus(std::string system_path);
  std::shared_ptr<SimGpioChip> add_gpio_chip(std::string system_path, std::uint32_t lines);
  std::shared_ptr<SimWatchdog> add_watchdog(std::string system_path);
  std::shared_ptr<SimRpmsgSdb> add_rpmsg_sdb(std::string system_path);
  std::shared_ptr<SimSerialLine> add_serial_line(std::string system_path);
  [[nodiscard]] const std::shared_ptr<SimCommands> &commands() const { return commands_; }

  // The factories over these devices; they keep the devices alive.
  platform::Platform platform();

private:
  Devices() = default;

  template <typename Model>
  std::shared_ptr<Model> find(const std::map<std::string, std::shared_ptr<Model>> &models,
                              const std::filesystem::path &path) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SimI2cBus>> i2c_buses_;
  std::map<std::string, std::shared_ptr<SimGpioChip>> gpio_chips_;
  std::map<std::string, std::shared_ptr<SimWatchdog>> watchdogs_;
  std::map<std::string, std::shared_ptr<SimRpmsgSdb>> rpmsg_sdbs_;
  std::map<std::string, std::shared_ptr<SimSerialLine>> serial_lines_;
  std::shared_ptr<SimCommands> commands_ = std::make_shared<SimCommands>();
};

} // namespace platform_sim
