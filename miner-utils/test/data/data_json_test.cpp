/*
 * Checks the exact JSON text that write_json produces for sensor info, PSU info, PSU stats and
 * hashrate samples, including key names, key order and number forms.
 */
#include "miner_utils/data/data_json.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace miner_utils::data {
namespace {

TEST(DataJson, FixedKeysAndForms) {
  std::string out;
  write_json(out, TempSensorInfo{TempSensorType::Board, 4});
  EXPECT_EQ(out, R"({"Type":"Board","Count":4})");

  // The string is cleared between cases so each expectation sees only one object's text.
  out.clear();
  write_json(out, TempSensorInfo{});
  EXPECT_EQ(out, R"({"Type":"NotDetected","Count":0})");

  out.clear();
  // The hex literals 0x71 and 0x105 are written as the decimals 113 and 261.
  write_json(out, api::PsuInfo{0x71, 0x105, 12000, 15000});
  EXPECT_EQ(out, R"({"PSU Type":113,"FW":261,"Min Vout":12000,"Max Vout":15000})");

  out.clear();
  api::PsuStats stats = initial_psu_stats();
  stats.input_voltage = 230.5F;
  // A non-finite float is written as null, while whole floats keep a ".0", as in 0.0 and 98.0.
  stats.output_power = std::numeric_limits<float>::infinity();
  write_json(out, stats);
  EXPECT_EQ(out, R"({"Input Voltage":230.5,"Output Voltage":0.0,"Input Current":0.0,"Output Current":0.0,)"
                 R"("Input Power":0.0,"Output Power":null,"Target Voltage":12000})");

  out.clear();
  write_json(out, HashrateSample{1700000000, 98.0F});
  EXPECT_EQ(out, R"({"hashrate":98.0,"timestamp":1700000000})");
}

} // namespace
} // namespace miner_utils::data
