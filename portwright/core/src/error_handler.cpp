/*
 * Both fatal stops log one error line, the second with the numeric status, and then call
 * hal::halt, which does not return.
 */
#include "portwright_core/error_handler.hpp"

#include "portwright_core/trace.hpp"
#include "portwright_hal/system.hpp"

namespace portwright::core {

void Error_Handler() {
  log_err("Error_Handler(void) \r\n");
  hal::halt();
}

void Error_Handler(hal::Status status) {
  log_err("Error_Handler(%lu) \r\n", static_cast<unsigned long>(status));
  hal::halt();
}

} // namespace portwright::core
