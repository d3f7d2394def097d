#pragma once
// Answers of the run supervisor's state queries, and failures to parse an operation state or
// a test name.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace miner_utils::api {

// Enumerator values are the variant numbers.
enum class MinerCtlError : std::uint8_t {
  NotRunning,
  MinerRunning,
  TesterRunning,
  OpStateParseError,
  TestParseError,
};

[[nodiscard]] constexpr std::uint8_t number(MinerCtlError e) { return std::to_underlying(e); }

[[nodiscard]] std::string debug(MinerCtlError e);

} // namespace miner_utils::api

template <> struct fmt::formatter<miner_utils::api::MinerCtlError> : fmt::formatter<std::string_view> {
  format_context::iterator format(miner_utils::api::MinerCtlError e, format_context &ctx) const;
};
