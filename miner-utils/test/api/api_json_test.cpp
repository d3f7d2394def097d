/*
 * Checks the API's JSON output byte for byte: the summary response, float and string forms, error
 * objects, per-board lists, capabilities and network info. Where a lib reader exists, it also
 * checks that reading the output back returns the same value. full_summary builds one summary
 * holding edge values, and two tests share it: one compares exact text, and the other checks a
 * serialize-then-read round trip after adjusting the status fields.
 */
#include "miner_utils/api/api_json.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "miner_utils/lib/json_records.hpp"
#include "miner_utils/lib/json_write.hpp"
#include "miner_utils/lib/param_records.hpp"

namespace miner_utils::api {
namespace {

// The values are chosen to reach edge forms: a failed last command, an error that carries a
// payload, -0.0 and 1e20 in a hashrate list, absent fan speeds, no last accepted share, and a
// quote inside a password.
SummaryResponse full_summary() {
  SummaryResponse s;
  // The last command result holds an error, so it serializes as {"Err":{"InvalidUrl":"/x"}}.
  s.status = {MinerState::Mining, "tune",
              std::expected<void, ApiError>(std::unexpected(ApiError(ApiError::Kind::InvalidUrl, "/x"))),
              MinerError::uart_read_error(7)};
  s.hostname = "miner-1";
  s.preset_info.target_power = 3000;
  s.software = "Torvane-BM v0.23.4";
  s.mining = {"BTC", "SHA-256"};
  s.stratum = {1, "pool.example:3333", "acct.rig1-123", true, 0.25F};
  s.session = {1057056757, "Tue, 01 Jul 2003 10:52:37 +0000",  3600, 1057060357, 12, 1,
               98.0F,      HashrateHisData{1e13F, 1057057200}, 5,    2,          7,  std::nullopt,
               1e-6F};
  s.hbs = {HashboardInfo{2, 13.5F, 0.0F, 0.0F, 0.0F, 1200.5F, 0.0F, 71.0F, {}, {0.1F, 1e20F, -0.0F}, 500.0F}};
  s.fans.fans_speed = 100;
  // The absent speeds 2 and 4 must come out as null, not be left out.
  s.fans_rpm = {6000, std::nullopt, 5880, std::nullopt};
  s.misc = {true, false, 95.0F};
  // The quote in the password must be escaped as \" in the output.
  s.stratum_configs = {{"pool.example:3333", "acct.rig1", "x\"y"}};
  s.autotune_info = {true, config::AutotuneAlgorithm::Temp, 60.0F};
  s.power_supply_stats = {0.0F, 13.5F, 0.0F, 0.0F, 3050.25F, 0.0F, 13500};
  return s;
}

// An exact string compare, so key order, the absence of spaces and every number form all matter.
TEST(ApiJson, SummaryByteForByte) {
  const std::string expected =
      R"({"Status":{"Operating State":"Mining","Last Command":"tune","Last Command Result":{"Err":{"InvalidUrl":"/x"}},)"
      R"("Last Error":{"UartReadError":"uart read error chip_id 7"}},"Hostname":"miner-1","PresetInfo":{"Target Power":3000},)"
      R"("Software":"Torvane-BM v0.23.4","Mining":{"Coin":"BTC","Algorithm":"SHA-256"},)"
      R"("Stratum":{"Config Id":1,"Current Pool":"pool.example:3333","Current User":"acct.rig1-123","IsPoolConnected":true,"Average Latency":0.25},)"
      R"("Session":{"Startup Timestamp":1057056757,"Startup String":"Tue, 01 Jul 2003 10:52:37 +0000","Uptime":3600,)"
      R"("Last Work Timestamp":1057060357,"WorkReceived":12,"Active HBs":1,"Average MHs":98.0,)"
      R"("LastAverageMHs":{"Hashrate":1e13,"Timestamp":1057057200},"Accepted":5,"Rejected":2,"Submitted":7,)"
      R"("Last Accepted Share Timestamp":null,"Difficulty":0.000001},)"
      R"("HBs":[{"Index":2,"Input Voltage":13.5,"Output Voltage":0.0,"Input Current":0.0,"Output Current":0.0,)"
      R"("Input Power":1200.5,"Output Power":0.0,"Temperature":71.0,"Core Clock":[],"Hashrate":[0.1,1e20,-0.0],"Core Clock Avg":500.0}],)"
      R"("Fans":{"Fans Speed":100},"Fans Rpm":{"Fans Speed 1":6000,"Fans Speed 2":null,"Fans Speed 3":5880,"Fans Speed 4":null},)"
      R"("Misc":{"Locate Miner State":true,"Append Unique Id To Worker":false,"Shutdown Temp":95.0},)"
      R"("StratumConfigs":[{"pool":"pool.example:3333","login":"acct.rig1","password":"x\"y"}],)"
      R"("Autotune Info":{"Autotune Enable":true,"Autotune Algorithm":"Temp","Operating Temp":60.0},)"
      R"("Power Supply Stats":{"Input Voltage":0.0,"Output Voltage":13.5,"Input Current":0.0,"Output Current":0.0,)"
      R"("Input Power":3050.25,"Output Power":0.0,"Target Voltage":13500}})";
  EXPECT_EQ(serialize_summary_response(full_summary()), expected);
}

// The two status fields are swapped for a successful result and a ClkDivError before the round
// trip. The test then demands full equality with the value read back.
TEST(ApiJson, SummaryReadsBackWhereTheFormAllows) {
  auto s = full_summary();
  s.status.last_command_result = std::expected<void, ApiError>();
  s.status.last_error = MinerError(MinerError::Kind::ClkDivError, "Bad clk: 49.9");
  const auto back = lib::read_summary_response(serialize_summary_response(s));
  // If the read fails, the reader's message is printed with the failure.
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
}

// The cases pin down the number forms. Whole values keep ".0" (98.0). -0.0 keeps its sign. 1e-6
// prints as a decimal but 1e-7 as an exponent. 123456792.0F prints as 123456790.0, the shortest
// digits that give back the same float. NaN and infinities become null.
TEST(ApiJson, FloatLayout) {
  struct Case {
    float value;
    const char *text;
  };
  for (const auto &c :
       {Case{0.1F, "0.1"}, Case{98.0F, "98.0"}, Case{1e13F, "1e13"}, Case{1e-6F, "0.000001"}, Case{1e20F, "1e20"},
        Case{-0.0F, "-0.0"}, Case{123456792.0F, "123456790.0"}, Case{3.4028235e38F, "3.4028235e38"},
        Case{1e-7F, "1e-7"}, Case{std::numeric_limits<float>::quiet_NaN(), "null"},
        Case{-std::numeric_limits<float>::infinity(), "null"}}) {
    std::string out;
    lib::write_f32(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  // An infinity inside a board's Data list also becomes null, while the rest of the list stays as
  // it is.
  HbDataF32 board{0, {std::numeric_limits<float>::infinity(), 1.5F}, 0.0F};
  EXPECT_EQ(hb_data_f32_list(std::span(&board, 1)), R"([{"Index":0,"Data":[null,1.5],"Total":0.0}])");
}

TEST(ApiJson, Escaping) {
  struct Case {
    std::string_view text;
    const char *json;
  };
  for (const auto &c :
       {Case{"a\"b", R"("a\"b")"}, Case{"back\\slash", R"("back\\slash")"}, Case{"/path/", R"("/path/")"},
        Case{"\b\f\n\r\t", R"("\b\f\n\r\t")"}, Case{std::string_view("\x00\x1f", 2), R"("\u0000\u001f")"},
        Case{"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""}}) {
    EXPECT_EQ(json_response(false, c.text), std::string(R"({"result":false,"error":)") + c.json + "}") << c.json;
  }
  // An absent error serializes as null.
  EXPECT_EQ(json_response(true, std::nullopt), R"({"result":true,"error":null})");
}

TEST(ApiJson, ErrorObjects) {
  struct Case {
    std::string text;
    const char *json;
  };
  // The generic lambda lets each call pick the write_error_object overload that matches a
  // MinerError or an ApiError.
  const auto of = [](const auto &e) {
    std::string out;
    write_error_object(out, e);
    return out;
  };
  for (const auto &c : {
           // Kinds with their own JSON key keep it. A MinerError kind without one, such as
           // BadSolutionError, goes under "UnknownError" with its display text. ApiError kinds
           // without a payload go under "ApiError".
           Case{of(MinerError::uart_read_error(7)), R"({"UartReadError":"uart read error chip_id 7"})"},
           Case{of(MinerError(MinerError::Kind::BadSolutionError)), R"({"UnknownError":"Bad Solution"})"},
           Case{of(MinerError::shutdown_temp_reached(2)), R"({"ShutdownTempReached":"hb2 reached shutdown temp"})"},
           Case{of(MinerError(MinerError::Kind::UnknownError, "a\nb")), R"({"UnknownError":"a\nb"})"},
           Case{of(ApiError(ApiError::Kind::MissingParam)), R"({"ApiError":"Missing param"})"},
           Case{of(ApiError(ApiError::Kind::LastCmdStillPending)), R"({"ApiError":"Last command is still pending"})"},
           Case{of(ApiError(ApiError::Kind::InvalidUrl, "/x")), R"({"InvalidUrl":"/x"})"},
       }) {
    EXPECT_EQ(c.text, c.json);
  }
}

TEST(ApiJson, PerBoardLists) {
  const std::vector<HbDataF32> boards{{0, {400.0F, 412.5F}, 0.0F}, {2, {}, 0.0F}};
  // The pretty form indents two spaces per level. An empty Data list stays [] on one line.
  EXPECT_EQ(hb_data_f32_list_pretty(boards), "[\n  {\n    \"Index\": 0,\n    \"Data\": [\n      400.0,\n      412.5\n"
                                             "    ],\n    \"Total\": 0.0\n  },\n  {\n    \"Index\": 2,\n"
                                             "    \"Data\": [],\n    \"Total\": 0.0\n  }\n]");
  // An empty list is "[]" in both the pretty and the compact form.
  EXPECT_EQ(hb_data_f32_list_pretty({}), "[]");
  EXPECT_EQ(hb_data_f32_list({}), "[]");
  // In tuple lists, each Data entry and the Total are arrays of three floats.
  const std::vector<HbDataTupleF32> rates{{1, {{0.0F, 0.0F, 0.0F}}, {1.0F, 2.5F, 100.0F}}};
  EXPECT_EQ(hb_data_tuple_list(rates), R"([{"Index":1,"Data":[[0.0,0.0,0.0]],"Total":[1.0,2.5,100.0]}])");
  const std::vector<HashrateHisData> points{{5.0F, 60}};
  EXPECT_EQ(history_response(points), R"({"History":[{"Hashrate":5.0,"Timestamp":60}]})");
  // A default TestResultData prints every field as null. Vectors that are set print as arrays, and
  // an unset vector in the middle (Voltages) stays null.
  const std::vector<TestResultData> tests{
      TestResultData{}, TestResultData{1, 3, 0.5F, std::vector<float>{1.0F}, {}, std::vector<bool>{true, false}}};
  EXPECT_EQ(test_results_ok(tests),
            R"({"Ok":[{"ID":null,"NumChips":null,"PassRate":null,"Temps":null,"Voltages":null,"PllStatus":null},)"
            R"({"ID":1,"NumChips":3,"PassRate":0.5,"Temps":[1.0],"Voltages":null,"PllStatus":[true,false]}]})");
}

TEST(ApiJson, Capabilities) {
  // A nullopt preset power and a missing PSU info both become null. The sensor type prints as its
  // variant name.
  CapabilitiesResponse caps{"undefined",
                            3,
                            {"BTC"},
                            {"ClksAndVoltage", "ShutdownTemp"},
                            {{13500, 506, 98.0F, 3000}, {14100, 625, 121.0F, std::nullopt}},
                            {data::TempSensorType::NotDetected, 0},
                            std::nullopt};
  EXPECT_EQ(
      capabilities_response(caps),
      R"({"Model":"undefined","Max HBs":3,"Coins":["BTC"],"Display":["ClksAndVoltage","ShutdownTemp"],)"
      R"("Tune Presets":[{"voltage":13500,"clk":506,"hashrate":98.0,"power":3000},)"
      R"({"voltage":14100,"clk":625,"hashrate":121.0,"power":null}],"Temp Sensor Info":{"Type":"NotDetected","Count":0},"Psu Info":null})");
}

TEST(ApiJson, NetworkInfoFormsAndReader) {
  // The aggregate order is address, netmask, gateway, dns, dns2. The JSON keeps that order, with
  // the static setting nested under "static" and DHCP written as the bare string "dhcp".
  const data::NetworkInfo fixed =
      data::StaticNetworkInfo{{192, 168, 1, 2}, {255, 255, 255, 0}, {192, 168, 1, 1}, {1, 1, 1, 1}, {}};
  const std::string json =
      R"({"static":{"address":"192.168.1.2","netmask":"255.255.255.0","gateway":"192.168.1.1","dns":"1.1.1.1","dns2":null}})";
  EXPECT_EQ(network_info_json(fixed), json);
  EXPECT_EQ(network_info_json(data::DhcpNetworkInfo{}), R"("dhcp")");
  // network_info_text returns a JSON value. For a static setting, that value is a string holding
  // the pretty object with two-space indents.
  EXPECT_EQ(network_info_text(fixed).get<std::string>(),
            "{\n  \"address\": \"192.168.1.2\",\n  \"netmask\": \"255.255.255.0\",\n  \"gateway\": \"192.168.1.1\",\n"
            "  \"dns\": \"1.1.1.1\",\n  \"dns2\": null\n}");
  EXPECT_EQ(network_info_text(data::DhcpNetworkInfo{}), "dhcp");

  EXPECT_EQ(lib::read_network_info(nlohmann::json::parse(json)), fixed);
  EXPECT_EQ(lib::read_network_info("dhcp"), data::NetworkInfo{data::DhcpNetworkInfo{}});
  // A missing part, a part over 255, a leading zero and a trailing space are each rejected with
  // the same message, while the other fields stay valid.
  for (const char *bad : {"192.168.1", "192.168.1.256", "192.168.01.2", "1.2.3.4 "}) {
    auto param = nlohmann::json::parse(json);
    param["static"]["address"] = bad;
    const auto read = lib::read_network_info(param);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(read.error().message, "invalid IPv4 address syntax") << bad;
  }
}

TEST(ApiJson, CoinInfoReaderAndDebug) {
  const auto info = lib::read_coin_info(nlohmann::json::parse(
      R"({"coin":"BTC","stratum_configs":[{"pool":"p:1","login":"a.b","password":"x"}],"unique_id":null})"));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // The debug form shows the coin as Btc, an unset unique_id as None, and the password as "***"
  // instead of its value.
  EXPECT_EQ(
      debug(*info),
      R"(CoinInfo { coin: Btc, stratum_configs: [StratumConfig { pool: "p:1", login: "a.b", password: "***" }], unique_id: None })");
  // A coin the reader does not accept fails with the display text of CoinParseError.
  const auto bad = lib::read_coin_info(nlohmann::json::parse(R"({"coin":"ltc","stratum_configs":[]})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, fmt::format("{}", MinerError(MinerError::Kind::CoinParseError)));
  // Set optionals print as Some(...) and unset ones as None. An empty vector that is set prints
  // Some([]), not None.
  EXPECT_EQ(debug(TestResultData{std::nullopt, 3, 0.5F, std::vector<float>{}, std::nullopt, std::vector<bool>{true}}),
            "TestResultData { id: None, num_chips: Some(3), pass_rate: Some(0.5), temps: Some([]), voltages: None, "
            "pll_status: Some([true]) }");
}

} // namespace
} // namespace miner_utils::api
