#pragma once
// Hexadecimal for the simulator's data and the test pool's wire texts: its own, so that nothing
// the daemon computes is taken on trust.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Pairs of digits of either case, high nibble first; none for an odd count or another character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Lower-case, two digits per byte, in the order given.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

} // namespace sim
