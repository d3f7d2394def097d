#pragma once
// The co-processor of the simulated board: the firmware core on the host port, in its own thread,
// between the shared buffers of the simulated rpmsg-sdb device and the board UARTs (where the
// chip chains of sim/chain listen). It plays the kernel drivers as well:
//
// - each opening of the rpmsg-sdb device tells the firmware "init", each mapping the buffer's map
//   message "MB<id>A<address>L<length>" (2 and 8 lowercase hex digits) under a bus address of
//   its own, each unmapping "UB<id>" after the firmware has let go of the memory;
// - every write on the serial line reaches the firmware's "rpmsg-tty" endpoint as one message, and
//   returns once the firmware has taken it: a frame the daemon puts into a ring after a setting is
//   then never sent before the setting applies, however the host schedules the firmware's thread.
//
// The firmware runs exactly as on the board: one loop pass at a time, holding the host port's
// CPU. Its thread runs passes while they change something, then rests until the host port reports
// an event for the loop (an interrupt, a message). Linux's ring writes come with no event: while
// the bridge is started the thread also looks at the control block, soon after the last change
// and then less often, at least every WATCH_MAX. Only one co-processor may exist at a time (the
// host port is one machine).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform_sim/rpmsg_sdb.hpp"
#include "platform_sim/serial_line.hpp"

namespace sim {

class Coprocessor {
public:
  // The longest a frame Linux puts into a quiet ring waits for the firmware to see it.
  static constexpr std::chrono::microseconds WATCH_MAX{1000};

  // Boots the firmware and starts its thread.
  Coprocessor(std::shared_ptr<platform_sim::SimRpmsgSdb> sdb, std::shared_ptr<platform_sim::SimSerialLine> tty);
  ~Coprocessor();
  Coprocessor(const Coprocessor &) = delete;
  Coprocessor &operator=(const Coprocessor &) = delete;

  // The firmware stopped in its error handler.
  [[nodiscard]] bool halted() const { return halted_.load(); }

  // The firmware's trace buffer, as Linux reads it.
  [[nodiscard]] std::string trace() const;

  // The bus address under which buffer `index` is shown to the firmware.
  [[nodiscard]] static std::uint32_t bus_address(std::int32_t index);

private:
  void run();
  // Rests until an event for the loop or, while the bridge is started, until the next look at the
  // control block; `quiet` is how many rests in a row followed a pass that changed nothing.
  void rest(std::uint64_t seen, bool started, unsigned quiet) const;
  // Returns once the firmware has taken every posted message (or has stopped).
  void await_delivery();
  void mapped(std::int32_t index, std::span<std::byte> buffer);
  void unmapped(std::int32_t index);
  // A digest of the control block; called holding the CPU.
  [[nodiscard]] std::uint64_t control_digest() const;

  std::shared_ptr<platform_sim::SimRpmsgSdb> sdb_;
  std::shared_ptr<platform_sim::SimSerialLine> tty_;
  // The control block's words while it is mapped; used holding the CPU only.
  std::span<std::uint32_t> control_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> halted_{false};
  // Told after every loop pass, for writers waiting for their message to be taken.
  std::mutex pass_mutex_;
  std::condition_variable passed_;
  std::thread thread_;
};

} // namespace sim
