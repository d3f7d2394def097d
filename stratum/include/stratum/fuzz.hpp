#pragma once
// Entry point for fuzzing the pool-line parsing.

#include <cstdint>
#include <span>

namespace stratum {

// Frames arbitrary bytes into lines as the connection does, then reads each line and every
// parameter and result record it could carry. Never fails, whatever the bytes.
void parse_lines_from_bytes(std::span<const std::uint8_t> bytes);

} // namespace stratum
