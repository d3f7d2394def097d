#pragma once
// Failures of the autotune manager's queries of the daemon's own API.
//
//   ApiClientError{ApiClientError::Kind::Empty}                                       "empty"
//   ApiClientError{ApiClientError::Kind::GetStatsError, "Failed to retrieve temps"}   "Failed to retrieve temps"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace miner_utils::api {

struct ApiClientError {
  // Enumerator values are the variant numbers.
  enum class Kind : std::uint8_t {
    Empty,
    GetStatsError, // payload: text
    ApiSetError,   // payload: text
  };

  explicit ApiClientError(Kind k) : kind(k) {}
  // For the variants with a text payload; the payload is their display text.
  ApiClientError(Kind k, std::string payload) : kind(k), text(std::move(payload)) {}

  Kind kind;
  std::string text; // the payload; empty for bare variants

  friend bool operator==(const ApiClientError &, const ApiClientError &) = default;
};

[[nodiscard]] constexpr std::uint8_t number(const ApiClientError &e) { return std::to_underlying(e.kind); }

[[nodiscard]] std::string debug(const ApiClientError &e);

} // namespace miner_utils::api

template <> struct fmt::formatter<miner_utils::api::ApiClientError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::api::ApiClientError &e, format_context &ctx) const;
};
