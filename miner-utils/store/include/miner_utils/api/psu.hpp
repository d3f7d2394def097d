#pragma once
// The power supply as the statistics store and the API show it: its identity and its readings.

#include <cstdint>

namespace miner_utils::api {

// "PSU Type", "FW", "Min Vout", "Max Vout".
struct PsuInfo {
  std::uint16_t psu_type = 0;
  std::uint16_t fw = 0;
  std::uint32_t min_vout = 0; // mV
  std::uint32_t max_vout = 0; // mV
  friend bool operator==(const PsuInfo &, const PsuInfo &) = default;
};

// "Input Voltage" ... "Target Voltage", in this order.
struct PsuStats {
  float input_voltage = 0.0F;       // V
  float output_voltage = 0.0F;      // V
  float input_current = 0.0F;       // A
  float output_current = 0.0F;      // A
  float input_power = 0.0F;         // W
  float output_power = 0.0F;        // W
  std::uint32_t target_voltage = 0; // mV
  friend bool operator==(const PsuStats &, const PsuStats &) = default;
};

} // namespace miner_utils::api
