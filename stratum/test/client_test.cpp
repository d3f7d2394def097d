/*
 * Tests the pool client through the fixture: consecutive request ids, the pending-request list and
 * how it ages, masking of the password in the log, failed or missing connections, reset, and
 * moving between pool entries. Each test builds its own fixture, and tests that look at times
 * install a manual clock first.
 */
#include "stratum/client.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "fixture.hpp"

namespace stratum {
namespace {

using testing::Fixture;
using testing::Pools;
using testing::StreamFaults;
using namespace std::chrono_literals;

// The first field is replaced by the configured username, as the id 5 line in the handshake test
// shows.
const SubmitParams SHARE{"ignored", "4f", "00000001", "63dc004f", "8d093c6c", "00002000"};

TEST(Client, NewClientReportsNoPoolAndReadsTheCurrentEntry) {
  Fixture f;
  *f.data->pool_status.try_write().value() = 1;
  auto [tx, rx] = miner_utils::lib::miner_channel();
  // A second client on the same store. Creating it resets pool_status from 1 to 0, but its server
  // details stay unset until `init_info`.
  const auto client = f.run(stratum_client_new("Torvane-BM", "0.23.4", std::move(tx), std::nullopt, f.data));
  EXPECT_EQ(f.read(f.data->pool_status), 0);
  EXPECT_EQ(client->agent(), "Torvane-BM/0.23.4");
  EXPECT_EQ(client->next_id(), 1U);
  EXPECT_FALSE(client->server_url());

  f.run(client->init_info());
  EXPECT_EQ(client->server_url(), "pool0:3333");
  EXPECT_EQ(client->server_username(), "acct.rig");
  EXPECT_EQ(client->server_pass(), "x");
  EXPECT_TRUE(f.log.contains("info server_url: pool0:3333, server_username: acct.rig, server_pass: ***"));
}

// The four handshake requests take ids 1 to 4, and the share then takes 5.
TEST(Client, HandshakeThenShareTakeConsecutiveIds) {
  const common::ManualClock clock;
  Fixture f;
  auto pool = f.connect();
  f.run(f.client->send_handshake());
  f.run(f.client->submit(SHARE));
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","id":1,"method":"mining.configure","params":[["version-rolling"],)"
      R"({"version-rolling.mask":"1fffe000","version-rolling.min-bit-count":16}]})",
      R"({"jsonrpc":"2.0","id":2,"method":"mining.subscribe","params":["Torvane-BM/0.23.4"]})",
      R"({"jsonrpc":"2.0","id":3,"method":"mining.extranonce.subscribe","params":null})",
      R"({"jsonrpc":"2.0","id":4,"method":"mining.authorize","params":["acct.rig","x"]})",
      R"({"jsonrpc":"2.0","id":5,"method":"mining.submit",)"
      R"("params":["acct.rig","4f","00000001","63dc004f","8d093c6c","00002000"]})",
  };
  EXPECT_EQ(pool->lines(), expected);
  // Each request is written as one line ended by a line feed.
  EXPECT_EQ(pool->written().back(), '\n');
  ASSERT_EQ(f.client->pending().size(), 5U);
  // A pending entry holds the send time from the manual clock, the id and the method.
  EXPECT_EQ(f.client->pending()[4], (PendingRequest{clock.now(), 5, "mining.submit"}));
  EXPECT_EQ(f.client->next_id(), 6U);
  EXPECT_TRUE(f.log.contains("debug Sending request: " + expected[2]));
  // The pool gets the password; the log does not.
  EXPECT_TRUE(f.log.contains(
      R"(debug Sending request: {"jsonrpc":"2.0","id":4,"method":"mining.authorize","params":["acct.rig","***"]})"));
  // No log line may carry the username and real password side by side.
  for (const auto &line : f.log.lines()) {
    EXPECT_EQ(line.find(R"("acct.rig","x")"), std::string::npos) << line;
  }
}

// A pool that keeps the connection but never answers shares must not grow the list for ever.
TEST(Client, RequestsUnansweredForTheLatencyWindowAreGivenUp) {
  const common::ManualClock clock;
  Fixture f;
  f.connect();
  f.run(f.client->submit(SHARE));
  // At exactly the window, request 1 is still kept: two are pending after the second share.
  clock.advance(LATENCY_WINDOW);
  f.run(f.client->submit(SHARE));
  ASSERT_EQ(f.client->pending().size(), 2U);
  clock.advance(1s);
  // One second past the window, request 1 is dropped and request 3 is added, leaving ids 2 and 3.
  f.run(f.client->submit(SHARE));
  ASSERT_EQ(f.client->pending().size(), 2U);
  EXPECT_EQ(f.client->pending().front().id, 2U);
  EXPECT_TRUE(f.log.contains("debug giving up 1 requests unanswered for 14400 s"));
  // The late answer matches nothing, and the answers to the others still count.
  EXPECT_EQ(f.run(f.client->handle_line("{\"id\":1,\"result\":true,\"error\":null}\n")),
            std::unexpected(StratumError(StratumError::Kind::ClientRequestTypeParseError)));
  EXPECT_TRUE(f.run(f.client->handle_line("{\"id\":3,\"result\":true,\"error\":null}\n")));
  // Only the reply to request 3 counts as an accepted share.
  EXPECT_EQ(f.read(f.data->accepted), 1U);
}

TEST(Client, EmptyPasswordIsSentAsEmptyText) {
  Fixture f(Pools{{{"pool0:3333", "acct.rig", ""}}});
  auto pool = f.connect();
  f.run(f.client->send_handshake());
  // The empty password is at index 3 of the written lines, the authorize request.
  EXPECT_EQ(pool->lines().at(3), R"({"jsonrpc":"2.0","id":4,"method":"mining.authorize","params":["acct.rig",""]})");
}

TEST(Client, NothingIsSentOrCountedWithoutConnection) {
  Fixture f;
  // Without a stream the request is refused before an id is taken.
  const auto sent = f.run(f.client->send_request(ClientRequestType::Subscribe, subscribe_params("a")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), StratumError::no_server_connection("send"));
  f.run(f.client->submit(SHARE));
  // A share is not returned as an error. It is only logged as dropped.
  EXPECT_EQ(f.log.lines(),
            std::vector<std::string>{"warning Share dropped: connection to server broken (send message); no stream"});
  EXPECT_EQ(f.client->next_id(), 1U);
  EXPECT_TRUE(f.client->pending().empty());

  auto pool = f.connect();
  f.run(f.client->submit(SHARE));
  // Ids unused while disconnected are still free, so the first request after connecting gets id 1.
  EXPECT_EQ(f.client->pending().at(0).id, 1U);
  EXPECT_TRUE(pool->written().starts_with(R"({"jsonrpc":"2.0","id":1,"method":"mining.submit")"));
}

TEST(Client, FailedWriteIsNotPendingAndClosesTheConnection) {
  Fixture f({}, Timings{.write = 20ms});
  // The first write fails with a broken pipe.
  auto pool = f.connect(StreamFaults{.fail_write = 1, .error = boost::asio::error::broken_pipe});
  f.run(f.client->send_handshake());
  EXPECT_TRUE(pool->written().empty());
  EXPECT_TRUE(pool->closed_by_client());
  EXPECT_TRUE(f.client->pending().empty());
  // The failed write takes no id and leaves nothing pending.
  EXPECT_EQ(f.client->next_id(), 1U);
  f.run(f.client->submit(SHARE));
  EXPECT_TRUE(f.log.contains("warning Share dropped: ConnectionError: Broken pipe"));
  // The reader tells the loop, which then gives the connection up.
  const auto event = f.next_event();
  ASSERT_TRUE(event);
  // Broken pipe is reported as the error number 32 with its system text.
  EXPECT_EQ(event->line, std::unexpected(StratumError::connection_error(IoError{32, "Broken pipe"})));

  Fixture stalled({}, Timings{.write = 20ms});
  // Writes that never finish run into the 20 ms write limit and end as a timeout, number 110.
  auto silent = stalled.connect(StreamFaults{.stall_writes = true});
  const auto sent = stalled.run(stalled.client->send_request(ClientRequestType::Subscribe, std::nullopt));
  EXPECT_EQ(sent, std::unexpected(StratumError::connection_error(IoError{110, "Connection timed out"})));
  EXPECT_TRUE(silent->closed_by_client());
}

TEST(Client, ResetDropsPendingRequestsAndRereadsTheEntry) {
  Fixture f;
  auto first = f.connect();
  f.run(f.client->send_handshake());
  *f.data->pool_status.try_write().value() = 1;
  (*f.data->global_config.try_write())->stratum_configs[0].pool = "pool9:4444";
  // The reset happens after the store is changed, so the client picks up the new pool_status and
  // the rewritten entry 0.
  f.run(f.client->reset_connection());
  EXPECT_FALSE(f.client->connected());
  EXPECT_TRUE(first->closed_by_client());
  EXPECT_EQ(f.read(f.data->pool_status), 0);
  EXPECT_EQ(f.client->server_url(), "pool9:4444");
  // Their replies could only have come on the closed connection.
  EXPECT_TRUE(f.client->pending().empty());
  EXPECT_TRUE(f.log.contains("debug dropping 4 pending requests of the closed connection"));
  // Ids carry on across the reset. Four were used, so the next is 5.
  EXPECT_EQ(f.client->next_id(), 5U);

  f.connect();
  // Id 2 belonged to the dropped subscribe, so its reply is refused and no extranonce is taken
  // from it.
  const auto handled = f.run(f.client->handle_line("{\"id\":2,\"result\":[[],\"08000002\",4],\"error\":null}\n"));
  EXPECT_EQ(handled, std::unexpected(StratumError(StratumError::Kind::ClientRequestTypeParseError)));
  EXPECT_FALSE(f.client->extranonce().has_value());
}

TEST(Client, SwitchPoolMovesThroughTheEntries) {
  Fixture f;
  // Each step is (mode, value, expected index, expected url). Mode 0 moves to the next of the
  // three entries, wrapping from 2 to 0. Mode 1 takes the entry by value, and value 4 lands on
  // index 1.
  const std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t, std::string>> steps = {
      {0, 0, 1, "pool1:3333"}, {0, 0, 2, "pool2:3333"}, {0, 0, 0, "pool0:3333"},
      {1, 2, 2, "pool2:3333"}, {1, 0, 0, "pool0:3333"}, {1, 4, 1, "pool1:3333"},
  };
  for (const auto &[mode, value, index, url] : steps) {
    f.connect();
    f.run(f.client->switch_pool(mode, value));
    EXPECT_FALSE(f.client->connected());
    EXPECT_EQ(f.sc_index(), index);
    EXPECT_EQ(f.client->server_url(), url);
  }
  // With no entries the index stays 0 and the url is empty.
  Fixture none(Pools{{}});
  none.run(none.client->switch_pool(0, 0));
  EXPECT_EQ(none.sc_index(), 0U);
  EXPECT_EQ(none.client->server_url(), "");
}

} // namespace
} // namespace stratum
