/*
 * Appends a line for each PIC heartbeat or sensor frame and each supply switch on a SimMachine to
 * an append-only file. open creates the watch, and watch registers callbacks that each hold a
 * shared_ptr to it, which keeps the file open while any callback lives. record serialises writes
 * under the mutex.
 */
#include "sim/device_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/file.hpp"

namespace sim {

std::expected<std::shared_ptr<DeviceWatch>, std::error_code> DeviceWatch::open(const std::filesystem::path &path) {
  const auto fd = common::open_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return std::shared_ptr<DeviceWatch>(new DeviceWatch(*fd));
}

DeviceWatch::~DeviceWatch() { ::close(fd_); }

void DeviceWatch::watch(const std::shared_ptr<DeviceWatch> &self, const SimMachine &machine) {
  for (const auto &slot : machine.peripherals().slots) {
    slot.pic->on_frame([self, board = slot.index](const std::vector<std::uint8_t> &data) {
      if (data[0] == 0x16) {
        self->record(fmt::format("pic{} heartbeat", board));
      } else if (data[0] == 0x3C && data.size() > 1) {
        self->record(fmt::format("pic{} sensor{:#04x}", board, data[1]));
      }
    });
  }
  machine.peripherals().power->on_change([self](bool on) { self->record(on ? "supply on" : "supply off"); });
}

void DeviceWatch::record(std::string_view what) {
  // Each line starts with milliseconds since the UTC epoch, so lines from one run sort in time
  // order.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(common::Clock::utc_now().time_since_epoch()).count();
  const auto line = fmt::format("{} {}\n", ms, what);
  std::lock_guard lock(mutex_);
  // A bench's record: a line it misses shows as a gap, never as an error of the machine.
  (void)common::write_all(fd_, line);
}

} // namespace sim
