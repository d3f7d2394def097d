#pragma once
// The JSON forms that the API writes for the store's records, compact and with fixed keys:
//
//   TempSensorInfo  {"Type":"Board","Count":2}
//   PsuInfo         {"PSU Type":1,"FW":2,"Min Vout":12000,"Max Vout":15000}
//   PsuStats        {"Input Voltage":0.0,...,"Output Power":0.0,"Target Voltage":12000}
//   HashrateSample  {"hashrate":1.5,"timestamp":1700000000}   (a TotalHashrate of the API)
//
// Floats are written in their shortest form, null when not finite.

#include <string>
#include <string_view>

#include "miner_utils/api/psu.hpp"
#include "miner_utils/data/miner_data.hpp"

namespace miner_utils::data {

// "Board", "Chip", "NotDetected".
[[nodiscard]] std::string_view temp_sensor_type_name(TempSensorType type);

void write_json(std::string &out, const TempSensorInfo &info);
void write_json(std::string &out, const api::PsuInfo &info);
void write_json(std::string &out, const api::PsuStats &stats);
void write_json(std::string &out, const HashrateSample &sample);

} // namespace miner_utils::data
