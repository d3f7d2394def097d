/*
 * Unit tests for the stratum message helpers, run without any connection. They cover method names,
 * parameter readers that accept array and object forms, request id extraction, version mask text,
 * line classification, exact request texts, error numbering and texts, and debug forms. Each test
 * runs a table of cases and compares text: the display form through fmt, the debug form through
 * debug(), and outcome() turns any result into "ok" or its error text.
 */
#include "stratum/records.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stratum/error.hpp"
#include "stratum/messages.hpp"
#include "stratum/methods.hpp"

namespace stratum {
namespace {

using Kind = StratumError::Kind;

// Every test text is valid JSON; nlohmann's parse throws on anything else.
nlohmann::json json(std::string_view text) { return nlohmann::json::parse(text); }

// "ok" for success, else the error's display text.
template <typename T> std::string outcome(const std::expected<T, StratumError> &result) {
  // Lets every table compare success and failure as a single string.
  return result ? "ok" : fmt::format("{}", result.error());
}

TEST(Methods, WireNamesParseInAnyLetterCase) {
  const std::vector<std::tuple<ClientRequestType, std::string_view, std::string_view>> client = {
      {ClientRequestType::Authorize, "mining.authorize", "Authorize"},
      {ClientRequestType::Configure, "mining.configure", "Configure"},
      {ClientRequestType::Subscribe, "mining.subscribe", "Subscribe"},
      {ClientRequestType::ExtranonceSubscribe, "mining.extranonce.subscribe", "ExtranonceSubscribe"},
      {ClientRequestType::Submit, "mining.submit", "Submit"},
  };
  // Each client type formats as its wire name, prints its variant name in debug form, and parses
  // back from the wire name.
  for (const auto &[type, wire, variant] : client) {
    EXPECT_EQ(fmt::format("{}", type), wire);
    EXPECT_EQ(debug(type), variant);
    EXPECT_EQ(parse_client_request_type(wire), type);
  }
  const std::vector<std::tuple<ServerRequestType, std::string_view, std::string_view>> server = {
      {ServerRequestType::Reconnect, "client.reconnect", "Reconnect"},
      {ServerRequestType::Notify, "mining.notify", "Notify"},
      {ServerRequestType::SetDifficulty, "mining.set_difficulty", "SetDifficulty"},
      {ServerRequestType::SetExtranonce, "mining.set_extranonce", "SetExtranonce"},
      {ServerRequestType::SetVersionMask, "mining.set_version_mask", "SetVersionMask"},
  };
  for (const auto &[type, wire, variant] : server) {
    EXPECT_EQ(fmt::format("{}", type), wire);
    EXPECT_EQ(debug(type), variant);
    EXPECT_EQ(parse_server_request_type(wire), type);
  }
  // Parsing ignores letter case and nothing else: a trailing space, an underscore, the empty
  // string or the other side's method name is refused.
  EXPECT_EQ(parse_server_request_type("MINING.NOTIFY"), ServerRequestType::Notify);
  EXPECT_EQ(parse_client_request_type("Mining.Submit"), ClientRequestType::Submit);
  for (const std::string_view foreign : {"", "mining.notify ", "mining.submit", "mining_notify"}) {
    EXPECT_EQ(parse_server_request_type(foreign), std::nullopt) << foreign;
  }
  EXPECT_EQ(parse_client_request_type("mining.notify"), std::nullopt);
}

TEST(Records, ParameterRecordsInBothForms) {
  struct Case {
    std::string_view params;
    std::function<std::string(const nlohmann::json &)> read;
    std::string expected;
  };
  const auto difficulty = [](const nlohmann::json &p) {
    const auto r = read_set_difficulty(p);
    return r ? fmt::format("{}", r->difficulty) : outcome(r);
  };
  const auto extranonce = [](const nlohmann::json &p) {
    const auto r = read_set_extranonce(p);
    return r ? fmt::format("{}/{}", r->extranonce, r->extranonce2_size) : outcome(r);
  };
  const auto mask = [](const nlohmann::json &p) {
    const auto r = read_set_version_mask(p);
    return r ? r->version_mask : outcome(r);
  };
  const auto subscription = [](const nlohmann::json &p) {
    const auto r = read_subscription_return(p);
    return r ? fmt::format("{}/{}", r->extranonce, r->extranonce2_size) : outcome(r);
  };
  const auto configure = [](const nlohmann::json &p) {
    const auto r = read_configure_return(p);
    return r ? fmt::format("{}/{}", r->version_rolling, r->version_rolling_mask) : outcome(r);
  };
  // The array and object forms give the same record. An object may carry extra members ("other" is
  // ignored), but an extra array element gives trailing characters. Types are checked: "1" is no
  // f32, and -1 or 4294967296 (2^32) is no u32 extranonce2_size.
  const Case cases[] = {
      {"[1]", difficulty, "1"},
      {R"({"difficulty":1})", difficulty, "1"},
      {R"({"difficulty":0.5,"other":[]})", difficulty, "0.5"},
      {"[]", difficulty, "JsonError: invalid length 0, expected struct SetDifficultyParams with 1 element"},
      {R"(["1"])", difficulty, R"(JsonError: invalid type: string "1", expected f32)"},
      {"[1,2]", difficulty, "JsonError: trailing characters"},
      {R"({})", difficulty, "JsonError: missing field `difficulty`"},
      {"2", difficulty, "JsonError: invalid type: integer `2`, expected struct SetDifficultyParams"},
      {R"(["08000002",4])", extranonce, "08000002/4"},
      {R"({"extranonce":"08000002","extranonce2_size":8})", extranonce, "08000002/8"},
      {R"(["08000002"])", extranonce,
       "JsonError: invalid length 1, expected struct SetExtranonceParams with 2 elements"},
      {R"(["1fffe000"])", mask, "1fffe000"},
      {R"({"version_mask":"1fffe000"})", mask, "1fffe000"},
      {R"([[["mining.notify","ae68"]],"08000002",4])", subscription, "08000002/4"},
      {R"({"subscriptions":[],"extranonce":"08000002","extranonce2_size":4})", subscription, "08000002/4"},
      {R"([[],"08000002",4,1])", subscription, "JsonError: trailing characters"},
      {R"({"subscriptions":[],"extranonce":"08","extranonce2_size":-1})", subscription,
       "JsonError: invalid value: integer `-1`, expected u32"},
      {R"([[],"08",4294967296])", subscription, "JsonError: invalid value: integer `4294967296`, expected u32"},
      {R"({"version-rolling":false,"version-rolling.mask":"1fffe000"})", configure, "false/1fffe000"},
      {R"([true,"ffff"])", configure, "true/ffff"},
      {R"({"version-rolling":true})", configure, "JsonError: missing field `version-rolling.mask`"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.read(json(c.params)), c.expected) << c.params;
  }
}

TEST(Records, RequestIdIsTheLow32BitsOfANonNegativeInteger) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> cases = {
      {"1", 1},          {"0", 0},       {"4294967295", 4294967295U},
      {"4294967297", 1}, {R"("1")", {}}, {"-1", {}},
      {"1.0", {}},       {"null", {}},   {"[1]", {}},
      {"true", {}},
  };
  // 4294967297 is 2^32 + 1, so its low 32 bits give 1. A string, a negative number, a float
  // written as 1.0, null, an array or a boolean gives IdIsNotANumber.
  for (const auto &[id, expected] : cases) {
    const auto got = request_id(json(id));
    if (expected) {
      EXPECT_EQ(got, *expected) << id;
    } else {
      ASSERT_FALSE(got) << id;
      EXPECT_EQ(got.error().kind, Kind::IdIsNotANumber) << id;
    }
  }
}

TEST(Records, VersionMaskText) {
  const std::vector<std::tuple<std::string_view, std::uint32_t, std::uint32_t>> good = {
      {"1fffe000", 0x1FFFE000, 13}, {"0", 0, 32}, {"FFFFFFFF", 0xFFFFFFFF, 0}, {"000000001", 1, 0},
      {"1FfFe000", 0x1FFFE000, 13},
  };
  // The shift is the count of trailing zero bits: 0x1FFFE000 ends in 13 zero bits, 0 gives 32 and
  // 0xFFFFFFFF gives 0. Hex digits may be in either case, and a ninth digit is allowed while the
  // value still fits 32 bits, as "000000001" does and "1ffffffff" does not.
  for (const auto &[text, mask, shift] : good) {
    const auto got = parse_version_mask(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->mask, mask) << text;
    EXPECT_EQ(got->shift, shift) << text;
  }
  EXPECT_EQ(parse_version_mask("1fffe000")->mask, 536862720U);
  // Any bad text gives the same set_version_mask missing-params error: a prefix, a sign, a space,
  // a non-hex digit, an empty string or a value over 32 bits.
  for (const std::string_view bad : {"0x1f", "1ffffffff", "", "+1", "1fffe00g", " 1", "-1"}) {
    EXPECT_EQ(outcome(parse_version_mask(bad)), "No params in mining.set_version_mask request") << bad;
  }
}

TEST(Records, LineIsRequestThenReplyThenNothing) {
  enum class Is { Request, Response, Neither };
  // A line with a string method is a request, including the positional array form. An object with
  // an id is a response, even when its method is not a string. A blank line, trailing text, a
  // second value, a duplicated key or an object with neither an id nor a method gives the parse
  // error.
  const std::vector<std::pair<std::string_view, Is>> cases = {
      {"{\"id\":null,\"method\":\"mining.notify\",\"params\":[]}\n", Is::Request},
      {"{\"method\":\"mining.set_difficulty\",\"params\":[2]}\n", Is::Request},
      {"[\"2.0\",5,\"mining.notify\",[1]]\n", Is::Request},
      {" {\"id\":1,\"result\":true,\"error\":null} \r\n", Is::Response},
      {"{\"id\":\"x\",\"result\":true}\n", Is::Response},
      {"{\"result\":true,\"error\":null}\n", Is::Neither},
      {"\n", Is::Neither},
      {" \t\r\n", Is::Neither},
      {"{\"id\":1,\"result\":true} x\n", Is::Neither},
      {"{\"id\":1,\"id\":2,\"result\":true}\n", Is::Neither},
      {"{\"id\":1,\"method\":5}\n", Is::Response},
      {"{\"id\":1,\"method\":\"mining.notify\",\"params\":[]}{}\n", Is::Neither},
  };
  for (const auto &[line, is] : cases) {
    const auto parsed = parse_line(line);
    switch (is) {
    case Is::Request: EXPECT_TRUE(parsed && std::holds_alternative<RpcRequest>(*parsed)) << line; break;
    case Is::Response: EXPECT_TRUE(parsed && std::holds_alternative<RpcResponse>(*parsed)) << line; break;
    case Is::Neither: EXPECT_EQ(outcome(parsed), "failed to parse message") << line; break;
    }
  }
  // A missing id and a null params both read as absent.
  const auto request = std::get<RpcRequest>(*parse_line("{\"method\":\"x\",\"params\":null}"));
  EXPECT_FALSE(request.id);
  EXPECT_FALSE(request.params);
}

TEST(Records, RequestTextsAreByteExact) {
  // Members come in the order jsonrpc, id, method, params, without spaces; configure asks for
  // version rolling with mask 1fffe000 and a minimum bit count of 16.
  EXPECT_EQ(request_text(1, ClientRequestType::Configure, configure_params()),
            R"({"jsonrpc":"2.0","id":1,"method":"mining.configure","params":[["version-rolling"],)"
            R"({"version-rolling.mask":"1fffe000","version-rolling.min-bit-count":16}]})");
  EXPECT_EQ(request_text(2, ClientRequestType::Subscribe, subscribe_params("Torvane-BM/0.23.4")),
            R"({"jsonrpc":"2.0","id":2,"method":"mining.subscribe","params":["Torvane-BM/0.23.4"]})");
  // Absent params are written as null.
  EXPECT_EQ(request_text(3, ClientRequestType::ExtranonceSubscribe, std::nullopt),
            R"({"jsonrpc":"2.0","id":3,"method":"mining.extranonce.subscribe","params":null})");
  EXPECT_EQ(request_text(4, ClientRequestType::Authorize, authorize_params("acct.rig", "")),
            R"({"jsonrpc":"2.0","id":4,"method":"mining.authorize","params":["acct.rig",""]})");
  const SubmitParams share{"someone", "4f", "00000001", "63dc004f", "8d093c6c", "00002000"};
  // The submit carries the user name passed to submit_params, not the share's own username field;
  // the id may go up to 4294967295.
  EXPECT_EQ(request_text(4294967295U, ClientRequestType::Submit, submit_params("acct.rig", share)),
            R"({"jsonrpc":"2.0","id":4294967295,"method":"mining.submit",)"
            R"("params":["acct.rig","4f","00000001","63dc004f","8d093c6c","00002000"]})");
  // A quote and a backslash in the params are escaped in the output.
  EXPECT_EQ(request_text(7, ClientRequestType::Authorize, authorize_params("a\"b", "\\")),
            R"({"jsonrpc":"2.0","id":7,"method":"mining.authorize","params":["a\"b","\\"]})");
}

TEST(Errors, EveryVariantHasItsTexts) {
  const miner_utils::lib::JsonError reader{"missing field `difficulty`", 0, 0};
  struct Case {
    StratumError error;
    std::string_view display;
    std::string_view debug;
  };
  // Order matters: number() must give 0 for the first row and one more for each row after it.
  const Case cases[] = {
      {StratumError(Kind::Reconnect), "Received message to reconnect", "Reconnect"},
      {StratumError(Kind::UrlNotSet), "URL not set", "UrlNotSet"},
      {StratumError(Kind::StreamMissing), "stream missing", "StreamMissing"},
      {StratumError(Kind::TxMinerMissing), "miner tx channel missing", "TxMinerMissing"},
      {StratumError(Kind::ClientRequestTypeParseError), "parsing client request type from string failed",
       "ClientRequestTypeParseError"},
      {StratumError(Kind::ServerRequestTypeParseError), "parsing server request type from string failed",
       "ServerRequestTypeParseError"},
      {StratumError(Kind::ConnectionBrokenPipe), "connection broken pipe", "ConnectionBrokenPipe"},
      {StratumError(Kind::ConnectionLineEmpty), "connection broken pipe; line empty", "ConnectionLineEmpty"},
      {StratumError(Kind::IdIsNotANumber), "id is not a number", "IdIsNotANumber"},
      {StratumError(Kind::MessageParse), "failed to parse message", "MessageParse"},
      {StratumError::no_server_connection("send"), "connection to server broken (send message); no stream",
       R"(NoServerConnection("send"))"},
      {StratumError::tcp_connect(IoError{111, "Connection refused"}), "TcpConnect: Connection refused",
       R"(TcpConnect(Os { code: 111, message: "Connection refused" }))"},
      {StratumError::connection_error(IoError::custom("stream did not contain valid UTF-8")),
       "ConnectionError: stream did not contain valid UTF-8",
       R"(ConnectionError(Custom { message: "stream did not contain valid UTF-8" }))"},
      {StratumError::request_param_missing(ServerRequestType::SetDifficulty),
       "No params in mining.set_difficulty request", "RequestParamMissing(SetDifficulty)"},
      {StratumError::missing_extranonces(std::nullopt, 4), "missing extranonce (None) or extranonce2_size (Some(4))",
       "MissingExtranonces(None, Some(4))"},
      {StratumError::response_result_missing(ClientRequestType::Submit, json(R"([21,"Job not found",null])")),
       R"(No result in mining.submit response; error: Some(Array [Number(21), String("Job not found"), Null]))",
       R"(ResponseResultMissing(Submit, Some(Array [Number(21), String("Job not found"), Null])))"},
      {StratumError::json_error(reader), "JsonError: missing field `difficulty`",
       R"(JsonError(Error("missing field `difficulty`", line: 0, column: 0)))"},
      {StratumError::channel_error("sending on a closed channel"), "ChannelError: sending on a closed channel",
       R"(ChannelError("sending on a closed channel"))"},
  };
  std::uint8_t expected_number = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(number(c.error), expected_number++);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
  // The other half of missing_extranonces: a present extranonce prints as Some with its quotes.
  EXPECT_EQ(fmt::format("{}", StratumError::missing_extranonces("0800", std::nullopt)),
            R"(missing extranonce (Some("0800")) or extranonce2_size (None))");
  // The expected text for code 111 in the system category is "Connection refused".
  EXPECT_EQ(IoError::of(boost::system::error_code(111, boost::system::system_category())),
            (IoError{111, "Connection refused"}));
}

TEST(Messages, DebugForms) {
  const SubmitParams share{"w", "4f", "00000001", "63dc004f", "8d093c6c", "00002000"};
  // The debug form lists all six SubmitParams fields by name, in order.
  EXPECT_EQ(debug(StratumMsg(FoundSolution{share})),
            R"(FoundSolution(SubmitParams { username: "w", job_id: "4f", extranonce2: "00000001", )"
            R"(ntime: "63dc004f", nonce: "8d093c6c", version: "00002000" }))");
  EXPECT_EQ(debug(StratumMsg(Shutdown{})), "Shutdown");
  EXPECT_EQ(debug(StratumMsg(Reinitialize{})), "Reinitialize");
  // Reinitialize is the alternative at index 2 of StratumMsg.
  EXPECT_EQ(StratumMsg(Reinitialize{}).index(), 2U);
  // A parsed response keeps its jsonrpc member, which shows as Some("2.0").
  const auto response = std::get<RpcResponse>(*parse_line(R"({"jsonrpc":"2.0","id":1,"result":true,"error":null})"));
  EXPECT_EQ(debug(response),
            R"(RpcResponse { jsonrpc: Some("2.0"), id: Number(1), result: Some(Bool(true)), error: None })");
}

} // namespace
} // namespace stratum
