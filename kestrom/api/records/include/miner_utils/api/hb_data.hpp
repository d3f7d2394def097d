#pragma once
// Per-board data lists of the API's statistics routes ("Index", "Data", "Total"): floats per
// chip or sensor for /clocks, /temps and /voltages; hashrate triples per chip for /hashrate.

#include <array>
#include <cstdint>
#include <vector>

namespace miner_utils::api {

// Hashrate in MH/s, percentage of the expected rate, fill of the chip lists in percent.
using TupleF32 = std::array<float, 3>;

struct HbDataF32 {
  std::uint32_t index = 0;
  std::vector<float> data;
  float total = 0.0F;
  friend bool operator==(const HbDataF32 &, const HbDataF32 &) = default;
};

struct HbDataTupleF32 {
  std::uint32_t index = 0;
  std::vector<TupleF32> data;
  TupleF32 total{};
  friend bool operator==(const HbDataTupleF32 &, const HbDataTupleF32 &) = default;
};

} // namespace miner_utils::api
