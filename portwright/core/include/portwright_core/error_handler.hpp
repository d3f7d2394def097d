#pragma once
// The fatal stop: logs, masks every interrupt and spins. Only Linux's remote-processor framework can restart
// the co-processor afterwards.

#include "portwright_hal/status.hpp"

namespace portwright::core {

[[noreturn]] void Error_Handler();
[[noreturn]] void Error_Handler(hal::Status status);

} // namespace portwright::core
