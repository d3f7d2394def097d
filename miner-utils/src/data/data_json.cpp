/*
 * Appends compact JSON objects to a caller's string for sensor info, PSU info and readings, and
 * hashrate samples. Objects are built from fmt templates, with lib::write_f32 writing the float
 * fields.
 */
#include "miner_utils/data/data_json.hpp"

#include <fmt/format.h>

#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::data {
namespace {

// Writes "key":value followed by a comma, so the object must end with a member written without
// one, as Target Voltage is below.
void write_f32_member(std::string &out, std::string_view key, float value) {
  out += fmt::format("\"{}\":", key);
  lib::write_f32(out, value);
  out += ',';
}

} // namespace

std::string_view temp_sensor_type_name(TempSensorType type) {
  switch (type) {
  case TempSensorType::Board: return "Board";
  case TempSensorType::Chip: return "Chip";
  // Ends in the same "NotDetected" as any value outside the enum.
  case TempSensorType::NotDetected: break;
  }
  return "NotDetected";
}

void write_json(std::string &out, const TempSensorInfo &info) {
  // Doubled braces are fmt escapes for literal braces; a Chip sensor with count 3 gives
  // {"Type":"Chip","Count":3}.
  out += fmt::format(R"({{"Type":"{}","Count":{}}})", temp_sensor_type_name(info.type), info.count);
}

void write_json(std::string &out, const api::PsuInfo &info) {
  out += fmt::format(R"({{"PSU Type":{},"FW":{},"Min Vout":{},"Max Vout":{}}})", info.psu_type, info.fw, info.min_vout,
                     info.max_vout);
}

void write_json(std::string &out, const api::PsuStats &stats) {
  out += '{';
  write_f32_member(out, "Input Voltage", stats.input_voltage);
  write_f32_member(out, "Output Voltage", stats.output_voltage);
  write_f32_member(out, "Input Current", stats.input_current);
  write_f32_member(out, "Output Current", stats.output_current);
  write_f32_member(out, "Input Power", stats.input_power);
  write_f32_member(out, "Output Power", stats.output_power);
  out += fmt::format("\"Target Voltage\":{}}}", stats.target_voltage);
}

void write_json(std::string &out, const HashrateSample &sample) {
  out += "{\"hashrate\":";
  lib::write_f32(out, sample.hashrate);
  out += fmt::format(",\"timestamp\":{}}}", sample.timestamp);
}

} // namespace miner_utils::data
