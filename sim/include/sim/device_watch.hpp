#pragma once
// A record of what the simulated machine's devices see, for a bench that watches a running
// kestrom-sim from outside: one line per event, the time of day in milliseconds since the epoch
// (as `date +%s%3N` prints it), then what happened:
//
// | line                      | when                                                      |
// |---------------------------|-----------------------------------------------------------|
// | <ms> pic<k> heartbeat     | board k's PIC takes a heartbeat frame                     |
// | <ms> pic<k> sensor<0xNN>  | board k's PIC is asked for a sensor's reading (3C frame)  |
// | <ms> supply on, off       | the supply's enable line switches the boards' power       |

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "sim/machine.hpp"

namespace sim {

class DeviceWatch {
public:
  // Appends to `path`.
  static std::expected<std::shared_ptr<DeviceWatch>, std::error_code> open(const std::filesystem::path &path);
  DeviceWatch(const DeviceWatch &) = delete;
  DeviceWatch &operator=(const DeviceWatch &) = delete;
  ~DeviceWatch();

  // Records the PICs' and the supply's events of `machine` from now on.
  static void watch(const std::shared_ptr<DeviceWatch> &self, const SimMachine &machine);

  void record(std::string_view what);

private:
  explicit DeviceWatch(int fd) : fd_(fd) {}

  std::mutex mutex_;
  int fd_;
};

} // namespace sim
