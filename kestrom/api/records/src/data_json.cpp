/*
 * Maps temperature sensor types to their names, and writes each store record compactly by handing
 * it to the generic record writer with its description from record_fields.hpp.
 */
#include "miner_utils/data/data_json.hpp"

#include "miner_utils/api/record_fields.hpp"

namespace miner_utils::data {

// Any value other than Board or Chip falls through to "NotDetected".
std::string_view temp_sensor_type_name(TempSensorType type) {
  switch (type) {
  case TempSensorType::Board: return "Board";
  case TempSensorType::Chip: return "Chip";
  case TempSensorType::NotDetected: break;
  }
  return "NotDetected";
}

void write_json(std::string &out, const TempSensorInfo &info) { lib::json::write_record(out, info); }
void write_json(std::string &out, const api::PsuInfo &info) { lib::json::write_record(out, info); }
void write_json(std::string &out, const api::PsuStats &stats) { lib::json::write_record(out, stats); }
void write_json(std::string &out, const HashrateSample &sample) { lib::json::write_record(out, sample); }

} // namespace miner_utils::data
