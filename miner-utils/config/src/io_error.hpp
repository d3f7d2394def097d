#pragma once
// An operating-system error as a general error: its text and its number.

#include <system_error>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace miner_utils::config {

[[nodiscard]] inline common::Error io_error(const std::error_code &ec) {
  return common::Error(common::os_error_text(ec));
}

} // namespace miner_utils::config
