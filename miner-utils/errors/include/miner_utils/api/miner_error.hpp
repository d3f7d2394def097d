#pragma once
// The reason a mining or test run ended. Its number is the run's exit status; its JSON form
// is the API's "Last Error". Number 15 belongs to no variant.
//
//   MinerError{MinerError::Kind::NoConfigFile}                 "no config file specified"
//   MinerError{MinerError::Kind::ClkDivError, "Bad clk: 49.9"}  "Bad clk: 49.9"
//   MinerError::shutdown_temp_reached(2)                       "hb2 reached shutdown temp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace miner_utils::api {

struct MinerError {
  // Enumerator values are the variant numbers.
  enum class Kind : std::uint8_t {
    UserClkPktError,
    RxMissing,
    TxDiconnected,
    NoHashboardsConnected,
    UartReadError, // payload: chip id
    ProjectParseError,
    ChipTypeParseError,
    TestParseError,
    CoinParseError,
    NetworkInfoParseError,
    NoConfigFile,
    SyncHbError,
    NoNewWorkError,
    ChipDetectError,
    BoardTypeUndefined,
    BadSolutionError = 16,
    ShutdownTempReached, // payload: board number
    InitializationShutdown,
    LockPllFailed,   // payload: board number
    MissingCliParam, // payload: text
    ClkDivError,     // payload: text
    UnknownError,    // payload: text
  };

  explicit MinerError(Kind k) : kind(k) {}
  // For the variants with a text payload; the payload is their display text.
  MinerError(Kind k, std::string payload) : kind(k), text(std::move(payload)) {}

  [[nodiscard]] static MinerError uart_read_error(std::uint16_t chip_id) { return {Kind::UartReadError, chip_id}; }
  [[nodiscard]] static MinerError shutdown_temp_reached(std::int32_t board) {
    return {Kind::ShutdownTempReached, board};
  }
  [[nodiscard]] static MinerError lock_pll_failed(std::int32_t board) { return {Kind::LockPllFailed, board}; }

  Kind kind;
  std::string text;       // the text payload; empty for other variants
  std::int32_t value = 0; // the number payload (chip id or board number); 0 for other variants

  friend bool operator==(const MinerError &, const MinerError &) = default;

private:
  MinerError(Kind k, std::int32_t number) : kind(k), value(number) {}
};

// The variant's number, which is also the status the run ends with.
[[nodiscard]] constexpr std::uint8_t number(const MinerError &e) { return std::to_underlying(e.kind); }

// The variant name, followed by the payload in parentheses: LockPllFailed(1), ClkDivError("...").
[[nodiscard]] std::string debug(const MinerError &e);

// The one member name of the JSON form: the variant name for a payload variant, "UnknownError" otherwise.
[[nodiscard]] std::string_view json_member_name(const MinerError &e);

// Every variant in declaration order, each with an empty payload (0 or empty text).
[[nodiscard]] std::vector<MinerError> every_variant_of_miner_error();

} // namespace miner_utils::api

template <> struct fmt::formatter<miner_utils::api::MinerError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::api::MinerError &e, format_context &ctx) const;
};
