#include "stratum/run.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "fixture.hpp"

namespace stratum {
namespace {

using testing::Answer;
using testing::Fixture;
using testing::Pools;
using namespace std::chrono_literals;

// Short waits, in real time.
constexpr Timings FAST{
    .retry = 10ms, .reconnect_pause = 10ms, .probe = 1h, .tick = 10ms, .silence = 75s, .connect = 50ms, .write = 50ms};

const std::string SUBSCRIBED_PLAIN = R"({"id":2,"result":[[],"08000002",4],"error":null})"
                                     "\n";

// A client whose connection loop runs.
struct Running : Fixture {
  explicit Running(Pools pools = {}, Timings timings = FAST,
                   std::map<std::string, Answer> answers = {{"pool0:3333", Answer::Accept}})
      : Fixture(std::move(pools), timings) {
    connector->answers = std::move(answers);
  }

  ~Running() {
    if (started && !ended && stratum_tx) {
      (void)stratum_tx->try_send(Shutdown{});
      run_until([this] { return ended; });
    }
  }

  void start() {
    started = true;
    runner.spawn("client", [this]() -> boost::asio::awaitable<void> {
      co_await stratum_client_run(*client);
      ended = true;
    });
  }

  // Starts the loop on a manual clock and moves it to the first connect: the pool's end, once the
  // handshake has reached it.
  std::shared_ptr<testing::PoolEnd> start_on(const common::ManualClock &clock) {
    start();
    while (runner.poll() > 0) { // the loop arms its timers
    }
    clock.advance(client->options().timings.retry);
    auto pool = accepted(0);
    if (!pool || !run_until([&] { return pool->lines().size() == 4; })) {
      return nullptr;
    }
    return pool;
  }

  bool send(StratumMsg msg) { return stratum_tx->try_send(std::move(msg)).has_value(); }

  // The pool end of the n-th accepted connection, once there is one.
  std::shared_ptr<testing::PoolEnd> accepted(std::size_t n) {
    run_until([&] { return connector->accepted.size() > n; });
    return connector->accepted.size() > n ? connector->accepted[n].second : nullptr;
  }

  std::vector<std::string> accepted_urls() const {
    std::vector<std::string> out;
    for (const auto &[url, pool] : connector->accepted) {
      out.push_back(url);
    }
    return out;
  }

  bool started = false;
  bool ended = false;
};

TEST(ConnectionLoop, ConnectsHandshakesSubmitsAndShutsDown) {
  Running f;
  f.start();
  const auto pool = f.accepted(0);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(f.run_until([&] { return pool->lines().size() == 4; }));
  EXPECT_TRUE(f.log.contains(R"(info Connection Status: Connected to server at "pool0:3333".)"));

  pool->send(SUBSCRIBED_PLAIN);
  pool->send(R"({"id":null,"method":"mining.notify","params":["4f"]})"
             "\n");
  ASSERT_TRUE(f.run_until([&] { return f.read(f.data->pool_status) == 1; }));
  // A new connection mines at difficulty 1 until its pool says otherwise.
  const auto messages = f.miner_messages();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(miner_utils::lib::debug(messages[0]), "NewDifficulty(SetDifficultyParams { difficulty: 1.0 })");

  EXPECT_TRUE(f.send(FoundSolution{SubmitParams{"x", "4f", "01", "02", "03", "04"}}));
  ASSERT_TRUE(f.run_until([&] { return pool->lines().size() == 5; }));
  EXPECT_EQ(pool->lines()[4],
            R"({"jsonrpc":"2.0","id":5,"method":"mining.submit","params":["acct.rig","4f","01","02","03","04"]})");

  EXPECT_TRUE(f.send(Shutdown{}));
  ASSERT_TRUE(f.run_until([&] { return f.ended; }));
  EXPECT_EQ(f.read(f.data->pool_status), 0);
  EXPECT_TRUE(pool->closed_by_client());
  EXPECT_TRUE(f.log.contains("trace Got message: Shutdown"));
  EXPECT_TRUE(f.log.contains("warning Shutdown stratum thread"));
  EXPECT_EQ(f.connector->attempts, std::vector<std::string>{"pool0:3333"});
}

TEST(ConnectionLoop, RefusedPoolsAreTriedInTurn) {
  Running f({}, FAST, {});
  f.start();
  ASSERT_TRUE(f.run_until([&] { return f.connector->attempts.size() >= 4; }));
  EXPECT_EQ(std::vector(f.connector->attempts.begin(), f.connector->attempts.begin() + 4),
            (std::vector<std::string>{"pool0:3333", "pool1:3333", "pool2:3333", "pool0:3333"}));
  EXPECT_TRUE(f.log.contains("error Can't establish connection to server \"pool1:3333\" due to error: "
                             "\"TcpConnect: Connection refused\". Retrying in 10ms secs"));

  // A share that cannot go anywhere is dropped with a word.
  EXPECT_TRUE(f.send(FoundSolution{}));
  ASSERT_TRUE(f.run_until(
      [&] { return f.log.contains("warning Share dropped: connection to server broken (send message); no stream"); }));

  Running single(Pools{{{"solo:1", "acct.rig", "x"}}}, FAST, {});
  single.start();
  ASSERT_TRUE(single.run_until([&] { return single.connector->attempts.size() >= 3; }));
  EXPECT_EQ(std::vector(single.connector->attempts.begin(), single.connector->attempts.begin() + 3),
            (std::vector<std::string>(3, "solo:1")));
}

// Entries of a scheme the client does not speak are passed over at once with their reason; when
// no entry is left the client waits for new pools instead of retrying.
TEST(ConnectionLoop, UnusablePoolEntriesArePassedOverUntilNewPoolsCome) {
  Running f(Pools{{{"stratum+ssl://pool0:3333", "acct.rig", "x"}, {"stratum+tcp://pool1:3333/", "acct.rig", "x"}}},
            FAST, {{"stratum+tcp://pool1:3333/", Answer::Accept}});
  f.start();
  ASSERT_TRUE(f.accepted(0));
  EXPECT_EQ(f.connector->attempts, std::vector<std::string>{"stratum+tcp://pool1:3333/"});
  EXPECT_TRUE(f.log.contains("error Pool \"stratum+ssl://pool0:3333\" cannot be used: scheme \"stratum+ssl\" is not "
                             "supported, only stratum+tcp://"));

  Running none(Pools{{{"stratum+ssl://pool0:3333", "acct.rig", "x"}}}, FAST, {});
  none.start();
  ASSERT_TRUE(
      none.run_until([&] { return none.log.contains("error No configured pool can be used: waiting for new pools"); }));
  none.run_until([] { return false; }, 100ms);
  EXPECT_TRUE(none.connector->attempts.empty());
  EXPECT_EQ(none.log.count("error No configured pool can be used: waiting for new pools"), 1U);
  (*none.data->global_config.try_write())->stratum_configs[0].pool = "pool0:3333";
  EXPECT_TRUE(none.send(Reinitialize{}));
  ASSERT_TRUE(none.run_until([&] { return !none.connector->attempts.empty(); }));
}

// A pool that breaks every connection at once: the client pauses between connects, and the
// requests of each dead connection are dropped instead of piling up. On a manual clock, so that a
// loaded host cannot stretch the pauses.
TEST(ConnectionLoop, ConnectionsBrokenAtOnceAreRetriedAfterAPause) {
  const common::ManualClock clock;
  Timings timings = FAST;
  timings.reconnect_pause = 200ms;
  Running f(Pools{{{"solo:1", "acct.rig", "x"}}}, timings, {{"solo:1", Answer::Accept}});
  f.connector->faults.fail_read = 1;
  f.start();
  while (f.runner.poll() > 0) { // the loop arms its timers
  }
  clock.advance(timings.retry); // the first connect
  for (std::size_t connects = 1; connects <= 3; ++connects) {
    ASSERT_TRUE(f.run_until([&] { return f.connector->accepted.size() == connects; }));
    while (f.runner.poll() > 0) { // the broken connection is let go, the next connect waits
    }
    clock.advance(timings.reconnect_pause - 1ms);
    f.run_until([] { return false; }, 20ms);
    EXPECT_EQ(f.connector->accepted.size(), connects) << "connected again before the pause ended";
    clock.advance(1ms);
  }
  EXPECT_LE(f.client->pending().size(), 4U);
  EXPECT_TRUE(f.log.contains("debug dropping 4 pending requests of the closed connection"));
}

TEST(ConnectionLoop, StalledConnectGivesUpAtItsLimit) {
  Running f({}, FAST, {{"pool0:3333", Answer::Stall}, {"pool1:3333", Answer::Accept}});
  f.start();
  ASSERT_TRUE(f.accepted(0));
  EXPECT_EQ(f.accepted_urls(), std::vector<std::string>{"pool1:3333"});
  EXPECT_TRUE(f.log.contains("error Can't establish connection to server \"pool0:3333\" due to error: "
                             "\"TcpConnect: Connection timed out\". Retrying in 10ms secs"));
}

TEST(ConnectionLoop, ReadFailureMovesToTheNextPoolAtOnce) {
  Running f({}, FAST, {{"pool0:3333", Answer::Accept}, {"pool1:3333", Answer::Accept}});
  f.start();
  f.accepted(0)->hang_up();
  ASSERT_TRUE(f.accepted(1));
  EXPECT_EQ(f.accepted_urls(), (std::vector<std::string>{"pool0:3333", "pool1:3333"}));
  EXPECT_TRUE(f.log.contains("error Error reading message from stream: connection broken pipe; line empty"));
  EXPECT_EQ(f.sc_index(), 1U);
}

// Silence on a manual clock, checked every millisecond.
TEST(ConnectionLoop, SilenceOverTheLimitMovesToTheNextPool) {
  const common::ManualClock clock;
  Timings timings = FAST;
  timings.tick = 1ms;
  Running f({}, timings, {{"pool0:3333", Answer::Accept}, {"pool1:3333", Answer::Accept}});
  const auto first = f.start_on(clock);
  ASSERT_TRUE(first);
  clock.advance(75s);
  f.run_until([] { return false; }, 60ms); // a tick at exactly the limit is not enough
  EXPECT_EQ(f.connector->accepted.size(), 1U);
  clock.advance(1ms);
  ASSERT_TRUE(f.accepted(1));
  EXPECT_EQ(f.accepted_urls(), (std::vector<std::string>{"pool0:3333", "pool1:3333"}));
  EXPECT_TRUE(first->closed_by_client());
  EXPECT_EQ(f.log.count("warning something happened to the stratum connection forcing a reconnect"), 1U);
}

// A connection given up before its pool sent work tells its stream, so that a name's next
// connect tries another of its addresses; one that gave work, or that the client ends itself,
// does not.
TEST(ConnectionLoop, AConnectionGivenUpBeforeWorkTellsItsStream) {
  struct Case {
    std::string name;
    std::function<void(Running &, testing::PoolEnd &, const common::ManualClock &)> end;
    bool told;
  };
  const auto give_work = [](Running &f, testing::PoolEnd &pool) {
    pool.send(SUBSCRIBED_PLAIN);
    pool.send(R"({"id":null,"method":"mining.notify","params":["4f"]})"
              "\n");
    ASSERT_TRUE(f.run_until([&] { return f.read(f.data->work_received) == 1; }));
  };
  for (const auto &c : {
           Case{"closed before work", [](Running &, testing::PoolEnd &pool, auto &) { pool.hang_up(); }, true},
           Case{"silent without work",
                [](Running &f, testing::PoolEnd &, const common::ManualClock &clock) {
                  clock.advance(f.client->options().timings.silence + 1ms);
                },
                true},
           Case{"closed after work",
                [&](Running &f, testing::PoolEnd &pool, auto &) {
                  give_work(f, pool);
                  pool.hang_up();
                },
                false},
           Case{"reinitialized", [](Running &f, testing::PoolEnd &, auto &) { EXPECT_TRUE(f.send(Reinitialize{})); },
                false},
       }) {
    const common::ManualClock clock;
    Timings timings = FAST;
    timings.tick = 1ms;
    Running f({}, timings, {{"pool0:3333", Answer::Accept}, {"pool1:3333", Answer::Accept}});
    const auto first = f.start_on(clock);
    ASSERT_TRUE(first) << c.name;
    c.end(f, *first, clock);
    while (f.runner.poll() > 0) { // the connection is let go, the next connect waits
    }
    clock.advance(timings.reconnect_pause);
    ASSERT_TRUE(f.accepted(1)) << c.name;
    EXPECT_EQ(first->ended_before_work(), c.told) << c.name;
  }
}

TEST(ConnectionLoop, ReturnsToThePrimaryPoolOnceItAnswers) {
  Timings timings = FAST;
  timings.probe = 30ms;
  Running f({}, timings, {{"pool1:3333", Answer::Accept}});
  f.start();
  const auto backup = f.accepted(0);
  ASSERT_TRUE(backup);
  EXPECT_EQ(f.connector->accepted[0].first, "pool1:3333");
  // Probes of the primary fail for a while without a word.
  ASSERT_TRUE(f.run_until(
      [&] { return std::count(f.connector->attempts.begin(), f.connector->attempts.end(), "pool0:3333") >= 3; }));
  EXPECT_FALSE(backup->closed_by_client());

  f.connector->answers["pool0:3333"] = Answer::Accept;
  ASSERT_TRUE(f.run_until([&] { return f.client->connected() && f.sc_index() == 0; }));
  EXPECT_TRUE(backup->closed_by_client());
  // The probe's own connection is closed at once; the next one stays.
  const auto &accepted = f.connector->accepted;
  ASSERT_EQ(accepted.size(), 3U);
  EXPECT_EQ(accepted[1].first, "pool0:3333");
  EXPECT_TRUE(accepted[1].second->closed_by_client());
  EXPECT_TRUE(accepted[1].second->written().empty());
  EXPECT_EQ(accepted[2].first, "pool0:3333");
  EXPECT_TRUE(f.run_until([&] { return accepted[2].second->lines().size() == 4; }));
  // Once on the primary, no more probes.
  const auto attempts = f.connector->attempts.size();
  f.run_until([] { return false; }, 100ms);
  EXPECT_EQ(f.connector->attempts.size(), attempts);
}

TEST(ConnectionLoop, RefusedAuthorizationTriesTheNextPoolAfterThePause) {
  Running f({}, FAST, {{"pool0:3333", Answer::Accept}, {"pool1:3333", Answer::Accept}});
  f.start();
  const auto first = f.accepted(0);
  ASSERT_TRUE(f.run_until([&] { return first->lines().size() == 4; }));
  first->send(R"({"id":4,"result":false,"error":[24,"Unauthorized worker",null]})"
              "\n");
  ASSERT_TRUE(f.accepted(1));
  EXPECT_EQ(f.accepted_urls(), (std::vector<std::string>{"pool0:3333", "pool1:3333"}));
  EXPECT_TRUE(first->closed_by_client());
}

// The pool refuses the worker the connection's handshake asked for.
void refuse_worker(testing::PoolEnd &pool) {
  const auto authorize = nlohmann::json::parse(pool.lines().at(3));
  pool.send(fmt::format(R"({{"id":{},"result":false,"error":[24,"Unauthorized worker",null]}})"
                        "\n",
                        authorize.at("id").get<int>()));
}

// A primary that takes the connection but refuses the worker: the client stays on the backup
// for a back-off after each refusal, the first one shorter than those after it.
TEST(ConnectionLoop, APrimaryRefusingTheWorkerIsTriedAgainOnlyAfterItsBackOff) {
  Timings timings = FAST;
  timings.probe = 20ms;
  // Long beside the 200 ms looked at below, which a loaded host stretches past the refusal.
  timings.refused_first = 1s;
  timings.refused_later = 1h;
  Running f({}, timings, {{"pool0:3333", Answer::Accept}, {"pool1:3333", Answer::Accept}});
  f.start();
  const auto primary_attempts = [&] {
    return std::count(f.connector->attempts.begin(), f.connector->attempts.end(), "pool0:3333");
  };
  for (const std::size_t connection : {0U, 3U}) {
    const auto primary = f.accepted(connection);
    ASSERT_TRUE(primary);
    ASSERT_TRUE(f.run_until([&] { return primary->lines().size() == 4; }));
    refuse_worker(*primary);
    ASSERT_TRUE(f.accepted(connection + 1));
    EXPECT_EQ(f.connector->accepted[connection + 1].first, "pool1:3333");
    const auto attempts = primary_attempts();
    // Probes every 20 ms would have pulled the client back several times by now.
    f.run_until([] { return false; }, 200ms);
    EXPECT_EQ(primary_attempts(), attempts);
  }
  EXPECT_EQ(f.accepted_urls(),
            (std::vector<std::string>{"pool0:3333", "pool1:3333", "pool0:3333", "pool0:3333", "pool1:3333"}));
  EXPECT_TRUE(f.log.contains("warning the primary pool refused: no return to it for 1s"));
  EXPECT_TRUE(f.log.contains("warning the primary pool refused: no return to it for 3600s"));
}

// With one pool there is nothing to hold back for: the client connects to it again, and says so.
TEST(ConnectionLoop, TheOnlyPoolIsTriedAgainWhateverEndedItsConnection) {
  struct Case {
    std::function<void(testing::PoolEnd &)> end;
    std::string logged;
  };
  for (const auto &c : {
           Case{refuse_worker, "warning the primary pool refused: it is the only pool, connecting to it again in 10ms"},
           Case{[](testing::PoolEnd &pool) { pool.hang_up(); },
                "warning the primary pool sent no work: it is the only pool, connecting to it again"},
       }) {
    Pools one;
    one.entries = {{"pool0:3333", "acct.rig", "x"}};
    Running f(one);
    f.start();
    const auto first = f.accepted(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(f.run_until([&] { return first->lines().size() == 4; }));
    c.end(*first);
    ASSERT_TRUE(f.accepted(1)) << c.logged;
    EXPECT_EQ(f.accepted_urls(), (std::vector<std::string>{"pool0:3333", "pool0:3333"}));
    EXPECT_TRUE(f.log.contains(c.logged)) << f.log.text();
    EXPECT_EQ(f.log.text().find("no return to it"), std::string::npos) << f.log.text();
  }
}

// Back to the primary only once the backup has answered the shares written on it.
TEST(ConnectionLoop, TheReturnToThePrimaryWaitsForTheBackupsVerdicts) {
  Timings timings = FAST;
  timings.probe = 20ms;
  timings.write = 1h; // the limit of that wait
  Running f({}, timings, {{"pool1:3333", Answer::Accept}});
  f.start();
  const auto backup = f.accepted(0);
  ASSERT_TRUE(backup);
  ASSERT_TRUE(f.run_until([&] { return backup->lines().size() == 4; }));
  backup->send(SUBSCRIBED_PLAIN);
  backup->send(R"({"id":null,"method":"mining.notify","params":["4f",true]})"
               "\n");
  ASSERT_TRUE(f.run_until([&] { return f.client->job_given("4f"); }));
  EXPECT_TRUE(f.send(FoundSolution{SubmitParams{"", "4f", "01", "02", "03", "04"}}));
  ASSERT_TRUE(f.run_until([&] { return backup->lines().size() == 5; }));

  f.connector->answers["pool0:3333"] = Answer::Accept;
  ASSERT_TRUE(f.run_until([&] { return f.connector->accepted.size() == 2; })); // the probe
  f.run_until([] { return false; }, 100ms);
  EXPECT_FALSE(backup->closed_by_client());
  const auto share = nlohmann::json::parse(backup->lines().at(4));
  backup->send(fmt::format(R"({{"id":{},"result":true,"error":null}})"
                           "\n",
                           share.at("id").get<int>()));
  ASSERT_TRUE(f.run_until([&] { return f.client->connected() && f.sc_index() == 0; }));
  EXPECT_TRUE(backup->closed_by_client());
  EXPECT_EQ(f.read(f.data->accepted), 1U);
}

// Connects that fail move on by themselves: the silence check adds no move of its own however
// long the outage lasts.
TEST(ConnectionLoop, AnOutageMovesOneEntryPerFailedConnect) {
  const common::ManualClock clock;
  Timings timings = FAST;
  timings.retry = 5s;
  timings.tick = 5s;
  Running f({}, timings, {{"pool0:3333", Answer::Accept}});
  f.start();
  while (f.runner.poll() > 0) { // the loop arms its timers
  }
  clock.advance(timings.retry);
  const auto first = f.accepted(0);
  ASSERT_TRUE(first);
  f.connector->answers.clear();
  first->hang_up();
  while (f.runner.poll() > 0) {
  }
  clock.advance(timings.reconnect_pause);
  ASSERT_TRUE(f.run_until([&] { return f.connector->attempts.size() == 2; }));
  for (std::size_t step = 0; step < 20; ++step) { // 100 s, past the silence limit
    clock.advance(timings.tick);
    f.run_until([&] { return f.connector->attempts.size() >= step + 3; }, 1000ms);
  }
  // pool0, then pool1 at once after the hang-up, then one entry per retry.
  const std::vector<std::string> cycle{"pool0:3333", "pool1:3333", "pool2:3333"};
  for (std::size_t k = 0; k < f.connector->attempts.size(); ++k) {
    EXPECT_EQ(f.connector->attempts[k], cycle[k % 3]) << k;
  }
  EXPECT_GE(f.connector->attempts.size(), 15U);
  EXPECT_EQ(f.log.count("warning something happened to the stratum connection forcing a reconnect"), 0U);
}

TEST(ConnectionLoop, ReinitializeAndPoolReconnectKeepTheEntry) {
  Running f({}, FAST, {{"pool1:3333", Answer::Accept}});
  (*f.data->global_config.try_write())->sc_index = 1;
  f.run(f.client->init_info());
  f.start();
  const auto first = f.accepted(0);
  ASSERT_TRUE(f.run_until([&] { return first->lines().size() == 4; }));

  EXPECT_TRUE(f.send(Reinitialize{}));
  const auto second = f.accepted(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->closed_by_client());
  EXPECT_TRUE(f.log.contains("info Reinitializing stratum connection"));

  second->send(R"({"id":null,"method":"client.reconnect","params":["pool1",3333,0]})"
               "\n");
  ASSERT_TRUE(f.accepted(2));
  EXPECT_EQ(f.accepted_urls(), (std::vector<std::string>(3, "pool1:3333")));
  EXPECT_EQ(f.sc_index(), 1U);
  EXPECT_TRUE(f.log.contains("warning force reconnect"));
  std::vector<std::string> messages;
  for (const auto &msg : f.miner_messages()) {
    messages.push_back(miner_utils::lib::debug(msg));
  }
  const std::string base = "NewDifficulty(SetDifficultyParams { difficulty: 1.0 })";
  EXPECT_EQ(messages, (std::vector<std::string>{base, "ClearWork", base, "ClearWork", base}));
}

// The work a connection gave ends with it: the mining loop hears so before the next connection's
// difficulty 1, which would otherwise make shares of work that can no longer be sent.
TEST(ConnectionLoop, AConnectionsWorkEndsBeforeTheNextConnectionsDifficulty) {
  Running f({}, FAST, {{"pool0:3333", Answer::Accept}, {"pool1:3333", Answer::Accept}});
  f.start();
  const auto first = f.accepted(0);
  ASSERT_TRUE(f.run_until([&] { return first->lines().size() == 4; }));
  first->send(SUBSCRIBED_PLAIN);
  first->send(R"({"id":null,"method":"mining.set_difficulty","params":[4096]})"
              "\n");
  first->send(R"({"id":null,"method":"mining.notify","params":["4f"]})"
              "\n");
  ASSERT_TRUE(f.run_until([&] { return f.read(f.data->work_received) == 1; }));
  first->hang_up();
  const auto second = f.accepted(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(f.run_until([&] { return second->lines().size() == 4; }));
  std::vector<std::string> messages;
  for (const auto &msg : f.miner_messages()) {
    messages.push_back(miner_utils::lib::debug(msg));
  }
  const std::string base = "NewDifficulty(SetDifficultyParams { difficulty: 1.0 })";
  EXPECT_EQ(messages, (std::vector<std::string>{base, "NewDifficulty(SetDifficultyParams { difficulty: 4096.0 })",
                                                R"(NewWork(Array [String("4f")], "08000002", 4))", "ClearWork", base}));
}

// Work is built on the extranonce1 of the subscription that gave it: after a reconnect, neither
// that extranonce1 nor shares of the earlier work may be used on the new connection.
TEST(ConnectionLoop, NothingOfAnEarlierConnectionIsUsedOnTheNext) {
  Running f;
  f.start();
  const auto first = f.accepted(0);
  ASSERT_TRUE(f.run_until([&] { return first->lines().size() == 4; }));
  first->send(SUBSCRIBED_PLAIN);
  first->send(R"({"id":null,"method":"mining.notify","params":["4f"]})"
              "\n");
  ASSERT_TRUE(f.run_until([&] { return f.read(f.data->work_received) == 1; }));

  EXPECT_TRUE(f.send(Reinitialize{}));
  const auto second = f.accepted(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(f.run_until([&] { return second->lines().size() == 4; }));
  second->send(R"({"id":null,"method":"mining.notify","params":["50"]})"
               "\n");
  ASSERT_TRUE(f.run_until([&] { return f.log.text().find("MissingExtranonces") != std::string::npos; }));
  second->send(R"({"id":6,"result":[[],"08000003",4],"error":null})"
               "\n");
  second->send(R"({"id":null,"method":"mining.notify","params":["51"]})"
               "\n");
  ASSERT_TRUE(f.run_until([&] { return f.read(f.data->work_received) == 2; }));
  const auto messages = f.miner_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(miner_utils::lib::debug(messages.back()), R"(NewWork(Array [String("51")], "08000003", 4))");

  EXPECT_TRUE(f.send(FoundSolution{SubmitParams{"", "4f", "01", "02", "03", "04"}}));
  EXPECT_TRUE(f.send(FoundSolution{SubmitParams{"", "51", "01", "02", "03", "04"}}));
  ASSERT_TRUE(f.run_until([&] { return second->lines().size() == 5; }));
  EXPECT_EQ(second->lines()[4],
            R"({"jsonrpc":"2.0","id":9,"method":"mining.submit","params":["acct.rig","51","01","02","03","04"]})");
  EXPECT_TRUE(f.log.contains(R"(warning Share dropped: job "4f" was not given on this connection)"));
}

TEST(ConnectionLoop, PartLinesSurviveOtherEventsAndBadLinesKeepTheConnection) {
  Running f;
  f.start();
  const auto pool = f.accepted(0);
  pool->send(SUBSCRIBED_PLAIN);
  const std::string notify = R"({"id":null,"method":"mining.notify","params":["4f","0123456789abcdef"]})"
                             "\n";
  pool->send(notify.substr(0, 30));
  // Ticks and messages come and go while the rest of the line is on its way.
  f.send(FoundSolution{});
  f.run_until([] { return false; }, 50ms);
  pool->send(notify.substr(30));
  ASSERT_TRUE(f.run_until([&] { return f.read(f.data->work_received) == 1; }));
  const auto messages = f.miner_messages();
  ASSERT_EQ(messages.size(), 2U); // the connection's difficulty, then its work
  EXPECT_EQ(miner_utils::lib::debug(messages[1]),
            R"(NewWork(Array [String("4f"), String("0123456789abcdef")], "08000002", 4))");

  pool->send("garbage\n");
  ASSERT_TRUE(f.run_until([&] {
    return f.log.text().find("error Error parsing message \"garbage\n\" from stream: MessageParse (8 bytes)") !=
           std::string::npos;
  }));
  // A long line shows only its first 256 bytes, and its length.
  pool->send(std::string(300, 'x') + "\n");
  ASSERT_TRUE(f.run_until([&] {
    return f.log.text().find("error Error parsing message \"" + std::string(256, 'x') +
                             "\" from stream: MessageParse (301 bytes)") != std::string::npos;
  }));
  f.run_until([] { return false; }, 30ms);
  EXPECT_EQ(f.connector->accepted.size(), 1U);
  EXPECT_FALSE(pool->closed_by_client());
}

TEST(ConnectionLoop, EndsWhenTheMiningLoopChannelIsMissing) {
  Running f;
  auto [tx, rx] = stratum_channel();
  f.client = f.run(stratum_client_new("Torvane-BM", "0.23.4", std::nullopt, std::move(rx), f.data,
                                      ClientOptions{f.connector, FAST}));
  f.run(f.client->init_info());
  f.start();
  // Every sender gone: the loop goes on.
  tx = stratum_channel().first;
  f.stratum_tx.reset();
  const auto pool = f.accepted(0);
  ASSERT_TRUE(f.run_until([&] { return pool->lines().size() == 4; }));
  pool->send(R"({"id":null,"method":"client.reconnect","params":[]})"
             "\n");
  ASSERT_TRUE(f.run_until([&] { return f.ended; }));
  EXPECT_TRUE(f.log.contains("error something very bad happened. Exiting"));
  EXPECT_EQ(f.read(f.data->pool_status), 0);
}

} // namespace
} // namespace stratum
