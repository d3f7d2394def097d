/*
 * Tests how the stratum client handles each line a pool sends. The Connected fixture runs the
 * handshake and submits one share, so replies to ids 1 to 5 are awaited. feed() runs handle_line
 * to completion and turns its result into "ok" or the error's display text. messages() returns
 * what reached the mining loop, in debug form. A table of worked cases checks the outcome, the
 * messages, the counters and the connection state for single lines; further tests cover timing,
 * logging, refused authorization and pool failover, pools granting no version rolling, size limits
 * on work, backpressure against a slow mining loop and channel failures.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "fixture.hpp"
#include "stratum/work_tickets.hpp"

namespace stratum {
namespace {

using testing::Fixture;
using namespace std::chrono_literals;

// The reply to request id 2, the subscription, carrying extranonce "08000002" and extranonce2_size
// 4; the work rows expect NewWork to carry exactly these two values once this has been fed.
const std::string SUBSCRIBED = R"({"id":2,"result":[[["mining.notify","ae68"]],"08000002",4],"error":null})"
                               "\n";
// Work with only two params. Fed before SUBSCRIBED it is refused for want of extranonces; fed
// after it, its params are wrapped unchanged into NewWork.
const std::string NOTIFY = R"({"id":null,"method":"mining.notify","params":["4f",true]})"
                           "\n";

// A client after its handshake (ids 1 to 4) and one share (id 5), with the pool's lines fed.
struct Connected : Fixture {
  // The default Pools are used unless a test passes its own; the pool end returned by connect() is
  // kept so tests can check whether the client closed it.
  explicit Connected(testing::Pools pools = {}) : Fixture(std::move(pools)) {
    pool = connect();
    // The handshake takes ids 1 to 4 in the order configure, subscribe, extranonce subscribe and
    // authorize, as the replies in the tables show.
    run(client->send_handshake());
    // Submitting one share leaves id 5 awaiting a reply, which the share accepted and share
    // rejected rows answer.
    run(client->submit(SubmitParams{"", "4f", "01", "02", "03", "04"}));
  }

  // "ok" or the error's display text.
  std::string feed(std::string_view line) {
    // run drives the coroutine to completion, so any message the line sends toward the mining loop
    // is already queued when feed returns.
    const auto handled = run(client->handle_line(line));
    return handled ? "ok" : fmt::format("{}", handled.error());
  }

  // The tests call this once to discard earlier messages before checking, so each call is taken to
  // return only what arrived since the previous call.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto &msg : miner_messages()) {
      out.push_back(miner_utils::lib::debug(msg));
    }
    return out;
  }

  std::shared_ptr<testing::PoolEnd> pool;
};

// A snapshot of the three counters, compared as a whole by the defaulted ==; {1, 0, 0} in the
// table means one accepted share, no rejection and no work.
struct Counts {
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  std::uint32_t work = 0;
  friend bool operator==(const Counts &, const Counts &) = default;
};

TEST(LineHandling, WorkedExamples) {
  // One row per line: the before lines are fed first with their outcomes ignored, then the line
  // must give the outcome, exactly the listed messages, the counts and the connection state, which
  // stays true unless the row says false.
  struct Case {
    std::string_view name;
    std::vector<std::string> before;
    std::string line;
    std::string outcome;
    std::vector<std::string> messages;
    Counts counts;
    bool connected = true;
  };
  // Some rows show derived values. Mask "1fffe000" is 536862720 with 13 trailing zero bits, hence
  // NewVersionMask(536862720, 13). A set_extranonce after a job resends that job with its last
  // param turned to true and with "0a0b"/8. A share reply with a null result but an error still
  // counts as rejected. A member named twice inside result or params keeps its last value, while a
  // duplicated top-level id makes the line unparsable.
  const std::vector<Case> cases = {
      {"blank line", {}, " \t\n", "failed to parse message", {}, {}},
      {"work before subscription", {}, NOTIFY, "missing extranonce (None) or extranonce2_size (None)", {}, {}},
      {"work", {SUBSCRIBED}, NOTIFY, "ok", {R"(NewWork(Array [String("4f"), Bool(true)], "08000002", 4))"}, {0, 0, 1}},
      {"method in capitals",
       {SUBSCRIBED},
       R"({"method":"MINING.NOTIFY","params":[1]})",
       "ok",
       {R"(NewWork(Array [Number(1)], "08000002", 4))"},
       {0, 0, 1}},
      {"new extranonce for the next work",
       {SUBSCRIBED, R"({"method":"mining.set_extranonce","params":{"extranonce":"0a0b","extranonce2_size":8}})"},
       NOTIFY,
       "ok",
       {R"(NewWork(Array [String("4f"), Bool(true)], "0a0b", 8))"},
       {0, 0, 1}},
      {"new extranonce for the work in hand",
       {SUBSCRIBED,
        R"({"method":"mining.notify","params":["4f","00","01","02",[],"20000000","1d00ffff","495fab29",false]})"},
       R"({"method":"mining.set_extranonce","params":["0a0b",8]})",
       "ok",
       {R"(NewWork(Array [String("4f"), String("00"), String("01"), String("02"), Array [], String("20000000"), )"
        R"(String("1d00ffff"), String("495fab29"), Bool(true)], "0a0b", 8))"},
       {0, 0, 1}},
      {"difficulty",
       {},
       R"({"id":null,"method":"mining.set_difficulty","params":[1024]})",
       "ok",
       {"NewDifficulty(SetDifficultyParams { difficulty: 1024.0 })"},
       {}},
      {"difficulty without params",
       {},
       R"({"id":null,"method":"mining.set_difficulty","params":null})",
       "No params in mining.set_difficulty request",
       {},
       {}},
      {"difficulty from an empty array",
       {},
       R"({"method":"mining.set_difficulty","params":[]})",
       "JsonError: invalid length 0, expected struct SetDifficultyParams with 1 element",
       {},
       {}},
      {"version mask",
       {},
       R"({"method":"mining.set_version_mask","params":["1fffe000"]})",
       "ok",
       {"NewVersionMask(536862720, 13)"},
       {}},
      {"version mask with prefix",
       {},
       R"({"method":"mining.set_version_mask","params":["0x1f"]})",
       "No params in mining.set_version_mask request",
       {},
       {}},
      {"reconnect",
       {},
       R"({"id":null,"method":"client.reconnect","params":[]})",
       "Received message to reconnect",
       {"ClearWork"},
       {},
       false},
      {"reconnect without params",
       {},
       R"({"id":null,"method":"client.reconnect"})",
       "No params in client.reconnect request",
       {},
       {}},
      {"foreign method",
       {},
       R"({"id":9,"method":"mining.ping","params":[]})",
       "parsing server request type from string failed",
       {},
       {}},
      {"version rolling refused, mask still used",
       {},
       R"({"id":1,"result":{"version-rolling":false,"version-rolling.mask":"1fffe000"},"error":null})",
       "ok",
       {"NewVersionMask(536862720, 13)"},
       {}},
      {"version rolling answered with a member named twice",
       {},
       R"({"id":1,"result":{"version-rolling":true,"version-rolling.mask":"0","version-rolling.mask":"1fffe000"},)"
       R"("error":null})",
       "ok",
       {"NewVersionMask(536862720, 13)"},
       {}},
      {"difficulty with a member named twice",
       {},
       R"({"method":"mining.set_difficulty","params":{"difficulty":2,"difficulty":1024}})",
       "ok",
       {"NewDifficulty(SetDifficultyParams { difficulty: 1024.0 })"},
       {}},
      {"line naming its own key twice",
       {},
       R"({"id":1,"id":2,"result":[true,"1fffe000"],"error":null})",
       "failed to parse message",
       {},
       {}},
      {"version rolling with a bad mask",
       {},
       R"({"id":1,"result":[true,"xyz"],"error":null})",
       "No params in mining.set_version_mask request",
       {},
       {}},
      {"authorized", {}, R"({"id":4,"result":true,"error":null})", "ok", {}, {}},
      {"authorization reply without verdict",
       {},
       R"({"id":4,"result":null,"error":null})",
       "No result in mining.authorize response; error: None",
       {},
       {}},
      {"authorization not a boolean",
       {},
       R"({"id":4,"result":1,"error":null})",
       "JsonError: invalid type: integer `1`, expected a boolean",
       {},
       {}},
      {"extranonce subscription without result", {}, R"({"id":3,"result":null,"error":null})", "ok", {}, {}},
      {"subscription without result",
       {},
       R"({"id":2,"result":null,"error":[20,"Other",null]})",
       R"(No result in mining.subscribe response; error: Some(Array [Number(20), String("Other"), Null]))",
       {},
       {}},
      {"reply twice", {SUBSCRIBED}, SUBSCRIBED, "parsing client request type from string failed", {}, {}},
      {"reply to nothing", {}, R"({"id":99,"result":true})", "parsing client request type from string failed", {}, {}},
      {"id as text", {}, R"({"id":"5","result":true})", "id is not a number", {}, {}},
      {"negative id", {}, R"({"id":-1,"result":true})", "id is not a number", {}, {}},
      {"share accepted", {}, R"({"id":5,"result":true,"error":null})", "ok", {}, {1, 0, 0}},
      {"share rejected",
       {},
       R"({"id":5,"result":false,"error":[23,"Low difficulty share",null]})",
       "ok",
       {},
       {0, 1, 0}},
      {"share rejected without result",
       {},
       R"({"id":5,"result":null,"error":[21,"Job not found",null]})",
       "ok",
       {},
       {0, 1, 0}},
      {"share reply without verdict",
       {},
       R"({"id":5,"result":null,"error":null})",
       "No result in mining.submit response; error: None",
       {},
       {}},
      {"share verdict as a number",
       {},
       R"({"id":5,"result":1,"error":null})",
       "JsonError: invalid type: integer `1`, expected a boolean",
       {},
       {}},
  };
  // Each row gets a fresh Connected, so the awaited ids and the counters start over and one row's
  // reply cannot use up another row's id.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Connected f;
    // The before lines and the messages they cause are discarded, so only what the tested line
    // produces is compared below.
    for (const auto &line : c.before) {
      (void)f.feed(line);
    }
    (void)f.messages();
    EXPECT_EQ(f.feed(c.line), c.outcome);
    EXPECT_EQ(f.messages(), c.messages);
    // The counters are read from the shared data store the client updates, not from the client
    // itself.
    EXPECT_EQ((Counts{f.read(f.data->accepted), f.read(f.data->rejected), f.read(f.data->work_received)}), c.counts);
    // Only the reconnect row expects the client to drop the connection; every other row, failing
    // or not, must leave it up.
    EXPECT_EQ(f.client->connected(), c.connected);
  }
}

TEST(LineHandling, WorkUpdatesTheStoreAndActivity) {
  // The manual clock is created before the fixture, and time moves only on advance(), so the
  // checks below can compare exact instants.
  const common::ManualClock clock;
  Connected f;
  (void)f.feed(SUBSCRIBED);
  EXPECT_EQ(f.client->extranonce(), "08000002");
  EXPECT_EQ(f.client->extranonce2_size(), 4U);
  // A subscription reply alone does not set last activity; the work fed after the 3 s advance
  // does, at that instant.
  EXPECT_FALSE(f.client->last_activity());
  clock.advance(3s);
  EXPECT_EQ(f.feed(NOTIFY), "ok");
  // Receiving work sets the pool status to 1 and stamps the last work time with the clock's UTC
  // time.
  EXPECT_EQ(f.read(f.data->pool_status), 1);
  EXPECT_EQ(f.read(f.data->last_work), clock.utc_now());
  EXPECT_EQ(f.client->last_activity(), clock.now());
  EXPECT_TRUE(f.log.contains(R"(info Got new work: ["4f",true])"));

  (void)f.messages();
  // The object form of set_difficulty is accepted, and a fractional difficulty passes through as
  // 0.5.
  EXPECT_EQ(f.feed(R"({"method":"mining.set_difficulty","params":{"difficulty":0.5}})"), "ok");
  EXPECT_EQ(f.messages(), std::vector<std::string>{"NewDifficulty(SetDifficultyParams { difficulty: 0.5 })"});
  EXPECT_TRUE(f.log.contains("info Got a new difficulty: SetDifficultyParams { difficulty: 0.5 }"));
}

TEST(LineHandling, RepliesAreTimedAndLogged) {
  const common::ManualClock clock;
  Connected f;
  // The handshake was sent when the fixture was built, so advancing 2 s before the subscription
  // reply makes a 2 s round trip.
  clock.advance(2s);
  EXPECT_EQ(f.feed(SUBSCRIBED), "ok");
  EXPECT_EQ(f.feed(R"({"id":99,"result":true})"), "parsing client request type from string failed");
  // Half the round trip, and no sample for the reply nobody asked for.
  const auto samples = f.read(f.data->latencies);
  ASSERT_EQ(samples.size(), 1U);
  // The 1.0 s sample is stamped with the time the reply was handled.
  EXPECT_EQ(samples[0].latency, 1.0F);
  EXPECT_EQ(samples[0].time, clock.now());
  EXPECT_TRUE(f.log.contains("info extranonce: 08000002, extranonce2_size: 4"));

  // Replies need no error member. The remaining handshake ids and the share id are answered in
  // turn, each once.
  EXPECT_EQ(f.feed(R"({"id":1,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})"), "ok");
  EXPECT_EQ(f.feed(R"({"id":3,"result":true})"), "ok");
  EXPECT_EQ(f.feed(R"({"id":4,"result":true})"), "ok");
  EXPECT_EQ(f.feed(R"({"id":5,"result":true})"), "ok");
  // An accepted share stamps last_accepted_share with the current UTC time.
  EXPECT_EQ(f.read(f.data->last_accepted_share), clock.utc_now());
  // The expected log lines include the colour escape before the share verdict and the debug form
  // of the id 3 reply, where an absent jsonrpc member shows as None.
  for (
      const std::string line :
      {"info version rolling supported? true", "info version rolling mask 1fffe000",
       "info ExtranonceSubscribe result: true", "info Authentication successful", "info \x1b[1;32mShare Accepted!",
       R"(debug Received response: RpcResponse { jsonrpc: None, id: Number(3), result: Some(Bool(true)), error: None })"}) {
    EXPECT_TRUE(f.log.contains(line)) << line;
  }
}

TEST(LineHandling, RejectedShareIsLoggedWithItsError) {
  Connected f;
  // A rejected share is not an error of the line; the log names both the error array and the
  // share's id 5.
  EXPECT_EQ(f.feed(R"({"id":5,"result":false,"error":[23,"Low difficulty share",null]})"), "ok");
  EXPECT_TRUE(f.log.contains(
      "info \x1b[1;31mShare Rejected with error: Some(Array [Number(23), String(\"Low difficulty share\"), Null]), "
      "id: 5"));
}

// A refusal as result false, or in the JSON-RPC error form (a null result with the error).
TEST(LineHandling, RefusedAuthorizationMovesToTheNextPool) {
  // Both forms must close the connection, leave a refusal for take_refusal to report, and switch
  // to the next configured pool, index 1 at pool1:3333.
  for (const std::string result : {"false", "null"}) {
    SCOPED_TRACE(result);
    Connected f;
    EXPECT_EQ(f.feed(R"({"id":4,"result":)" + result + R"(,"error":[24,"Unauthorized worker",null]})"), "ok");
    EXPECT_FALSE(f.client->connected());
    EXPECT_TRUE(f.pool->closed_by_client());
    EXPECT_TRUE(f.client->take_refusal());
    EXPECT_EQ(f.sc_index(), 1U);
    EXPECT_EQ(f.client->server_url(), "pool1:3333");
    EXPECT_TRUE(f.log.contains(
        R"(error Authentication failed with error: Some(Array [Number(24), String("Unauthorized worker"), Null]))"));
  }
}

// The chips roll version bits on every job: a pool that grants none is named, the mining loop
// holds its shares back (mask 0), and the client moves on where another pool is configured.
TEST(LineHandling, APoolGrantingNoVersionRollingIsLeftForAnother) {
  struct Case {
    std::string_view name;
    std::string line;
    std::string logged;
  };
  for (const auto &c : {
           Case{"refused", R"({"id":1,"result":null,"error":[20,"Not supported",null]})",
                R"(error Pool "pool0:3333" grants no version rolling: configure answered Some(Array [Number(20), )"
                R"(String("Not supported"), Null]))"},
           Case{"mask 0",
                R"({"id":1,"result":{"version-rolling":true,"version-rolling.mask":"00000000"},"error":null})",
                R"(error Pool "pool0:3333" grants no version rolling: mask 00000000)"},
       }) {
    SCOPED_TRACE(c.name);
    Connected f;
    EXPECT_EQ(f.feed(c.line), "ok");
    // The zero mask reaches the mining loop as NewVersionMask(0, 32): a zero mask has no set bit,
    // so its shift is 32. ClearWork follows as the client leaves for the next pool.
    EXPECT_EQ(f.messages(), (std::vector<std::string>{"NewVersionMask(0, 32)", "ClearWork"}));
    EXPECT_TRUE(f.log.contains(c.logged)) << f.log.text();
    EXPECT_FALSE(f.client->connected());
    EXPECT_EQ(f.sc_index(), 1U);

    // With a single configured pool there is nowhere to move, so only the zero mask is sent and
    // the connection stays up.
    Connected alone(testing::Pools{{{"pool0:3333", "acct.rig", "x"}}});
    EXPECT_EQ(alone.feed(c.line), "ok");
    EXPECT_EQ(alone.messages(), std::vector<std::string>{"NewVersionMask(0, 32)"});
    EXPECT_TRUE(alone.client->connected());
  }
}

// Work far beyond any real job is refused before it is logged or handed on: each job may wait in
// the mining loop's channel.
TEST(LineHandling, WorkBeyondAnyRealJobIsRefused) {
  // Wraps params into a complete notify request line with a null id.
  const auto notify = [](const nlohmann::json &params) {
    return nlohmann::json{{"id", nullptr}, {"method", "mining.notify"}, {"params", params}}.dump();
  };
  // Builds nine positional params: the job id, a 64-character hash, coinbase1, "00", `branches`
  // copies of a branch_size-long string, three fixed hex fields and a final true.
  const auto job = [](std::string id, std::string coinbase1, std::size_t branches, std::size_t branch_size) {
    return nlohmann::json::array({std::move(id), std::string(64, '0'), std::move(coinbase1), "00",
                                  std::vector<std::string>(branches, std::string(branch_size, 'a')), "20000000",
                                  "1d00ffff", "495fab29", true});
  };
  // Wrapped 100 times here and once more in the case, giving an array over 100 levels deep.
  nlohmann::json nested = nlohmann::json::array();
  for (int k = 0; k < 100; ++k) {
    nested = nlohmann::json::array({nested});
  }
  struct Case {
    std::string_view name;
    nlohmann::json params;
    std::string refused; // empty: taken
  };
  for (const auto &c : {
           // The first row sits exactly on every limit and is taken. Each other row goes one past
           // a single limit: 33 branches, a 65-byte branch, a 129-byte job id or a 32769-byte
           // coinbase1.
           Case{"largest real job", job(std::string(128, 'j'), std::string(32768, '0'), 32, 64), ""},
           Case{"33 branches", job("j", "00", 33, 64), "33 merkle branches, expected at most 32"},
           Case{"long branch", job("j", "00", 1, 65), "merkle_branches of 65 bytes, expected at most 64"},
           Case{"long job id", job(std::string(129, 'j'), "00", 0, 64), "job_id of 129 bytes, expected at most 128"},
           Case{"long coinbase", job("j", std::string(32769, '0'), 0, 64),
                "coinbase1 of 32769 bytes, expected at most 32768"},
           Case{"object form", {{"job_id", std::string(129, 'j')}}, "job_id of 129 bytes, expected at most 128"},
           Case{"deep nesting", nlohmann::json::array({nested}), "more than 64 values"},
       }) {
    SCOPED_TRACE(c.name);
    Connected f;
    (void)f.feed(SUBSCRIBED);
    (void)f.messages();
    // A refused job does not make handle_line fail: the line still gives "ok", but nothing reaches
    // the mining loop and work_received stays 0.
    EXPECT_EQ(f.feed(notify(c.params)), "ok");
    EXPECT_EQ(f.messages().size(), c.refused.empty() ? 1U : 0U);
    EXPECT_EQ(f.read(f.data->work_received), c.refused.empty() ? 1U : 0U);
    if (!c.refused.empty()) {
      EXPECT_TRUE(f.log.contains("error Work refused: " + c.refused)) << f.log.text().substr(0, 2000);
    }
  }
}

// A pool flooding work while the mining loop takes it slowly: the client waits with a handful of
// jobs queued instead of queueing all it reads, and the loop still gets every job, in order.
TEST(LineHandling, AFloodOfWorkWaitsForTheMiningLoop) {
  Connected f;
  (void)f.feed(SUBSCRIBED);
  constexpr std::size_t JOBS = 100;
  std::size_t handled = 0;
  // The pool side runs as its own coroutine, so it can block inside handle_line while the test
  // plays the mining loop.
  f.runner.spawn("pool", [&]() -> boost::asio::awaitable<void> {
    for (std::size_t job = 0; job < JOBS; ++job) {
      const auto line = fmt::format(R"({{"method":"mining.notify","params":["{:x}",true]}})", job);
      EXPECT_TRUE(co_await f.client->handle_line(line));
      ++handled;
    }
  });
  // Handling stalls after UNTAKEN_WORK_LIMIT jobs: the next handle_line call does not return while
  // that many jobs wait untaken.
  EXPECT_TRUE(f.runner.run_until([&] { return handled == UNTAKEN_WORK_LIMIT; }));
  f.runner.run_for(100ms); // room for a job past the limit
  EXPECT_EQ(handled, UNTAKEN_WORK_LIMIT);
  // The queue holds exactly the limit and no more.
  EXPECT_EQ(f.miner_rx->size(), UNTAKEN_WORK_LIMIT);

  std::vector<std::string> taken;
  std::vector<std::string> sent;
  // Each take frees one place. The queue must never exceed the limit, and the job ids must come
  // back as 0, 1, 2 and so on in hex, in the order they were sent.
  while (taken.size() < JOBS) {
    const auto msg = f.runner.next(*f.miner_rx);
    ASSERT_TRUE(msg);
    ASSERT_LE(f.miner_rx->size(), UNTAKEN_WORK_LIMIT);
    taken.push_back(std::get<miner_utils::lib::NewWork>(*msg).params.at(0).get<std::string>());
    sent.push_back(fmt::format("{:x}", sent.size()));
  }
  // Once every job is taken, the pool coroutine must get through all 100 lines.
  EXPECT_TRUE(f.run_until([&] { return handled == JOBS; }));
  EXPECT_EQ(taken, sent);
}

TEST(LineHandling, MiningLoopChannelProblems) {
  Connected closed;
  // Dropping the receiver closes the channel toward the mining loop, so the difficulty line fails
  // when the client tries to send NewDifficulty.
  closed.miner_rx.reset();
  EXPECT_EQ(closed.feed(R"({"method":"mining.set_difficulty","params":[8]})"),
            "ChannelError: sending on a closed channel");

  Fixture f;
  // A bare Fixture and a client built directly around the receiver from stratum_channel.
  auto [tx, rx] = stratum_channel();
  const auto client = f.run(stratum_client_new("a", "1", std::nullopt, std::move(rx), f.data));
  const auto handled = f.run(client->handle_line(R"({"method":"client.reconnect","params":[]})"));
  // A reconnect sends ClearWork in the table's reconnect row; this client fails it with
  // TxMinerMissing instead.
  EXPECT_EQ(handled, std::unexpected(StratumError(StratumError::Kind::TxMinerMissing)));
}

} // namespace
} // namespace stratum
