/*
 * Tests the API client's reads and posts against an ApiStub served on a local port, with every
 * coroutine run by test_support::Runner. The stub's handler returns a body to send, or nullopt to
 * leave the request unanswered, and it records each request so the tests can check method, target,
 * host and body. The tests cover successful reads of the four record routes, undecodable bodies,
 * the POST body form, a closed port, and the time limit of an ApiEndpoint.
 */
#include "miner_utils/lib/api_client.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "miner_utils_test/api_bodies.hpp"
#include "miner_utils_test/api_stub.hpp"
#include "test_support/runner.hpp"

namespace miner_utils::lib {
namespace {

using namespace std::chrono_literals;
using test::ApiStub;
using test::StubRequest;
using Kind = ApiClientFailure::Kind;

TEST(ApiClient, ReadsTheRecordsOfTheFourRoutes) {
  test_support::Runner runner;
  // Answers by target: /summary gets a summary without fan speeds, /temps and /voltages share a
  // per-board float list, and any other target gets a hashrate list.
  ApiStub stub(runner.io(), [](const StubRequest &r) -> std::optional<std::string> {
    if (r.target == "/summary") {
      return test::summary_body({.fans_speed = std::nullopt});
    }
    if (r.target == "/temps" || r.target == "/voltages") {
      return test::hb_f32_body({{55.0F, 61.5F}, {}});
    }
    // Blank characters after the JSON value are accepted by the reader.
    return R"([{"Index":0,"Data":[[1.0,50.0,10.0]],"Total":[1.0,50.0,10.0]}])"
           "\n  \r\n";
  });
  const ApiEndpoint at{stub.port()};

  const auto summary = runner.run(get_summary(at));
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->fans.fans_speed, std::nullopt);
  EXPECT_EQ(summary->misc.shutdown_temp, 85.0F);
  ASSERT_EQ(summary->hbs.size(), 1U);
  EXPECT_EQ(summary->hbs[0].core_clock_avg, 487.5F);

  const auto temps = runner.run(get_temps(at));
  ASSERT_TRUE(temps);
  ASSERT_EQ(temps->size(), 2U);
  EXPECT_EQ((*temps)[0].data, (std::vector<float>{55.0F, 61.5F}));
  ASSERT_TRUE(runner.run(get_voltages(at)));
  const auto hashrate = runner.run(get_hashrate(at));
  ASSERT_TRUE(hashrate);
  EXPECT_EQ((*hashrate)[0].total, (api::TupleF32{1.0F, 50.0F, 10.0F}));

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 4U);
  for (const auto &r : requests) {
    EXPECT_EQ(r.method, "GET");
    // Each request carries a Host header of the form localhost:port.
    EXPECT_EQ(r.host, fmt::format("localhost:{}", stub.port()));
  }
  EXPECT_EQ(requests[1].target, "/temps");
  EXPECT_EQ(requests[2].target, "/voltages");
  EXPECT_EQ(requests[3].target, "/hashrate");
}

TEST(ApiClient, ABodyThatIsNotTheRecordIsADecodingError) {
  test_support::Runner runner;
  std::string reply;
  // The handler captures reply by reference, so the test can change the body between calls.
  ApiStub stub(runner.io(), [&reply](const StubRequest &) { return reply; });
  const ApiEndpoint at{stub.port()};

  // A reply envelope in place of the expected list is a decoding failure, not a connection or
  // status failure.
  reply = R"({"result":false,"error":"Authentication failed"})";
  auto envelope = runner.run(get_temps(at));
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().kind, Kind::Decode);

  // Two JSON values in a row fail at the second one, column 4, with the reader's own message.
  reply = "[] []";
  auto two_values = runner.run(get_temps(at));
  ASSERT_FALSE(two_values);
  EXPECT_EQ(two_values.error().message, "trailing characters at line 1 column 4");
}

TEST(ApiClient, PostsTheParameterWithAnEmptyPassword) {
  test_support::Runner runner;
  ApiStub stub(runner.io(), [](const StubRequest &) { return test::json_response_body(true); });

  // api_post sends the value as a JSON string "param" next to an empty "password" and returns the
  // status and raw body without parsing the body.
  const auto reply = runner.run(api_post("fanspeed", "55", ApiEndpoint{stub.port()}));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200U);
  EXPECT_EQ(reply->body, R"({"result":true,"error":null})");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/fanspeed");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, R"({"param":"55","password":""})");
}

TEST(ApiClient, NothingListeningFailsAtOnce) {
  test_support::Runner runner;
  std::uint16_t closed_port = 0;
  {
    // Destroying the stub at the end of the block frees its port, so nothing listens there
    // afterwards.
    ApiStub gone(runner.io(), [](const StubRequest &) { return std::string(); });
    closed_port = gone.port();
  }
  const auto got = runner.run(get_summary(ApiEndpoint{closed_port}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Connect);
  // api_post also fails on the closed port.
  EXPECT_FALSE(runner.run(api_post("fanspeed", "100", ApiEndpoint{closed_port})));
}

TEST(ApiClient, AnUnansweredRequestEndsAtTheLimit) {
  test_support::Runner runner;
  ApiStub stub(runner.io(), [](const StubRequest &) { return std::nullopt; });
  // The handler never answers, and the 100 ms limit turns the wait into a TimedOut failure. The
  // stub saw exactly one request, so the client did not retry.
  const auto got = runner.run(get_summary(ApiEndpoint{stub.port(), 100ms}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::TimedOut);
  EXPECT_EQ(stub.requests().size(), 1U);
}

} // namespace
} // namespace miner_utils::lib
