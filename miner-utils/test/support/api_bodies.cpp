/*
 * Builds JSON reply bodies as text for tests of the local API client. The summary body is a fixed
 * document with a few fields filled from `SummaryValues`. The board body is an array with one
 * object per board, and the result body is a `result`/`error` pair. In each fmt format string,
 * doubled braces are literal JSON braces and a single `{}` is a slot filled from the arguments in
 * order.
 */
#include "miner_utils_test/api_bodies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace miner_utils::test {

std::string summary_body(const SummaryValues &v) {
  // An absent fan speed becomes the JSON literal null in "Fans Speed".
  const std::string fans = v.fans_speed ? fmt::format("{}", *v.fans_speed) : "null";
  // The "HBs" array gets one board object only when `core_clock_avg` is set, and is `[]`
  // otherwise. Both floats print with one decimal, so 12.5 and 487.5 become "12.5" and "487.5".
  const std::string hbs =
      v.core_clock_avg
          ? fmt::format(R"([{{"Index":0,"Input Voltage":{:.1f},"Output Voltage":12.5,"Input Current":1.0,)"
                        R"("Output Current":1.0,"Input Power":100.0,"Output Power":90.0,"Temperature":55.0,)"
                        R"("Core Clock":[485.0,490.0],"Hashrate":[1.0,50.0,10.0],"Core Clock Avg":{:.1f}}}])",
                        v.input_voltage, *v.core_clock_avg)
          : "[]";
  // The arguments fill the slots in order: `hbs` goes raw into "HBs" (so it must already be valid
  // JSON), `fans` into "Fans Speed", and `shutdown_temp` with one decimal into "Shutdown Temp".
  return fmt::format(
      R"({{"Status":{{"Operating State":"Mining","Last Command":null,"Last Command Result":null,"Last Error":null}},)"
      R"("Hostname":"miner","PresetInfo":{{"Target Power":3250}},"Software":"Torvane-BM 0.23.4",)"
      R"("Mining":{{"Coin":"BTC","Algorithm":"SHA256"}},)"
      R"("Stratum":{{"Config Id":0,"Current Pool":"pool:3333","Current User":"acc.w","IsPoolConnected":true,)"
      R"("Average Latency":0.05}},)"
      R"("Session":{{"Startup Timestamp":1700000000,"Startup String":"Tue, 14 Nov 2023 22:13:20 +0000","Uptime":60,)"
      R"("Last Work Timestamp":null,"WorkReceived":3,"Active HBs":1,"Average MHs":null,"LastAverageMHs":null,)"
      R"("Accepted":2,"Rejected":0,"Submitted":2,"Last Accepted Share Timestamp":null,"Difficulty":1024.0}},)"
      R"("HBs":{},"Fans":{{"Fans Speed":{}}},)"
      R"("Fans Rpm":{{"Fans Speed 1":3000,"Fans Speed 2":null,"Fans Speed 3":null,"Fans Speed 4":null}},)"
      R"("Misc":{{"Locate Miner State":false,"Append Unique Id To Worker":false,"Shutdown Temp":{:.1f}}},)"
      R"("StratumConfigs":[{{"pool":"pool:3333","login":"acc.w","password":"x"}}],)"
      R"("Autotune Info":{{"Autotune Enable":true,"Autotune Algorithm":"AutoFan","Operating Temp":60.0}},)"
      R"("Power Supply Stats":{{"Input Voltage":0.0,"Output Voltage":0.0,"Input Current":0.0,"Output Current":0.0,)"
      R"("Input Power":0.0,"Output Power":0.0,"Target Voltage":12000}}}})"
      "\n",
      hbs, fans, v.shutdown_temp);
}

std::string hb_f32_body(const std::vector<std::vector<float>> &boards) {
  std::string out = "[";
  for (std::size_t i = 0; i < boards.size(); ++i) {
    float total = 0.0F;
    for (float value : boards[i]) {
      total += value;
    }
    // A comma goes before every entry except the first. The `{:.1f}` spec on `fmt::join` applies
    // to each value, so {{50, 51.5}} gives [{"Index":0,"Data":[50.0,51.5],"Total":101.5}]. No
    // boards gives "[]\n".
    out += fmt::format(R"({}{{"Index":{},"Data":[{:.1f}],"Total":{:.1f}}})", i == 0 ? "" : ",", i,
                       fmt::join(boards[i], ","), total);
  }
  return out + "]\n";
}

// fmt prints a bool as true or false, which are valid JSON literals.
std::string json_response_body(bool result) { return fmt::format(R"({{"result":{},"error":null}})", result); }

} // namespace miner_utils::test
