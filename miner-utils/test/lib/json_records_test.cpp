/*
 * Checks the JSON readers for API requests, replies, summaries and per-board lists. Each reader
 * returns either a record or an error that formats as a message ending in "at line L column C".
 * The cases table pairs a reader with an input and the expected message, or an empty string for
 * success. Many summary inputs are made by editing SUMMARY with replaced, with expected columns
 * computed by after. read_error reduces each result to that string, so one comparison covers both
 * outcomes. Later tests check decoded values, shared enums, a record described here through
 * json::RecordInfo, and the hashrate history writer.
 */
#include "miner_utils/lib/json_records.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_shared.hpp"

namespace miner_utils::lib {
namespace {

using api::ApiError;
using api::MinerError;

// A summary as the API writes it, on one line.
const std::string SUMMARY =
    R"({"Status":{"Operating State":"Mining","Last Command":null,"Last Command Result":{"Ok":null},"Last Error":null},)"
    R"("Hostname":"miner","PresetInfo":{"Target Power":3250},"Software":"Torvane-BM 0.23.4",)"
    R"("Mining":{"Coin":"BTC","Algorithm":"SHA256"},)"
    R"("Stratum":{"Config Id":0,"Current Pool":"pool:3333","Current User":"acc.w","IsPoolConnected":true,"Average Latency":0.05},)"
    R"("Session":{"Startup Timestamp":1700000000,"Startup String":"Tue, 14 Nov 2023 22:13:20 +0000","Uptime":60,)"
    R"("Last Work Timestamp":null,"WorkReceived":3,"Active HBs":1,"Average MHs":null,)"
    R"("LastAverageMHs":{"Hashrate":1.5,"Timestamp":1700000000},"Accepted":2,"Rejected":0,"Submitted":2,)"
    R"("Last Accepted Share Timestamp":null,"Difficulty":1024.0},)"
    R"("HBs":[{"Index":0,"Input Voltage":12.5,"Output Voltage":12.5,"Input Current":1.0,"Output Current":1.0,)"
    R"("Input Power":100.0,"Output Power":90.0,"Temperature":55.0,"Core Clock":[485.0,490.0],)"
    R"("Hashrate":[1.0,50.0,10.0],"Core Clock Avg":487.5}],)"
    R"("Fans":{"Fans Speed":100},"Fans Rpm":{"Fans Speed 1":3000,"Fans Speed 2":null,"Fans Speed 3":null,"Fans Speed 4":null},)"
    R"("Misc":{"Locate Miner State":false,"Append Unique Id To Worker":false,"Shutdown Temp":85.0},)"
    R"("StratumConfigs":[{"pool":"pool:3333","login":"acc.w","password":"x"}],)"
    R"("Autotune Info":{"Autotune Enable":false,"Autotune Algorithm":"AutoFan","Operating Temp":60.0},)"
    R"("Power Supply Stats":{"Input Voltage":0.0,"Output Voltage":0.0,"Input Current":0.0,"Output Current":0.0,)"
    R"("Input Power":0.0,"Output Power":0.0,"Target Voltage":12000}})";

// Replaces only the first occurrence. A missing needle fails the test but still returns a string,
// since find gives npos.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The column right after the first `needle` of a one-line text.
std::size_t after(const std::string &text, std::string_view needle) { return text.find(needle) + needle.size(); }

// Selects which reader read_error calls for a case.
enum class Reader { Request, Response, Summary, HbF32, HbTuple };

struct Case {
  std::string name;
  Reader reader;
  std::string input;
  std::string error; // empty: the read succeeds
};

// Dispatches to the chosen reader and reduces its result to text.
std::string read_error(Reader reader, const std::string &input) {
  // Gives an empty string on success, otherwise the formatted error, matching the convention of
  // Case::error.
  auto text = [](const auto &result) { return result ? std::string() : fmt::format("{}", result.error()); };
  switch (reader) {
  case Reader::Request: return text(parse_json_request(input));
  case Reader::Response: return text(read_json_response(input));
  case Reader::Summary: return text(read_summary_response(input));
  case Reader::HbF32: return text(read_hb_data_f32_list(input));
  case Reader::HbTuple: return text(read_hb_data_tuple_list(input));
  }
  // Reached only for a value outside the enumerators. The "?" result matches no expected text.
  return "?";
}

std::vector<Case> cases() {
  // A column is the 1-based position of the last character read, for example 11 after {"param":1.
  // Empty text gives column 0. A map or sequence of the wrong type is reported at the character
  // before its opening bracket, which is column 0 at top level. The nesting cases allow 128
  // levels: the 129th bracket, at column 9+128 = 137, fails. Skipped members are not limited, tiny
  // numbers become zero, and 1e999 is out of range.
  std::vector<Case> out = {
      // Request bodies.
      {"password only", Reader::Request, R"({"password":""})", ""},
      {"null param", Reader::Request, R"({"param":null,"password":""})", ""},
      {"missing password", Reader::Request, R"({"param":1})", "missing field `password` at line 1 column 11"},
      {"array form", Reader::Request, R"(["x",""])", ""},
      {"short array", Reader::Request, R"(["x"])",
       "invalid length 1, expected struct JsonRequest with 2 elements at line 1 column 5"},
      {"long array", Reader::Request, R"(["x","",3])", "trailing characters at line 1 column 9"},
      {"repeated param", Reader::Request, R"({"param":1,"param":2,"password":""})",
       "duplicate field `param` at line 1 column 18"},
      {"unknown member skipped", Reader::Request, R"({"password":"","x":[1,{"y":[[[]]]}]})", ""},
      {"text after the record", Reader::Request, R"({"password":""}x)", "trailing characters at line 1 column 16"},
      {"blanks after the record", Reader::Request, "{\"password\":\"\"} \r\n\t", ""},
      {"empty text", Reader::Request, "", "EOF while parsing a value at line 1 column 0"},
      {"number for record", Reader::Request, "5",
       "invalid type: integer `5`, expected struct JsonRequest at line 1 column 1"},
      {"string for record", Reader::Request, R"("a\"b")",
       R"(invalid type: string "a\"b", expected struct JsonRequest at line 1 column 6)"},
      {"number for text", Reader::Request, R"({"password":5})",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"null for text", Reader::Request, R"({"password":null})",
       "invalid type: null, expected a string at line 1 column 16"},
      {"end inside a value", Reader::Request, R"({"password":"","param":)",
       "EOF while parsing a value at line 1 column 23"},
      {"end inside an object", Reader::Request, R"({"password":"")", "EOF while parsing an object at line 1 column 14"},
      {"end inside a list", Reader::Request, R"({"param":[1,2)", "EOF while parsing a list at line 1 column 13"},
      {"end inside a string", Reader::Request, R"({"password":"x)", "EOF while parsing a string at line 1 column 14"},
      {"error on line 3", Reader::Request, "{\n  \"param\": 1\n}", "missing field `password` at line 3 column 1"},
      {"escapes", Reader::Request, R"({"password":"\u0041\n\ud83d\ude00\/"})", ""},
      {"bad escape", Reader::Request, R"({"password":"a\qb"})", "invalid escape at line 1 column 16"},
      {"bad hex escape", Reader::Request, R"({"password":"\u00g0"})", "invalid escape at line 1 column 18"},
      {"lone low surrogate", Reader::Request, R"({"param":"\udc00","password":""})",
       "lone leading surrogate in hex escape at line 1 column 16"},
      {"high surrogate alone", Reader::Request, R"({"param":"\ud800","password":""})",
       "unexpected end of hex escape at line 1 column 17"},
      {"high surrogate then a non-low one", Reader::Request, R"({"param":"\ud800\u0041","password":""})",
       "lone leading surrogate in hex escape at line 1 column 22"},
      {"control character", Reader::Request, "{\"password\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"not UTF-8", Reader::Request, "{\"password\":\"\xff\"}", "invalid unicode code point at line 1 column 15"},
      {"trailing comma in list", Reader::Request, R"({"param":[1,2,],"password":""})",
       "trailing comma at line 1 column 15"},
      {"trailing comma in object", Reader::Request, R"({"password":"",})", "trailing comma at line 1 column 16"},
      {"missing comma", Reader::Request, R"({"password":"" "param":1})", "expected `,` or `}` at line 1 column 16"},
      {"missing comma in list", Reader::Request, R"({"param":[1 2],"password":""})",
       "expected `,` or `]` at line 1 column 13"},
      {"missing colon", Reader::Request, R"({"password" ""})", "expected `:` at line 1 column 13"},
      {"key not a string", Reader::Request, R"({1:2})", "key must be a string at line 1 column 2"},
      {"bad literal", Reader::Request, R"({"password":tru})", "expected ident at line 1 column 16"},
      {"no value", Reader::Request, R"({"password":})", "expected value at line 1 column 13"},
      {"leading zero", Reader::Request, R"({"param":01,"password":""})", "invalid number at line 1 column 11"},
      {"minus alone", Reader::Request, R"({"param":-,"password":""})", "invalid number at line 1 column 11"},
      {"no fraction digits", Reader::Request, R"({"param":1.,"password":""})", "invalid number at line 1 column 12"},
      {"no exponent digits", Reader::Request, R"({"param":1e+,"password":""})", "invalid number at line 1 column 13"},
      {"number too large", Reader::Request, R"({"param":1e999,"password":""})",
       "number out of range at line 1 column 14"},
      {"tiny number is zero", Reader::Request, R"({"param":1e-999,"password":""})", ""},
      {"bad number in a skipped member", Reader::Request, R"({"password":"","x":[1,-]})",
       "invalid number at line 1 column 24"},
      {"deep skipped member", Reader::Request,
       R"({"password":"","x":)" + std::string(300, '[') + std::string(300, ']') + "}", ""},
      {"nesting of 128", Reader::Request,
       R"({"param":)" + std::string(127, '[') + std::string(127, ']') + R"(,"password":""})", ""},
      {"nesting of 129", Reader::Request,
       R"({"param":)" + std::string(128, '[') + std::string(128, ']') + R"(,"password":""})",
       "recursion limit exceeded at line 1 column 137"},
      // Reply envelopes.
      {"success reply", Reader::Response, R"({"result":true,"error":null})", ""},
      {"reply without error", Reader::Response, R"({"result":true})", ""},
      {"failed reply as array", Reader::Response, R"([false,"Missing param"])", ""},
      {"reply without result", Reader::Response, R"({"error":"x"})", "missing field `result` at line 1 column 13"},
      {"text for boolean", Reader::Response, R"({"result":"true","error":null})",
       R"(invalid type: string "true", expected a boolean at line 1 column 16)"},
      // Per-board lists.
      {"f32 list", Reader::HbF32, R"([{"Index":0,"Data":[1,2.5e1,-3E-1],"Total":3.5},[1,[],0]])", ""},
      {"f32 list, triple for total", Reader::HbF32, R"([{"Index":0,"Data":[1],"Total":[1,2,3]}])",
       "invalid type: sequence, expected f32 at line 1 column 31"},
      {"f32 list, map for data", Reader::HbF32, R"([{"Index":0,"Data":{},"Total":1}])",
       "invalid type: map, expected a sequence at line 1 column 19"},
      {"negative index", Reader::HbF32, R"([{"Index":-1,"Data":[],"Total":0}])",
       "invalid value: integer `-1`, expected usize at line 1 column 12"},
      {"index past 32 bits", Reader::HbF32, R"([{"Index":4294967296,"Data":[],"Total":0}])",
       "invalid value: integer `4294967296`, expected usize at line 1 column 20"},
      {"fraction for index", Reader::HbF32, R"([{"Index":1.0,"Data":[],"Total":0}])",
       "invalid type: floating point `1.0`, expected usize at line 1 column 13"},
      {"exponent for index", Reader::HbF32, R"([{"Index":1e2,"Data":[],"Total":0}])",
       "invalid type: floating point `100.0`, expected usize at line 1 column 13"},
      {"minus zero for index", Reader::HbF32, R"([{"Index":-0,"Data":[],"Total":0}])",
       "invalid type: floating point `-0.0`, expected usize at line 1 column 12"},
      {"object for list", Reader::HbF32, R"({"Index":0})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"triple list", Reader::HbTuple, R"([{"Index":2,"Data":[[1,2,3],[4,5,6]],"Total":[5,7,9]}])", ""},
      {"short triple", Reader::HbTuple, R"([{"Index":0,"Data":[[1,2,3]],"Total":[1,2]}])",
       "invalid length 2, expected a tuple of size 3 at line 1 column 42"},
      {"long triple", Reader::HbTuple, R"([{"Index":0,"Data":[],"Total":[1,2,3,4]}])",
       "trailing characters at line 1 column 38"},
      {"short record array", Reader::HbTuple, R"([[0,[]]])",
       "invalid length 2, expected struct HbData with 3 elements at line 1 column 7"},
  };

  // Summaries.
  const std::string no_hbs = replaced(
      SUMMARY, SUMMARY.substr(SUMMARY.find(R"("HBs":)"), SUMMARY.find(R"("Fans":)") - SUMMARY.find(R"("HBs":)")), "");
  // Adds a summary case, which keeps the table rows short.
  auto s = [&](std::string name, std::string text, std::string error) {
    out.push_back({std::move(name), Reader::Summary, std::move(text), std::move(error)});
  };
  s("summary", SUMMARY, "");
  s("summary, no boards", replaced(no_hbs, R"("Fans":)", R"("HBs":[],"Fans":)"), "");
  s("summary, unknown member", replaced(SUMMARY, R"("Fans":)", R"("Extra":{"a":[1]},"Fans":)"), "");
  // A missing top-level field is reported at the closing brace, which is the last column of the
  // text.
  s("summary without HBs", no_hbs, fmt::format("missing field `HBs` at line 1 column {}", no_hbs.size()));
  {
    const std::string twice = replaced(SUMMARY, R"("Fans":)", R"("HBs":[],"Fans":)");
    // In a request, a repeated key fails at the second key (column 18). Here the duplicate HBs is
    // only reported at the end of the text.
    s("summary with HBs twice", twice, fmt::format("duplicate field `HBs` at line 1 column {}", twice.size()));
  }
  s("summary as array", "[]", "invalid type: sequence, expected struct SummaryResponse at line 1 column 0");
  // The column is after the colon plus 3, which is the last character of 3.0.
  s("summary, fraction for an integer", replaced(SUMMARY, R"("Accepted":2)", R"("Accepted":3.0)"),
    fmt::format("invalid type: floating point `3.0`, expected usize at line 1 column {}",
                after(SUMMARY, R"("Accepted":)") + 3));
  // An integer is accepted where a float is expected.
  s("summary, integer for a float", replaced(SUMMARY, R"("Average Latency":0.05)", R"("Average Latency":3)"), "");
  // Errors inside "HBs" are placed after the summary's closing brace.
  auto at_end = [&](std::string name, std::string text, std::string_view message) {
    std::string error = fmt::format("{} at line 1 column {}", message, text.size());
    s(std::move(name), std::move(text), std::move(error));
  };
  at_end("summary, two hashrate values", replaced(SUMMARY, "[1.0,50.0,10.0]", "[1.0,50.0]"),
         "invalid length 2, expected an array of length 3");
  at_end("summary, four hashrate values", replaced(SUMMARY, "[1.0,50.0,10.0]", "[1.0,50.0,10.0,1.0]"),
         "invalid length 4, expected an array of length 3");
  // The board becomes a 12-element array and the original board object moves under the unknown key
  // "x", so the rest of the summary still reads.
  at_end("summary, board as long array",
         replaced(SUMMARY, R"("HBs":[{)", R"("HBs":[[0,1,2,3,4,5,6,7,[],[1,2,3],1,9]],"x":[{)"),
         "invalid length 12, expected struct HashboardInfo with 11 elements");
  // Both faults sit at the end, and only the missing Session is reported.
  at_end("summary, bad board and missing session",
         replaced(replaced(SUMMARY, R"("Index":0,)", R"("Index":"0",)"), R"("Session":{)", R"("Sessio":{)"),
         "missing field `Session`");
  at_end("summary, bad board", replaced(SUMMARY, R"("Index":0,)", R"("Index":"0",)"),
         R"(invalid type: string "0", expected usize)");
  // An empty Fans object and a missing "Last Error" are both accepted.
  s("summary, absent fan speeds",
    replaced(replaced(SUMMARY, R"({"Fans Speed":100})", "{}"), R"("Last Error":null)", R"("x":1)"), "");
  // Removing "Coin":"BTC", (13 characters) shifts the closing brace of Mining 13 columns left, and
  // the missing field is reported at that brace.
  s("summary, missing in nested record", replaced(SUMMARY, R"("Coin":"BTC",)", ""),
    fmt::format("missing field `Coin` at line 1 column {}", after(SUMMARY, R"("SHA256"})") - 13));
  // Plus 5 covers the quote, Foo and the closing quote, so the column is the closing quote of the
  // unknown name.
  s("summary, unknown state", replaced(SUMMARY, R"("Mining",)", R"("Foo",)"),
    "unknown variant `Foo`, expected one of `Idling`, `Initializing`, `Mining`, `Testing`, `SoftRebooting`, "
    "`Rebooting`, `UpdatingFirmware`, `Tuning`, `Loading` at line 1 column " +
        std::to_string(after(SUMMARY, R"("Operating State":)") + 5));
  // A unit variant may also be written as an object whose only member has a null value.
  s("summary, state as object", replaced(SUMMARY, R"("Mining",)", R"({"Mining":null},)"), "");
  // Plus 11 covers {"Mining":1 and lands on the 1 that a unit variant cannot take.
  s("summary, state with data", replaced(SUMMARY, R"("Mining",)", R"({"Mining":1},)"),
    "invalid type: integer `1`, expected unit at line 1 column " +
        std::to_string(after(SUMMARY, R"("Operating State":)") + 11));
  // A bare number where a state is expected gives "expected value" at the digit itself.
  s("summary, state as number", replaced(SUMMARY, R"("Mining",)", "5,"),
    "expected value at line 1 column " + std::to_string(after(SUMMARY, R"("Operating State":)") + 1));
  s("summary, failed command", replaced(SUMMARY, R"({"Ok":null})", R"({"Err":{"InvalidUrl":"/x"}})"), "");
  // Plus 18 covers {"Err":{"ApiError", so the column is the closing quote of the unknown key.
  s("summary, command result by fallback key",
    replaced(SUMMARY, R"({"Ok":null})", R"({"Err":{"ApiError":"Last command is still pending"}})"),
    "unknown variant `ApiError`, expected one of `MissingParam`, `BadPassword`, `RebootFailed`, "
    "`PasswdChangeFailed`, `InvalidMultipart`, `InvalidChecksum`, `OsUpdateFailed`, `LastCmdStillPending`, "
    "`BadPartBootFlag`, `NoBootDeviceDetected`, `InvalidNumberOfFiles`, `BadUpdateFile`, "
    "`FileExtractionFailed`, `SystemUpdateFailed`, `InvalidMethod`, `InvalidUrl`, `PSUInfoNotDetected`, "
    "`UnknownError` at line 1 column " +
        std::to_string(after(SUMMARY, R"("Last Command Result":)") + 18));
  // Plus 4 is the closing quote of "Ok": the result needs the object form with a value.
  s("summary, result name only", replaced(SUMMARY, R"({"Ok":null})", R"("Ok")"),
    "invalid type: unit variant, expected newtype variant at line 1 column " +
        std::to_string(after(SUMMARY, R"("Last Command Result":)") + 4));
  // Plus 7 is the closing quote of "Fine". Only Ok and Err are accepted here.
  s("summary, unknown result", replaced(SUMMARY, R"({"Ok":null})", R"({"Fine":null})"),
    "unknown variant `Fine`, expected `Ok` or `Err` at line 1 column " +
        std::to_string(after(SUMMARY, R"("Last Command Result":)") + 7));
  s("summary, last error text",
    replaced(SUMMARY, R"("Last Error":null)", R"("Last Error":{"UnknownError":"Bad Solution"})"), "");
  // Last Error takes both the object form with a payload and a bare variant name.
  s("summary, last error bare", replaced(SUMMARY, R"("Last Error":null)", R"("Last Error":"NoConfigFile")"), "");
  // Variant names are case sensitive. The replacement has the same length as the original, so the
  // column after "AutoFan" is the closing quote of "autofan".
  s("summary, unknown algorithm", replaced(SUMMARY, R"("AutoFan")", R"("autofan")"),
    "unknown variant `autofan`, expected one of `AutoFan`, `Temp`, `Power`, `FindMinVoltage`, `ChipTune` at "
    "line 1 column " +
        std::to_string(after(SUMMARY, R"("AutoFan")")));
  // Plus 3 covers the string "x" and gives its closing quote.
  s("summary, text for record", replaced(SUMMARY, R"({"Coin":"BTC","Algorithm":"SHA256"})", R"("x")"),
    R"(invalid type: string "x", expected struct MiningParams at line 1 column )" +
        std::to_string(after(SUMMARY, R"("Mining":)") + 3));
  {
    std::string lines = replaced(SUMMARY, R"("Index":0,)", "\n\"Index\":\"0\",\n");
    lines = replaced(lines, R"("Power Supply Stats")", "\n\"Power Supply Stats\"");
    const auto last_line = lines.substr(lines.rfind('\n') + 1);
    s("summary on several lines, bad board", lines,
      fmt::format(R"(invalid type: string "0", expected usize at line 4 column {})", last_line.size()));
  }
  return out;
}

TEST(JsonRecords, ReadsOrFailsWithTheFixedTexts) {
  for (const auto &c : cases()) {
    EXPECT_EQ(read_error(c.reader, c.input), c.error) << c.name;
  }
}

// A parsed param is kept as an nlohmann::json value. A null param leaves it absent. The array form
// takes param first, then password.
TEST(JsonRecords, RequestValues) {
  auto request = parse_json_request(R"({"password":"pw","param":{"a":[1,-2,3.5,"x",true,null]}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->password, "pw");
  EXPECT_EQ(request->param, nlohmann::json::parse(R"({"a":[1,-2,3.5,"x",true,null]})"));

  request = parse_json_request(R"({"param":null,"password":""})");
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->param.has_value());

  request = parse_json_request(R"(["x",""])");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->param, nlohmann::json("x"));

  request = parse_json_request(R"({"password":"\u0041\n\ud83d\ude00\/"})");
  ASSERT_TRUE(request);
  // A surrogate pair decodes to a single four-byte UTF-8 character, and an escaped slash becomes a
  // plain slash.
  EXPECT_EQ(request->password, "A\n\xF0\x9F\x98\x80/");
}

TEST(JsonRecords, SummaryValues) {
  auto summary = read_summary_response(SUMMARY);
  ASSERT_TRUE(summary) << debug(summary.error());
  EXPECT_EQ(summary->status.operating_state, api::MinerState::Mining);
  // {"Ok":null} gives a present result that holds success, which is distinct from an absent
  // result.
  ASSERT_TRUE(summary->status.last_command_result.has_value());
  EXPECT_TRUE(summary->status.last_command_result->has_value());
  EXPECT_FALSE(summary->status.last_error.has_value());
  EXPECT_EQ(summary->session.last_average_mhs, (api::HashrateHisData{1.5F, 1700000000}));
  EXPECT_EQ(summary->session.difficulty, 1024.0F);
  ASSERT_EQ(summary->hbs.size(), 1U);
  EXPECT_EQ(summary->hbs[0].core_clock, (std::vector<float>{485.0F, 490.0F}));
  EXPECT_EQ(summary->hbs[0].hashrate, (api::TupleF32{1.0F, 50.0F, 10.0F}));
  EXPECT_EQ(summary->fans.fans_speed, 100U);
  EXPECT_EQ(summary->fans_rpm.fans_speed_2, std::nullopt);
  EXPECT_EQ(summary->stratum_configs.at(0).login, "acc.w");
  EXPECT_EQ(summary->power_supply_stats.target_voltage, 12000U);

  summary = read_summary_response(replaced(SUMMARY, R"("Average Latency":0.05)", R"("Average Latency":3)"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->stratum.average_latency, 3.0F);

  summary = read_summary_response(replaced(SUMMARY, R"({"Ok":null})", R"({"Err":{"InvalidUrl":"/x"}})"));
  ASSERT_TRUE(summary);
  // An Err object decodes to an unexpected ApiError carrying the variant kind and its text.
  const std::expected<void, ApiError> invalid_url = std::unexpected(ApiError{ApiError::Kind::InvalidUrl, "/x"});
  EXPECT_EQ(summary->status.last_command_result, invalid_url);

  summary = read_summary_response(replaced(SUMMARY, R"("Last Error":null)", R"("Last Error":{"LockPllFailed":2})"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status.last_error, MinerError::lock_pll_failed(2));
}

TEST(JsonRecords, SharedEnumsAndPoolEntries) {
  // Shared enums accept the object form with a null value.
  EXPECT_EQ(json::read_json<config::AutotuneAlgorithm>(R"({"ChipTune":null})"), config::AutotuneAlgorithm::ChipTune);
  // The same message as the autotune file's reader.
  const auto bad = json::read_json<config::AutotuneAlgorithm>(R"("autofan")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, config::autotune_algorithm_variant("autofan").error());

  const auto error = json::read_json<MinerError>(R"({"MissingCliParam":"POOL"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (MinerError{MinerError::Kind::MissingCliParam, "POOL"}));
  // The UartReadError payload must fit 16 bits, so 70000 fails at column 22, its last digit.
  EXPECT_EQ(fmt::format("{}", json::read_json<MinerError>(R"({"UartReadError":70000})").error()),
            "invalid value: integer `70000`, expected u16 at line 1 column 22");

  // Pool entries read from either a three-element array or an object.
  const auto entries =
      json::read_json<std::vector<config::StratumConfig>>(R"([["p","l","w"],{"pool":"q","login":"m","password":""}])");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->at(1).pool, "q");
  EXPECT_EQ(fmt::format("{}", json::read_json<config::StratumConfig>(R"(["p","l"])").error()),
            "invalid length 2, expected struct StratumConfig with 3 elements at line 1 column 9");
}

// 16777217 lies midway between two floats and rounds to the even one, 16777216. 1e-50 underflows
// to zero, and 3.4028235e38 is the largest float.
TEST(JsonRecords, FloatsReadToTheNearestF32) {
  // The second number lies just above the midpoint of two floats: rounding it to a double first
  // would land on the midpoint and then round down.
  auto list = read_hb_data_f32_list(
      R"([{"Index":0,"Data":[0.1,1.00000005960464477539062500000001,16777217,1e-50,3.4028235e38],"Total":-0.0}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).data, (std::vector<float>{0.1F, 1.00000011920928955078125F, 16777216.0F, 0.0F, 3.4028235e38F}));
}

} // namespace

// A record of another library, described where it is read.
struct Endpoint {
  // Read from the first array element or the "host" member.
  std::string host;
  // Declared as Usize in the field list, so a negative or fractional port is rejected with the
  // usize message.
  std::uint32_t port = 0;
};

// The name is used in length messages. With array_form, positional arrays are accepted in field
// order.
template <> struct json::RecordInfo<Endpoint> {
  static constexpr std::string_view name = "Endpoint";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("host", &Endpoint::host), field<Usize>("port", &Endpoint::port));
};

namespace {

TEST(JsonRecords, RecordOfAnotherLibrary) {
  // The array form reads host, then port.
  auto endpoint = json::read_json<Endpoint>(R"(["pool", 3333])");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->port, 3333U);
  endpoint = json::read_json<Endpoint>(R"({"host":"pool"})");
  ASSERT_FALSE(endpoint);
  // Column 15 is the closing brace of {"host":"pool"}, where the missing field is noticed.
  EXPECT_EQ(fmt::format("{}", endpoint.error()), "missing field `port` at line 1 column 15");

  // A value parsed before has no text to point into.
  endpoint = json::read_json_value<Endpoint>(nlohmann::json::parse(R"({"host":"pool","port":-1})"));
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(fmt::format("{}", endpoint.error()), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(debug(endpoint.error()), R"(Error("invalid value: integer `-1`, expected usize", line: 0, column: 0))");
}

// The hashrate uses the shortest float form, NaN and both infinities become null, and a negative
// timestamp is written as it is.
TEST(JsonRecords, HashrateHisDataForm) {
  EXPECT_EQ(hashrate_his_data_json({98.0F, -5}), R"({"Hashrate":98.0,"Timestamp":-5})");
  EXPECT_EQ(hashrate_his_data_json({1.0e20F, 1700000000}), R"({"Hashrate":1e20,"Timestamp":1700000000})");
  EXPECT_EQ(hashrate_his_data_json({0.1F, 0}), R"({"Hashrate":0.1,"Timestamp":0})");
  EXPECT_EQ(hashrate_his_data_json({std::numeric_limits<float>::quiet_NaN(), 0}), R"({"Hashrate":null,"Timestamp":0})");
  EXPECT_EQ(hashrate_his_data_json({-std::numeric_limits<float>::infinity(), 0}), R"({"Hashrate":null,"Timestamp":0})");
}

} // namespace
} // namespace miner_utils::lib
