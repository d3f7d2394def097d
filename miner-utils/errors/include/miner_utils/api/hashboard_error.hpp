#pragma once
// Failures of a board's UART link and of finding a board's device entries.
//
//   HashboardError{HashboardError::Kind::UartReturnTimeout}          "uart return timed out"
//   HashboardError{HashboardError::Kind::SetChipIdsError, "text"}    "text"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace miner_utils::api {

struct HashboardError {
  // Enumerator values are the variant numbers.
  enum class Kind : std::uint8_t {
    SetChipIdsError, // payload: text
    RxMissing,       // payload: text
    I2cDeviceEntryMissing,
    UartDeviceEntryMissing,
    UartReturnTimeout,
    UartThreadMissing,
  };

  explicit HashboardError(Kind k) : kind(k) {}
  // For the variants with a text payload; the payload is their display text.
  HashboardError(Kind k, std::string payload) : kind(k), text(std::move(payload)) {}

  Kind kind;
  std::string text; // the payload; empty for bare variants

  friend bool operator==(const HashboardError &, const HashboardError &) = default;
};

[[nodiscard]] constexpr std::uint8_t number(const HashboardError &e) { return std::to_underlying(e.kind); }

[[nodiscard]] std::string debug(const HashboardError &e);

} // namespace miner_utils::api

template <> struct fmt::formatter<miner_utils::api::HashboardError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::api::HashboardError &e, format_context &ctx) const;
};
