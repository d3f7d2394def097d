#pragma once
// Conversions of number texts, from the command line and from API parameters. A failure carries
// the reason as the user sees it ("invalid digit found in string").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace miner_utils::lib {

// Decimal digits with at most one leading "+"; no sign, space or other base.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

// Decimal floating-point text (600, 612.5, 1e3, inf, nan), with an optional sign.
[[nodiscard]] std::expected<float, std::string> parse_float(std::string_view text);

} // namespace miner_utils::lib
