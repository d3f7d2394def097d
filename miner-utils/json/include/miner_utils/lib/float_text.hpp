#pragma once
// Texts of floating-point values, all built from the shortest digits that read back as the
// same value:
//
//   plain_decimal        1024, 0.1, 100000000000000000000, -0, NaN, inf
//   plain_decimal_point  as plain_decimal, with ".0" added to a finite value without a point
//   shortest             98.0, 0.001, 1e20, 1.5e-7: the JSON form of a finite float (Ryu's layout)

#include <string>

namespace miner_utils::lib {

[[nodiscard]] std::string plain_decimal(double value);
[[nodiscard]] std::string plain_decimal(float value);
[[nodiscard]] std::string plain_decimal_point(double value);
[[nodiscard]] std::string plain_decimal_point(float value);

// For a finite value; the caller writes null for NaN and infinity.
[[nodiscard]] std::string shortest(double value);
[[nodiscard]] std::string shortest(float value);

} // namespace miner_utils::lib
