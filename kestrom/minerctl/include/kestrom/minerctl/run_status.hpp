#pragma once
// What a run's task tells the control loop: once that it started, then once how it ended.
//
// | RunStatus                    | number | debug                         |
// |------------------------------|--------|-------------------------------|
// | started (no outcome yet)     | 24     | None                          |
// | ended well                   | 23     | Some(Ok(()))                  |
// | ended with a MinerError e    | 0-22   | Some(Err(<debug of e>))       |
//
// A run that ends with an error of another kind reports UnknownError (22) carrying that error's
// display text. A test run's TestStatus is numbered 0 (ended with its results), 1 (ended with
// a MinerError), 2 (started). The model name of a mining start comes from the detected chip type.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kestrom/controller/identifier/chip_type.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/api/records.hpp"

namespace kestrom::minerctl {

using miner_utils::api::MinerError;

inline constexpr std::uint8_t RUN_ENDED_OK = 23;
inline constexpr std::uint8_t RUN_STARTED = 24;

using RunOutcome = std::expected<void, MinerError>;

struct RunStatus {
  std::optional<RunOutcome> outcome; // absent: started

  friend bool operator==(const RunStatus &, const RunStatus &) = default;
};

[[nodiscard]] std::uint8_t number(const RunStatus &status);
[[nodiscard]] std::string debug(const RunStatus &status);

using TestResults = std::vector<miner_utils::api::TestResultData>;

// Started, no result yet.
struct TestNoResult {
  friend bool operator==(const TestNoResult &, const TestNoResult &) = default;
};

// A test run's report: its findings, the error that ended it, or that it started. Its number is
// the alternative's index.
using TestStatus = std::variant<TestResults, MinerError, TestNoResult>;

[[nodiscard]] inline std::uint8_t number(const TestStatus &status) { return static_cast<std::uint8_t>(status.index()); }

// A MinerError as it is; any other error as UnknownError with its display text.
template <typename E> [[nodiscard]] MinerError as_miner_error(const E &error) {
  if constexpr (std::is_same_v<E, MinerError>) {
    return error;
  } else {
    return MinerError(MinerError::Kind::UnknownError, fmt::format("{}", error));
  }
}

// "AntMiner S19j" for BM1362 chips, "AntMiner S19 XP" for BM1366; none for chips the daemon
// cannot mine with.
[[nodiscard]] std::optional<std::string_view> model_name(controller::identifier::ChipType type);

} // namespace kestrom::minerctl
