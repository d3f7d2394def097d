#pragma once
// An operating-system error as a general error: its text and its number.

#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"

namespace miner_utils::config {

[[nodiscard]] inline common::Error io_error(const std::error_code &ec) {
  return common::Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

} // namespace miner_utils::config
