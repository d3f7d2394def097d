/*
 * Checks how a pool's notify parameters become a JobTemplate. decode_hex and decode_hash32 turn
 * hex text into bytes. parse_notify_params reads the nine fields from either an array or an object
 * and reorders them into header byte order. parse_notify_work also refuses anything that cannot
 * form an 80-byte header, fit a coinbase script, or keep a short job id. Error texts are pinned
 * exactly, including which fault wins when several are present, and a deeply nested input checks
 * that the reader does not recurse once per level.
 */
#include "kestrom/controller/miner/bitcoin_bm19/notify.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../../support/bytes.hpp"
#include "test_support/small_stack.hpp"

namespace {

using namespace kestrom::controller::miner::bitcoin_bm19;
using nlohmann::json;

using Bytes = std::vector<std::uint8_t>;

using kestrom::test_support::unhex;

// Reduces a decode result to "ok" or its error message, so the cases compare as plain text.
std::string hex_error_text(std::string_view text) {
  const auto r = decode_hex(text);
  return r ? "ok" : message(r.error());
}

// Does the same for 32-byte hash decoding.
std::string hash_error_text(std::string_view text) {
  const auto r = decode_hash32(text);
  return r ? "ok" : message(r.error());
}

// 64 digits for the bytes 0x00 to 0x1f in order, so each byte's value shows where it ended up.
const std::string DIGITS64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(HexTest, DecodesAndReportsFirstFault) {
  EXPECT_EQ(unhex(""), Bytes{});
  EXPECT_EQ(unhex("0a1B"), (Bytes{0x0A, 0x1B}));
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "Odd number of digits"},
      // The length is checked before any character.
      {"zzz", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"g0", "Invalid character 'g' at position 0"},
      {"0x00", "Invalid character 'x' at position 1"},
      {" 0", "Invalid character ' ' at position 0"},
      {"0\n", R"(Invalid character '\n' at position 1)"},
      {"0'", R"(Invalid character '\'' at position 1)"},
      {"0\\", R"(Invalid character '\\' at position 1)"},
      {std::string_view("0\x1b", 2), R"(Invalid character '\u{1b}' at position 1)"},
      {std::string_view("0\0", 2), R"(Invalid character '\0' at position 1)"},
      {"00\xc3\xa9", "Invalid character '\xc3\x83' at position 2"},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(hex_error_text(text), expected) << text;
  }
  EXPECT_EQ(encode_hex(Bytes{0x0A, 0x1B, 0xFF}), "0a1bff");
  // The debug form names the error variant and its fields.
  EXPECT_EQ(debug(decode_hex("0g").error()), "InvalidCharacter { c: 'g', index: 1 }");
}

TEST(HexTest, MerkleBranchForms) {
  const auto plain = decode_hash32(DIGITS64);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 0x00);
  EXPECT_EQ((*plain)[31], 0x1F);
  std::string spaced;
  for (std::size_t i = 0; i < DIGITS64.size(); i += 2) {
    // Follows each digit pair with a space and a tab, and every fourth pair with CRLF instead.
    spaced += DIGITS64.substr(i, 2) + (i % 8 == 6 ? "\r\n" : " \t");
  }
  std::string upper = DIGITS64;
  for (char &c : upper) {
    c = static_cast<char>(std::toupper(c));
  }
  // A lower-case 0x prefix, blanks anywhere, and upper-case digits all decode to the same 32
  // bytes.
  const std::pair<std::string, std::string_view> same[] = {{"0x" + DIGITS64, "prefix"},
                                                           {spaced, "blanks"},
                                                           {upper, "upper case"},
                                                           {"0x " + DIGITS64 + " \n", "blanks around"}};
  for (const auto &[text, what] : same) {
    EXPECT_EQ(decode_hash32(text), plain) << what;
  }
  // Only a lower-case prefix is recognised, so 0X fails at the X. After a 0x prefix, positions
  // count from the first digit, so the g in 0x0g is at position 1. Too few digits, too many, and
  // an empty text are all length faults.
  const std::pair<std::string, std::string_view> bad[] = {
      {"0X" + DIGITS64, "Invalid character 'X' at position 1"},
      {DIGITS64.substr(0, 62), "Invalid input length"},
      {DIGITS64.substr(0, 63), "Invalid input length"},
      {DIGITS64 + "0", "Invalid input length"},
      // After the 64th digit anything but a blank is a length fault, even a non-digit.
      {DIGITS64 + "g", "Invalid input length"},
      {"0x0g" + DIGITS64.substr(2), "Invalid character 'g' at position 1"},
      {"", "Invalid input length"},
  };
  for (const auto &[text, expected] : bad) {
    EXPECT_EQ(hash_error_text(text), expected) << text;
  }
}

// A well-formed notify as an array; `at` replaces one element.
json notify_array() {
  // A valid value for every field, with DIGITS64 as the only merkle branch.
  return json::array({"4f2a", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "01000000",
                      "ffffffff", json::array({DIGITS64}), "20000000", "1d00ffff", "5f5e1000", true});
}

// Object field names in the same order as the array elements, so as_object can pair them by index.
const char *const KEYS[] = {"job_id",    "prev_hash", "coinbase1", "coinbase2", "merkle_branches",
                            "bbversion", "nbits",     "ntime",     "clean_job"};

json as_object(const json &array) {
  json object = json::object();
  for (std::size_t i = 0; i < array.size(); ++i) {
    object[KEYS[i]] = array[i];
  }
  return object;
}

json with(std::size_t at, json value) {
  json a = notify_array();
  a[at] = std::move(value);
  return a;
}

// Uses the same extranonce1 and size as the passing case, so each case differs from it only in the
// element under test.
std::string parse_error(const json &params, std::string_view extranonce1 = "08000002") {
  const auto r = parse_notify_params(params, extranonce1, 4);
  return r ? "ok" : fmt::format("{}", r.error());
}

TEST(NotifyTest, DecodesIntoHeaderOrder) {
  const auto t = parse_notify_params(notify_array(), "08000002", 4);
  ASSERT_TRUE(t) << debug(t.error());
  EXPECT_EQ(t->job_id, "4f2a");
  // prev_hash is reversed within each four-byte word: 00112233 becomes 33221100.
  EXPECT_EQ(t->prev_hash, unhex("3322110077665544bbaa9988ffeeddcc3322110077665544bbaa9988ffeeddcc"));
  EXPECT_EQ(t->coinbase1, unhex("01000000"));
  EXPECT_EQ(t->coinbase2, unhex("ffffffff"));
  EXPECT_EQ(t->extranonce1, unhex("08000002"));
  ASSERT_EQ(t->merkle_branches.size(), 1U);
  EXPECT_EQ(Bytes(t->merkle_branches[0].begin(), t->merkle_branches[0].end()), unhex(DIGITS64));
  // The version is read as a big-endian integer, while nbits and ntime are kept as bytes reversed
  // into header order: 1d00ffff becomes ff ff 00 1d.
  EXPECT_EQ(t->version, 0x20000000U);
  EXPECT_EQ(t->nbits, unhex("ffff001d"));
  EXPECT_EQ(t->ntime, unhex("00105e5f"));
  EXPECT_EQ(t->extranonce2_size, 4U);
  EXPECT_TRUE(t->clean_job);
}

TEST(NotifyTest, ArrayAndObjectFormsAgree) {
  const auto from_array = parse_notify_params(notify_array(), "08000002", 4);
  json object = as_object(notify_array());
  EXPECT_EQ(parse_notify_params(object, "08000002", 4), from_array);
  object["extra"] = json::array({1, nullptr, json::object()});
  object["Job_id"] = 5;
  // Unknown keys are ignored and keys are case-sensitive, so Job_id neither overrides job_id nor
  // causes a failure.
  EXPECT_EQ(parse_notify_params(object, "08000002", 4), from_array);
}

TEST(NotifyTest, RecordErrors) {
  json eight = notify_array();
  eight.erase(8);
  json ten = notify_array();
  ten.push_back("more");
  json eight_bad = eight;
  eight_bad[2] = 7;
  json missing_job = as_object(notify_array());
  missing_job.erase("job_id");
  json missing_two = as_object(notify_array());
  missing_two.erase("ntime");
  missing_two.erase("nbits");
  json object_bad_type = as_object(notify_array());
  object_bad_type.erase("job_id");
  object_bad_type["ntime"] = nullptr;
  // A short array names the nine elements expected, a long one asks for fewer, and a value that is
  // neither array nor object names the struct.
  const std::pair<json, std::string_view> cases[] = {
      {eight, "invalid length 8, expected struct NotifyParamsBtc with 9 elements"},
      {json::array(), "invalid length 0, expected struct NotifyParamsBtc with 9 elements"},
      {ten, "invalid length 10, expected fewer elements in array"},
      // Elements are read in order, so a wrong type comes before the missing ninth.
      {eight_bad, "invalid type: integer `7`, expected a string"},
      {with(8, "true"), R"(invalid type: string "true", expected a boolean)"},
      {with(0, nullptr), "invalid type: null, expected a string"},
      {with(5, 1.5), "invalid type: floating point `1.5`, expected a string"},
      {with(1, false), "invalid type: boolean `false`, expected a string"},
      {with(4, "x"), R"(invalid type: string "x", expected a sequence)"},
      {with(4, json::array({DIGITS64, 3})), "invalid type: integer `3`, expected a string"},
      {with(7, json::object()), "invalid type: map, expected a string"},
      {with(6, json::array()), "invalid type: sequence, expected a string"},
      {missing_job, "missing field `job_id`"},
      // The first absent field in field order.
      {missing_two, "missing field `nbits`"},
      // Every present member is read before absent ones are looked for.
      {object_bad_type, "invalid type: null, expected a string"},
      {json(5), "invalid type: integer `5`, expected struct NotifyParamsBtc"},
      {json("x"), R"(invalid type: string "x", expected struct NotifyParamsBtc)"},
      {json(nullptr), "invalid type: null, expected struct NotifyParamsBtc"},
  };
  for (const auto &[params, expected] : cases) {
    EXPECT_EQ(parse_error(params), expected) << params.dump();
  }
}

TEST(NotifyTest, FieldDecoding) {
  // Hex faults inside a field keep that field's own character positions, so 0100000g fails at
  // position 7.
  const std::pair<json, std::string_view> errors[] = {
      {with(5, "2000000"), "Odd number of digits"},
      {with(4, json::array({"0X" + DIGITS64})), "Invalid character 'X' at position 1"},
      {with(4, json::array({DIGITS64.substr(0, 62)})), "Invalid input length"},
      {with(2, "0100000g"), "Invalid character 'g' at position 7"},
      {with(3, "fff"), "Odd number of digits"},
      {with(6, "1d00fff"), "Odd number of digits"},
      {with(7, "zz"), "Invalid character 'z' at position 0"},
  };
  for (const auto &[params, expected] : errors) {
    EXPECT_EQ(parse_error(params), expected) << params.dump();
  }
  EXPECT_EQ(parse_error(notify_array(), "0g"), "Invalid character 'g' at position 1");
  // prev_hash is decoded first: its fault wins over a later one.
  json both = with(1, "0");
  both[7] = "zz";
  EXPECT_EQ(parse_error(both), "Odd number of digits");
  // ... and the coinbases come before the extranonce1.
  EXPECT_EQ(parse_error(with(2, "0"), "0g"), "Odd number of digits");

  // parse_notify_params reads a version shorter than four bytes as 0 rather than failing; only
  // parse_notify_work checks the length.
  const auto version_of = [](const json &params) { return parse_notify_params(params, "", 4).value().version; };
  EXPECT_EQ(version_of(with(5, "200000")), 0U);
  EXPECT_EQ(version_of(with(5, "")), 0U);
  EXPECT_EQ(version_of(with(5, "00000001")), 1U);

  // A 31-byte prev_hash keeps only its seven whole words, 28 bytes, and an empty extranonce1 is
  // accepted.
  const auto t = parse_notify_params(with(1, DIGITS64.substr(0, 62)), "", 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->prev_hash.size(), 28U);
  EXPECT_TRUE(t->extranonce1.empty());
  // An empty branch list and an extranonce2 size of 0 are both accepted.
  const auto no_branches = parse_notify_params(with(4, json::array()), "", 0);
  ASSERT_TRUE(no_branches);
  EXPECT_TRUE(no_branches->merkle_branches.empty());
  // Branch text follows decode_hash32's rules, so a prefix and inner blanks pass.
  const auto spaced =
      parse_notify_params(with(4, json::array({"0x" + DIGITS64.substr(0, 32) + " " + DIGITS64.substr(32)})), "", 4);
  EXPECT_TRUE(spaced);
}

TEST(NotifyTest, WorkRefusesHeadersThatAreNot80Bytes) {
  // On well-formed input the work parser returns exactly what the params parser does.
  EXPECT_EQ(parse_notify_work(notify_array(), "08000002", 4), parse_notify_params(notify_array(), "08000002", 4));
  // prev_hash must decode to 32 bytes and each other header field to 4, so that the header comes
  // to 80 bytes.
  const std::pair<json, std::string_view> cases[] = {
      {with(1, DIGITS64.substr(0, 62)), "invalid prev_hash length 31, expected 32"},
      {with(1, DIGITS64 + "00000000"), "invalid prev_hash length 36, expected 32"},
      {with(5, "200000"), "invalid bbversion length 3, expected 4"},
      {with(5, ""), "invalid bbversion length 0, expected 4"},
      {with(6, "1d00ffff00"), "invalid nbits length 5, expected 4"},
      {with(7, "5f5e10"), "invalid ntime length 3, expected 4"},
      // Decoding faults still come first and read the same.
      {with(7, "5f5e1"), "Odd number of digits"},
  };
  for (const auto &[params, expected] : cases) {
    const auto r = parse_notify_work(params, "08000002", 4);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(fmt::format("{}", r.error()), expected);
  }
  EXPECT_EQ(debug(parse_notify_work(with(7, "5f5e10"), "", 4).error()),
            R"(HeaderLayout { field: "ntime", length: 3, expected: 4 })");
}

// Both extranonces sit in the coinbase script, at most 100 bytes: a larger extranonce2 size is
// refused before any work is built from it (4 GiB for the largest size a pool can send).
TEST(NotifyTest, WorkRefusesExtranoncesBeyondTheCoinbaseScript) {
  // 4 + 96 and 0 + 100 both reach the 100-byte limit exactly.
  EXPECT_TRUE(parse_notify_work(notify_array(), "08000002", 96));
  EXPECT_TRUE(parse_notify_work(notify_array(), "", 100));
  // The length checked is extranonce1's bytes plus the size, so 4 + 97 is 101; the full 32-bit
  // size is reported as it is.
  const std::tuple<std::string_view, std::uint32_t, std::string_view> cases[] = {
      {"08000002", 97, "extranonces of 101 bytes do not fit a coinbase script, expected at most 100"},
      {"", 4294967295U, "extranonces of 4294967295 bytes do not fit a coinbase script, expected at most 100"},
  };
  for (const auto &[extranonce1, size, expected] : cases) {
    const auto r = parse_notify_work(notify_array(), extranonce1, size);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(fmt::format("{}", r.error()), expected);
  }
  EXPECT_EQ(debug(parse_notify_work(notify_array(), "08000002", 97).error()),
            "Extranonces { length: 101, expected: 100 }");
}

// Every job slot keeps the pool's job id: a long one is refused, not kept once per slot.
TEST(NotifyTest, WorkRefusesAJobIdLongerThan128Bytes) {
  // 128 bytes is the longest accepted; 129 bytes and one MiB are refused, with the length in the
  // message.
  for (const std::size_t length : {std::size_t{128}, std::size_t{129}, std::size_t{1} << 20}) {
    json params = notify_array();
    params[0] = std::string(length, 'a');
    const auto r = parse_notify_work(params, "08000002", 4);
    EXPECT_EQ(r.has_value(), length <= 128) << length;
    if (!r) {
      EXPECT_EQ(fmt::format("{}", r.error()),
                fmt::format("job_id of {} bytes is too long, expected at most 128", length));
      EXPECT_EQ(debug(r.error()), fmt::format("JobId {{ length: {}, expected: 128 }}", length));
    }
  }
}

// A merkle branch nested far beyond what the pool reader lets through is refused as a record
// error, without the stack growing with its depth: read on a stack far too small for one frame
// per level.
TEST(NotifyTest, DeeplyNestedParamsAreRefusedWithoutRecursion) {
  json deep = json::array();
  // Builds 20,000 arrays, each holding the previous one, to stand in the merkle branch slot.
  for (int i = 0; i < 20'000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  json params = notify_array();
  params[4] = std::move(deep);
  // Declared outside the lambda so the small-stack call can write its result back.
  std::expected<JobTemplate, NotifyError> r;
  test_support::on_small_stack([&] { r = parse_notify_params(params, "08000002", 4); });
  ASSERT_FALSE(r);
  // The refusal is a record error because the first branch is a sequence, and it comes back
  // without overflowing the small stack.
  EXPECT_EQ(r.error().kind, NotifyError::Kind::Record);
  EXPECT_EQ(message(r.error()), "invalid type: sequence, expected a string");
}

} // namespace
