#pragma once
// Which work comes first on the board's two cores. The threads that serve requests (the API's
// connections, the request pool) run below the rest of the process: the task workers with the
// board's tasks, the devices' pool, the rings' poller and the watchdog's keep-alive keep the
// process's own priority, so requests take the CPU that device work leaves. Only lowering is
// asked for, which needs no privilege: the board and the simulated machine do the same.

#include <expected>

#include "platform/error.hpp"

namespace platform {

// How many nice steps below the process a request thread runs: against a busy thread of the
// process's own priority it gets about a tenth of a core.
inline constexpr int REQUEST_NICENESS = 10;

// Puts the calling thread REQUEST_NICENESS steps below the process (the system's lowest at most),
// however often it is called.
[[nodiscard]] std::expected<void, Error> lower_this_thread_for_requests();

// The nice value of the calling thread.
[[nodiscard]] std::expected<int, Error> this_thread_niceness();

// The nice value of the process (its first thread), which new threads start from.
[[nodiscard]] std::expected<int, Error> process_niceness();

} // namespace platform
