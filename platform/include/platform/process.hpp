#pragma once
// The process's standard streams and "/dev/null", the one device the start-up needs. It is the
// real "/dev/null" on the board and in the simulator alike: nothing is ever read from it or kept.

#include <expected>

#include <sys/types.h>

#include "platform/error.hpp"

namespace platform {

// Opens "/dev/null" (read and write) on each of descriptors 0, 1 and 2 that is not open, so that
// later files never take their numbers.
void open_closed_standard_streams();

// Puts descriptors 0, 1 and 2 on "/dev/null".
[[nodiscard]] std::expected<void, Error> standard_streams_to_null();

// Waits for the child `pid` to end, through any signal that interrupts the wait; its wait status.
[[nodiscard]] std::expected<int, Error> wait_for_exit(pid_t pid);

} // namespace platform
