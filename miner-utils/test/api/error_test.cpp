/*
 * Drives tables of cases through each error type's text forms: the variant number, the display
 * text, the debug text, the message after common::to_error, and for ApiError and MinerError also
 * the JSON form. Comparing numbers_of(cases) with zero_to(...) proves that a table covers every
 * number once and in order, with any gap removed on purpose. check_all and check_json take the
 * same Case table. Cases that skip JSON leave json empty, and JSON-only cases leave display and
 * debug empty.
 */
#include "miner_utils/api/error.hpp"
#include "miner_utils/api/error_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace {

using miner_utils::api::ApiClientError;
using miner_utils::api::ApiError;
using miner_utils::api::HashboardError;
using miner_utils::api::MinerCtlError;
using miner_utils::api::MinerError;

// json defaults to empty so that tables for types without a JSON form can leave it out.
template <typename E> struct Case {
  E error;
  unsigned number;
  std::string display;
  std::string debug;
  std::string json = {};
};

// Walks a table that lists every variant in order (number gaps must be listed by the caller's
// numbers) and checks each text.
template <typename E> void check_all(const std::vector<Case<E>> &cases) {
  for (const auto &c : cases) {
    // The trace tags any failing expectation with the case's debug text, so the failing variant is
    // named.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(number(c.error), c.number);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
    // Converting to the common error type must keep the display text as its message.
    EXPECT_EQ(common::to_error(c.error).message(), c.display);
  }
}

// The JSON is checked three ways: json_form's string, an implicit conversion to ordered_json
// dumped compactly, and variant_name_json. ordered_json keeps insertion order, so dump() shows the
// key order the conversion produced.
template <typename E> void check_json(const std::vector<Case<E>> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(json_form(c.error), c.json);
    const nlohmann::ordered_json object = c.error;
    EXPECT_EQ(object.dump(), c.json);
    const nlohmann::json value = variant_name_json(c.error);
    // variant_name_json must give a JSON string that holds the JSON text, not a nested object.
    ASSERT_TRUE(value.is_string());
    EXPECT_EQ(value.get<std::string>(), c.json);
  }
}

// The auto parameter makes this a template, so it accepts a table of Case of any error type.
std::vector<unsigned> numbers_of(const auto &cases) {
  std::vector<unsigned> out;
  for (const auto &c : cases) {
    out.push_back(c.number);
  }
  return out;
}

// Inclusive of last: zero_to(2) gives {0, 1, 2}.
std::vector<unsigned> zero_to(unsigned last) {
  std::vector<unsigned> out;
  for (unsigned n = 0; n <= last; ++n) {
    out.push_back(n);
  }
  return out;
}

// ApiError has 18 variants, numbered 0 to 17 with no gap. InvalidMethod, InvalidUrl and
// UnknownError display only their payload and use their own JSON key. Every other kind shows its
// text under "ApiError".
TEST(ErrorTest, ApiErrorEveryVariant) {
  using K = ApiError::Kind;
  const std::vector<Case<ApiError>> cases{
      {ApiError{K::MissingParam}, 0, "Missing param", "MissingParam", R"({"ApiError":"Missing param"})"},
      {ApiError{K::BadPassword}, 1, "Authentication failed", "BadPassword", R"({"ApiError":"Authentication failed"})"},
      {ApiError{K::RebootFailed}, 2, "Reboot failed", "RebootFailed", R"({"ApiError":"Reboot failed"})"},
      {ApiError{K::PasswdChangeFailed}, 3, "Password change failed", "PasswdChangeFailed",
       R"({"ApiError":"Password change failed"})"},
      {ApiError{K::InvalidMultipart}, 4, "Invalid multipart post request", "InvalidMultipart",
       R"({"ApiError":"Invalid multipart post request"})"},
      {ApiError{K::InvalidChecksum}, 5, "Invalid update file checksum", "InvalidChecksum",
       R"({"ApiError":"Invalid update file checksum"})"},
      {ApiError{K::OsUpdateFailed}, 6, "OS update failed", "OsUpdateFailed", R"({"ApiError":"OS update failed"})"},
      {ApiError{K::LastCmdStillPending}, 7, "Last command is still pending", "LastCmdStillPending",
       R"({"ApiError":"Last command is still pending"})"},
      {ApiError{K::BadPartBootFlag}, 8, "Bad boot flag for partition", "BadPartBootFlag",
       R"({"ApiError":"Bad boot flag for partition"})"},
      {ApiError{K::NoBootDeviceDetected}, 9, "No boot device detected", "NoBootDeviceDetected",
       R"({"ApiError":"No boot device detected"})"},
      {ApiError{K::InvalidNumberOfFiles}, 10, "Incorrect number of files in system update zip", "InvalidNumberOfFiles",
       R"({"ApiError":"Incorrect number of files in system update zip"})"},
      {ApiError{K::BadUpdateFile}, 11, "Incorrect file type in system update zip", "BadUpdateFile",
       R"({"ApiError":"Incorrect file type in system update zip"})"},
      {ApiError{K::FileExtractionFailed}, 12, "File extraction failed", "FileExtractionFailed",
       R"({"ApiError":"File extraction failed"})"},
      {ApiError{K::SystemUpdateFailed}, 13, "System update failed", "SystemUpdateFailed",
       R"({"ApiError":"System update failed"})"},
      {ApiError{K::InvalidMethod, "PUT"}, 14, "PUT", R"(InvalidMethod("PUT"))", R"({"InvalidMethod":"PUT"})"},
      {ApiError{K::InvalidUrl, "/abc"}, 15, "/abc", R"(InvalidUrl("/abc"))", R"({"InvalidUrl":"/abc"})"},
      {ApiError{K::PSUInfoNotDetected}, 16, "PSU Info Not Detected", "PSUInfoNotDetected",
       R"({"ApiError":"PSU Info Not Detected"})"},
      {ApiError{K::UnknownError, "boom"}, 17, "boom", R"(UnknownError("boom"))", R"({"UnknownError":"boom"})"},
  };
  // Equality with 0..17 proves that each number appears once and in order, so a new or reordered
  // variant shows up here.
  EXPECT_EQ(numbers_of(cases), zero_to(17));
  check_all(cases);
  check_json(cases);
}

// In MinerError, only UartReadError, ShutdownTempReached, LockPllFailed, MissingCliParam,
// ClkDivError and UnknownError keep their own JSON key. All other kinds are wrapped under
// "UnknownError" with their display text.
TEST(ErrorTest, MinerErrorEveryVariant) {
  using K = MinerError::Kind;
  const std::vector<Case<MinerError>> cases{
      {MinerError{K::UserClkPktError}, 0, "User clock setting is out of bounds", "UserClkPktError",
       R"({"UnknownError":"User clock setting is out of bounds"})"},
      {MinerError{K::RxMissing}, 1, "missing mpsc receiver", "RxMissing",
       R"({"UnknownError":"missing mpsc receiver"})"},
      {MinerError{K::TxDiconnected}, 2, "mpsc tx disconnected", "TxDiconnected",
       R"({"UnknownError":"mpsc tx disconnected"})"},
      {MinerError{K::NoHashboardsConnected}, 3, "there is no hashboard connected", "NoHashboardsConnected",
       R"({"UnknownError":"there is no hashboard connected"})"},
      {MinerError::uart_read_error(65535), 4, "uart read error chip_id 65535", "UartReadError(65535)",
       R"({"UartReadError":"uart read error chip_id 65535"})"},
      {MinerError{K::ProjectParseError}, 5, "parsing project from string failed", "ProjectParseError",
       R"({"UnknownError":"parsing project from string failed"})"},
      {MinerError{K::ChipTypeParseError}, 6, "parsing chip type from string failed", "ChipTypeParseError",
       R"({"UnknownError":"parsing chip type from string failed"})"},
      {MinerError{K::TestParseError}, 7, "parsing test from string failed", "TestParseError",
       R"({"UnknownError":"parsing test from string failed"})"},
      {MinerError{K::CoinParseError}, 8, "parsing coin from string failed", "CoinParseError",
       R"({"UnknownError":"parsing coin from string failed"})"},
      {MinerError{K::NetworkInfoParseError}, 9, "parsing network from string failed", "NetworkInfoParseError",
       R"({"UnknownError":"parsing network from string failed"})"},
      {MinerError{K::NoConfigFile}, 10, "no config file specified", "NoConfigFile",
       R"({"UnknownError":"no config file specified"})"},
      {MinerError{K::SyncHbError}, 11, "synchronizing with hashboard took too long", "SyncHbError",
       R"({"UnknownError":"synchronizing with hashboard took too long"})"},
      {MinerError{K::NoNewWorkError}, 12, "haven't received new work in the last 5min", "NoNewWorkError",
       R"({"UnknownError":"haven't received new work in the last 5min"})"},
      {MinerError{K::ChipDetectError}, 13, "chip detect failed", "ChipDetectError",
       R"({"UnknownError":"chip detect failed"})"},
      {MinerError{K::BoardTypeUndefined}, 14, "board type undefined", "BoardTypeUndefined",
       R"({"UnknownError":"board type undefined"})"},
      {MinerError{K::BadSolutionError}, 16, "Bad Solution", "BadSolutionError", R"({"UnknownError":"Bad Solution"})"},
      {MinerError::shutdown_temp_reached(2), 17, "hb2 reached shutdown temp", "ShutdownTempReached(2)",
       R"({"ShutdownTempReached":"hb2 reached shutdown temp"})"},
      {MinerError{K::InitializationShutdown}, 18, "Shutdown during initialization", "InitializationShutdown",
       R"({"UnknownError":"Shutdown during initialization"})"},
      {MinerError::lock_pll_failed(1), 19, "hb1 PLLs failed to lock", "LockPllFailed(1)",
       R"({"LockPllFailed":"hb1 PLLs failed to lock"})"},
      {MinerError{K::MissingCliParam, "pool"}, 20, "pool", R"(MissingCliParam("pool"))",
       R"({"MissingCliParam":"pool"})"},
      {MinerError{K::ClkDivError, "Bad clk: 49.9"}, 21, "Bad clk: 49.9", R"(ClkDivError("Bad clk: 49.9"))",
       R"({"ClkDivError":"Bad clk: 49.9"})"},
      {MinerError{K::UnknownError, "oops"}, 22, "oops", R"(UnknownError("oops"))", R"({"UnknownError":"oops"})"},
  };
  auto expected = zero_to(22);
  // Erasing index 15 removes the value 15, leaving 0..14 and 16..22: 22 numbers for the 22 cases,
  // since number 15 is absent from the table.
  expected.erase(expected.begin() + 15);
  EXPECT_EQ(numbers_of(cases), expected);
  check_all(cases);
  check_json(cases);
}

TEST(ErrorTest, HashboardErrorEveryVariant) {
  using K = HashboardError::Kind;
  // check_all only, as this type has no JSON form. Kinds with a payload display just the payload
  // and debug as Kind("payload").
  check_all(std::vector<Case<HashboardError>>{
      {HashboardError{K::SetChipIdsError, "too many chips"}, 0, "too many chips",
       R"(SetChipIdsError("too many chips"))"},
      {HashboardError{K::RxMissing, "rx gone"}, 1, "rx gone", R"(RxMissing("rx gone"))"},
      {HashboardError{K::I2cDeviceEntryMissing}, 2, "missing i2c device entry", "I2cDeviceEntryMissing"},
      {HashboardError{K::UartDeviceEntryMissing}, 3, "missing uart device entry", "UartDeviceEntryMissing"},
      {HashboardError{K::UartReturnTimeout}, 4, "uart return timed out", "UartReturnTimeout"},
      {HashboardError{K::UartThreadMissing}, 5, "uart thread is missing", "UartThreadMissing"},
  });
}

TEST(ErrorTest, MinerCtlErrorEveryVariant) {
  // MinerCtlError values are used directly, without a Kind and with no payload.
  check_all(std::vector<Case<MinerCtlError>>{
      {MinerCtlError::NotRunning, 0, "neither miner or tester are running", "NotRunning"},
      {MinerCtlError::MinerRunning, 1, "miner is running", "MinerRunning"},
      {MinerCtlError::TesterRunning, 2, "tester is running", "TesterRunning"},
      {MinerCtlError::OpStateParseError, 3, "parsing operation state from string failed", "OpStateParseError"},
      {MinerCtlError::TestParseError, 4, "parsing test from string failed", "TestParseError"},
  });
}

TEST(ErrorTest, ApiClientErrorEveryVariant) {
  using K = ApiClientError::Kind;
  check_all(std::vector<Case<ApiClientError>>{
      {ApiClientError{K::Empty}, 0, "empty", "Empty"},
      {ApiClientError{K::GetStatsError, "Failed to retrieve temps"}, 1, "Failed to retrieve temps",
       R"(GetStatsError("Failed to retrieve temps"))"},
      {ApiClientError{K::ApiSetError, "set failed"}, 2, "set failed", R"(ApiSetError("set failed"))"},
  });
}

// Payloads pass unchanged into the display text and are escaped in the debug and JSON forms.
TEST(ErrorTest, PayloadEdgeCases) {
  using AK = ApiError::Kind;
  // An empty payload gives an empty display and InvalidMethod("") in the debug form. The debug
  // form escapes the quote and the newline, while the display keeps them raw.
  check_all(std::vector<Case<ApiError>>{
      {ApiError{AK::InvalidMethod, ""}, 14, "", R"(InvalidMethod(""))"},
      {ApiError{AK::InvalidUrl, "/a\"b\nc"}, 15, "/a\"b\nc", R"(InvalidUrl("/a\"b\nc"))"},
  });
  check_json(std::vector<Case<ApiError>>{
      {ApiError{AK::InvalidMethod, ""}, 14, "", "", R"({"InvalidMethod":""})"},
      {ApiError{AK::InvalidUrl, "/a\"b\nc\\"}, 15, "", "", R"({"InvalidUrl":"/a\"b\nc\\"})"},
      {ApiError{AK::UnknownError, "\x01\t\u00e9/"}, 17, "", "", "{\"UnknownError\":\"\\u0001\\t\u00e9/\"}"},
  });
  // A negative board index prints as "hb-1", and chip id 0 prints as is.
  check_all(std::vector<Case<MinerError>>{
      {MinerError::shutdown_temp_reached(-1), 17, "hb-1 reached shutdown temp", "ShutdownTempReached(-1)"},
      {MinerError::uart_read_error(0), 4, "uart read error chip_id 0", "UartReadError(0)"},
  });
}

TEST(ErrorTest, JsonFormNeverThrowsOnBytesThatAreNotUtf8) {
  // The byte 0xFF is not valid UTF-8. The display keeps it raw, but json_form must replace it with
  // U+FFFD (bytes EF BF BD) and not throw, which nlohmann's strict dump would do.
  const ApiError e{ApiError::Kind::InvalidUrl, "/\xff"};
  EXPECT_EQ(fmt::format("{}", e), "/\xff");
  EXPECT_EQ(json_form(e), "{\"InvalidUrl\":\"/\xef\xbf\xbd\"}");
}

} // namespace
