#pragma once
// Result of a hardware operation. The numbers are part of the log: an unrecoverable status is printed by
// Error_Handler as a decimal number.

#include <cstdint>

namespace portwright::hal {

enum class Status : std::uint32_t {
  Ok = 0,
  Error = 1,
  Busy = 2,
  Timeout = 3,
};

} // namespace portwright::hal
