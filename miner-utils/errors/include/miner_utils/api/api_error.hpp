#pragma once
// Errors of API requests. The display text is the "error" of a failed reply.
//
//   ApiError{ApiError::Kind::MissingParam}              displays "Missing param"
//   ApiError{ApiError::Kind::InvalidUrl, "/abc"}        displays "/abc", debug InvalidUrl("/abc")

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace miner_utils::api {

struct ApiError {
  // Enumerator values are the variant numbers.
  enum class Kind : std::uint8_t {
    MissingParam,
    BadPassword,
    RebootFailed,
    PasswdChangeFailed,
    InvalidMultipart,
    InvalidChecksum,
    OsUpdateFailed,
    LastCmdStillPending,
    BadPartBootFlag,
    NoBootDeviceDetected,
    InvalidNumberOfFiles,
    BadUpdateFile,
    FileExtractionFailed,
    SystemUpdateFailed,
    InvalidMethod, // payload: the request's method name
    InvalidUrl,    // payload: the path that matched no route
    PSUInfoNotDetected,
    UnknownError, // payload: free text
  };

  explicit ApiError(Kind k) : kind(k) {}
  // For the variants with a text payload; the payload is their display text.
  ApiError(Kind k, std::string payload) : kind(k), text(std::move(payload)) {}

  Kind kind;
  std::string text; // the payload; empty for bare variants

  friend bool operator==(const ApiError &, const ApiError &) = default;
};

// The variant's number (its position, from 0).
[[nodiscard]] constexpr std::uint8_t number(const ApiError &e) { return std::to_underlying(e.kind); }

// The variant name, followed by a payload quoted in parentheses: InvalidUrl("/abc").
[[nodiscard]] std::string debug(const ApiError &e);

// The one member name of the JSON form: the variant name for a payload variant, "ApiError" otherwise.
[[nodiscard]] std::string_view json_member_name(const ApiError &e);

// Every variant in declaration order, each with an empty payload (0 or empty text).
[[nodiscard]] std::vector<ApiError> every_variant_of_api_error();

} // namespace miner_utils::api

template <> struct fmt::formatter<miner_utils::api::ApiError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::api::ApiError &e, format_context &ctx) const;
};
