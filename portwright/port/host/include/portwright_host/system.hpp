#pragma once
// The co-processor's clock, fatal stop and refusals on the host. The millisecond tick stands still unless it
// is moved: by a test or the simulator, and by the firmware's own delays.

#include <cstdint>
#include <exception>
#include <functional>

#include "portwright_hal/status.hpp"

namespace portwright::host {

// Thrown where the firmware stops for good (Error_Handler), in the thread that ran the failing code; the
// firmware must be reset and booted again before it runs on.
class Halted : public std::exception {
public:
  [[nodiscard]] const char *what() const noexcept override { return "co-processor halted"; }
};

[[nodiscard]] bool halted();

void set_tick(std::uint32_t ms);
void advance_tick(std::uint32_t ms);

// Hardware calls that can be made to fail.
enum class Op {
  IpcInit,
  EndpointCreate,
  UartInit,
  UartDeinit,
  UartAbort,
  UartTransmit,
  UartReceive,
  TimerInit,
  TimerStart,
  TimerStop,
  MailboxActivate,
};

// The next call of `op`, on any peripheral, fails with `status`.
void refuse_next(Op op, hal::Status status = hal::Status::Error);

// Runs, without the CPU, on every turn of the firmware's spin waits and delays: a single-threaded test uses
// it to let the hardware event happen that the firmware waits for.
void set_idle_hook(std::function<void()> hook);

// Every fake peripheral, the shared memory table, the message queues, the tick and the refusals back to
// their first state. Only while no thread runs firmware code.
void reset();

} // namespace portwright::host
