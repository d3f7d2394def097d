#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/lib/json_records.hpp"
#include "sim/slow_flash.hpp"

namespace kestrom::api::test {
namespace {

namespace mu = miner_utils;

class SettingsTest : public ApiFixture {
protected:
  SettingsTest() {
    std::filesystem::create_directories(platform::path("/etc/miner"));
    runner.run([this]() -> boost::asio::awaitable<void> {
      auto global = co_await store->global_config.write();
      global->path = platform::path("/etc/kestrom.toml").string();
      global->stratum_configs = {{"old:1", "old", "x"}};
      global->sc_index = 1;
    }());
  }

  template <typename T> T read(common::AsyncRwLock<T> &lock) {
    return runner.run([&lock]() -> boost::asio::awaitable<T> { co_return *co_await lock.read(); }());
  }
  std::string set(std::string route, std::string param) {
    return post(std::move(route), R"({"password":"","param":)" + param + "}");
  }
  // Sends two POSTs, the first one first, each left waiting for the lock `held` keeps; then lets
  // the lock go and returns both replies.
  template <typename Guard>
  std::pair<std::string, std::string> two_waiting(std::optional<Guard> held, std::array<std::string, 2> routes,
                                                  std::array<std::string, 2> params) {
    EXPECT_TRUE(held);
    std::array<std::optional<std::string>, 2> replies;
    for (std::size_t i = 0; i < 2; ++i) {
      runner.spawn(routes[i],
                   [this, route = routes[i], param = params[i], &reply = replies[i]]() -> boost::asio::awaitable<void> {
                     HttpRequest request{.method = "POST", .path = route};
                     request.body = std::make_shared<StringBody>(R"({"password":"","param":)" + param + "}");
                     const auto response =
                         co_await handle_request(request, ctx, boost::asio::ip::make_address("127.0.0.1"));
                     reply = response.body;
                   });
      runner.run_for(std::chrono::milliseconds(20));
    }
    held.reset();
    EXPECT_TRUE(runner.run_until([&] { return replies[0] && replies[1]; }));
    return {replies[0].value_or(""), replies[1].value_or("")};
  }
};

TEST_F(SettingsTest, CoinKeepsThreeValidPoolsAndRestartsThePoolClient) {
  auto pool = attach_pool_client();
  EXPECT_EQ(
      set("/coin",
          R"({"coin":"BTC","stratum_configs":[{"pool":" a:1 ","login":"u.1","password":"p"},)"
          R"({"pool":"b:1","login":"","password":""},{"pool":"c:1","login":"u","password":""},)"
          R"({"pool":"d:1","login":"u","password":""},{"pool":"e:1","login":"u","password":""}],"unique_id":true})"),
      OK);
  const auto global = read(store->global_config);
  ASSERT_EQ(global.stratum_configs.size(), 3U);
  EXPECT_EQ(global.stratum_configs[0].pool, "a:1");
  EXPECT_EQ(global.stratum_configs[1].pool, "c:1");
  EXPECT_EQ(global.sc_index, 0U);
  EXPECT_EQ(global.unique_worker_id, true);
  EXPECT_EQ(reinits(pool), 1);
  EXPECT_TRUE(std::filesystem::exists(platform::path("/etc/kestrom.toml")));

  // Every entry dropped: the empty list is stored and the client still restarts.
  EXPECT_EQ(set("/coin", R"({"coin":"btc","stratum_configs":[{"pool":"","login":"u","password":""}]})"), OK);
  EXPECT_TRUE(read(store->global_config).stratum_configs.empty());
  EXPECT_EQ(reinits(pool), 1);
  EXPECT_EQ(set("/coin", R"({"coin":"ltc","stratum_configs":[]})"), failed("parsing coin from string failed"));
}

// A pool written as a stratum+tcp URL is stored as written. A pool that no connect can reach, or
// a text the log would show raw or that has no bound, refuses the whole list, and the pools in
// use stay.
TEST_F(SettingsTest, CoinRefusesPoolsThatCanNeverBeUsed) {
  auto pool = attach_pool_client();
  EXPECT_EQ(
      set("/coin", R"({"coin":"btc","stratum_configs":[{"pool":"stratum+tcp://a:1/","login":"u","password":""}]})"),
      OK);
  EXPECT_EQ(read(store->global_config).stratum_configs[0].pool, "stratum+tcp://a:1/");
  EXPECT_EQ(reinits(pool), 1);
  struct Case {
    std::string pool;
    std::string login;
    std::string password;
    std::string reply;
  };
  for (const auto &c : {
           Case{" stratum+ssl://c:1", "u", "",
                R"(pool \"stratum+ssl://c:1\": scheme \"stratum+ssl\" is not supported, only stratum+tcp://)"},
           Case{"c", "u", "", R"(pool \"c\": no port)"},
           Case{"c:0", "u", "", R"(pool \"c:0\": port \"0\" is not a number from 1 to 65535)"},
           Case{"c:70000", "u", "", R"(pool \"c:70000\": port \"70000\" is not a number from 1 to 65535)"},
           Case{"stratum+tcp://c:1/path", "u", "", R"(pool \"stratum+tcp://c:1/path\": a path is not supported)"},
           Case{"stratum+tcp://u:pw@c:1", "u", "", R"(pool \"stratum+tcp://u:pw@c:1\": user info is not supported)"},
           Case{"c:1", R"(u\u001b[31m)", "", "login: a control character at byte 1"},
           Case{R"(c:1\u0000)", "u", "", "pool: a control character at byte 3"},
           Case{"c:1", std::string(513, 'u'), "", "login: 513 bytes, more than 512"},
           Case{"c:1", "u", std::string(513, 'p'), "password: 513 bytes, more than 512"},
       }) {
    const auto pools = fmt::format(R"([{{"pool":"b:1","login":"u","password":""}},)"
                                   R"({{"pool":"{}","login":"{}","password":"{}"}}])",
                                   c.pool, c.login, c.password);
    EXPECT_EQ(set("/coin", R"({"coin":"btc","stratum_configs":)" + pools + "}"), failed(c.reply)) << c.pool;
  }
  const auto global = read(store->global_config);
  ASSERT_EQ(global.stratum_configs.size(), 1U);
  EXPECT_EQ(global.stratum_configs[0].pool, "stratum+tcp://a:1/");
  EXPECT_EQ(reinits(pool), 0);
}

// A daemon started without a pool file cannot store a change: the pools it mines on stay, and the
// pool client is not sent to the refused ones.
TEST_F(SettingsTest, CoinWithoutAPoolFileKeepsThePoolsInUse) {
  auto pool = attach_pool_client();
  runner.run([this]() -> boost::asio::awaitable<void> { (co_await store->global_config.write())->path.reset(); }());
  EXPECT_EQ(set("/coin", R"({"coin":"btc","stratum_configs":[{"pool":"new:1","login":"new","password":""}],)"
                         R"("unique_id":true})"),
            failed("no config file specified"));
  const auto global = read(store->global_config);
  EXPECT_EQ(global.stratum_configs, (std::vector<mu::config::StratumConfig>{{"old:1", "old", "x"}}));
  EXPECT_EQ(global.sc_index, 1U);
  EXPECT_FALSE(global.unique_worker_id.value_or(false));
  EXPECT_EQ(reinits(pool), 0);
}

TEST_F(SettingsTest, UniqueIdIsStored) {
  auto pool = attach_pool_client();
  EXPECT_EQ(set("/id", "\"false\""), OK);
  EXPECT_EQ(read(store->global_config).unique_worker_id, false);
  EXPECT_EQ(reinits(pool), 1);
}

// A start or a stop holds the supervisor for as long as the boards take. Pool and worker-id
// changes made meanwhile answer once they are stored; the pool client is told to start over when
// the supervisor is free, once for all of them, and finds the last pools then.
TEST_F(SettingsTest, PoolChangesWhileTheSupervisorIsBusyAnswerAndRestartThePoolClientAfter) {
  auto pool = attach_pool_client();
  auto busy = ctx.miner_ctl->try_write();
  ASSERT_TRUE(busy);
  const auto pools = [](std::string_view entry) {
    return fmt::format(R"({{"coin":"btc","stratum_configs":[{{"pool":"{}","login":"u","password":""}}]}})", entry);
  };
  EXPECT_EQ(set("/coin", pools("a:1")), OK);
  EXPECT_EQ(set("/id", "\"true\""), OK);
  EXPECT_EQ(set("/coin", pools("b:1")), OK);
  EXPECT_EQ(reinits(pool), 0);

  busy.reset();
  int seen = 0;
  EXPECT_TRUE(runner.run_until([&] { return (seen += reinits(pool)) > 0; }));
  runner.poll();
  EXPECT_EQ(seen + reinits(pool), 1);
  const auto global = read(store->global_config);
  EXPECT_EQ(global.stratum_configs, (std::vector<mu::config::StratumConfig>{{"b:1", "u", ""}}));
  EXPECT_EQ(global.unique_worker_id, true);
}

TEST_F(SettingsTest, FanSpeedIsClamped) {
  struct Case {
    std::string param;
    std::uint32_t stored;
  };
  for (const auto &c : {Case{"0", 10}, Case{"150", 100}, Case{"\"+50\"", 50}}) {
    EXPECT_EQ(set("/fanspeed", c.param), OK) << c.param;
    EXPECT_EQ(read(store->hw_config).fans_speed, c.stored) << c.param;
  }
  EXPECT_EQ(set("/fanspeed", "null"), failed("Missing param"));
}

TEST_F(SettingsTest, ShutdownAndOperatingTemperaturesLimitEachOther) {
  struct Case {
    std::string route;
    std::string param;
    float operating_before;
    float shutdown_before;
    float operating;
    float shutdown;
  };
  for (const auto &c : {Case{"/shutdowntemp", "70", 80.0F, 85.0F, 65.0F, 70.0F},
                        Case{"/shutdowntemp", "120", 80.0F, 85.0F, 80.0F, 100.0F},
                        Case{"/shutdowntemp", "30", 80.0F, 85.0F, 55.0F, 60.0F},
                        // Below 5 the difference does not wrap: the operating temperature stays below.
                        Case{"/shutdowntemp", "3", 80.0F, 85.0F, 55.0F, 60.0F},
                        Case{"/autotune/operatingtemp", "40", 60.0F, 85.0F, 55.0F, 85.0F},
                        Case{"/autotune/operatingtemp", "99", 60.0F, 90.0F, 85.0F, 90.0F}}) {
    runner.run([&]() -> boost::asio::awaitable<void> {
      (co_await ctx.autotune_config->write())->operating_temp = c.operating_before;
      (co_await store->hw_config.write())->shutdown_temp = c.shutdown_before;
    }());
    EXPECT_EQ(set(c.route, c.param), OK);
    EXPECT_EQ(read(*ctx.autotune_config).operating_temp, c.operating) << c.route << " " << c.param;
    EXPECT_EQ(read(store->hw_config).shutdown_temp, c.shutdown) << c.route << " " << c.param;
  }
}

// Requests that run at once, forced into the order that broke the limit: the operating
// temperature request read the old shutdown temperature, the shutdown request stored its
// operating temperature, then the first one stored one above the new shutdown temperature.
TEST_F(SettingsTest, TemperatureRequestsAtOnceKeepTheOperatingTemperatureBelowShutdown) {
  runner.run([&]() -> boost::asio::awaitable<void> {
    (co_await ctx.autotune_config->write())->operating_temp = 80.0F;
    (co_await store->hw_config.write())->shutdown_temp = 90.0F;
  }());
  const auto replies =
      two_waiting(store->hw_config.try_write(), {"/autotune/operatingtemp", "/shutdowntemp"}, {"90", "70"});
  EXPECT_EQ(replies, std::pair(OK, OK));
  const float shutdown = read(store->hw_config).shutdown_temp;
  const float operating = read(*ctx.autotune_config).operating_temp;
  EXPECT_EQ(shutdown, 70.0F);
  EXPECT_LE(operating, shutdown - 5.0F);
  const auto stored = mu::config::load_autotune_config();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->operating_temp, operating);
}

// A settings file waits for the flash off the task worker: a local GET /summary is answered while
// the store's fsync is still held, and the store ends once the flash lets it through.
TEST_F(SettingsTest, ASlowFlashHoldsNoOtherRequest) {
  sim::SlowFlash flash(std::chrono::seconds(5));
  std::optional<std::string> stored;
  auto store_speed = [&]() -> boost::asio::awaitable<void> {
    HttpRequest request{.method = "POST", .path = "/fanspeed"};
    request.body = std::make_shared<StringBody>(R"({"password":"","param":"50"})");
    const auto reply = co_await handle_request(request, ctx, boost::asio::ip::make_address("127.0.0.1"));
    stored = reply.body;
  };
  runner.spawn("store", store_speed());
  ASSERT_TRUE(runner.run_until([&] { return flash.waiting() > 0; }));
  EXPECT_TRUE(mu::lib::read_summary_response(get("/summary")).has_value());
  EXPECT_FALSE(stored.has_value());
  EXPECT_GT(flash.waiting(), 0U);
  flash.release();
  ASSERT_TRUE(runner.run_until([&] { return stored.has_value(); }));
  EXPECT_EQ(*stored, OK);
  EXPECT_EQ(mu::config::load_hw_config({}).fans_speed, 50U);
}

// A run start reads the hardware settings off the task worker: a local GET /summary is answered
// while the flash holds the read.
TEST_F(SettingsTest, AStartsSlowReadHoldsNoOtherRequest) {
  sim::SlowFlash flash(std::chrono::seconds(5), common::FlashStep::Read);
  bool started = false;
  auto start = [&]() -> boost::asio::awaitable<void> {
    auto supervisor = co_await ctx.miner_ctl->write();
    EXPECT_TRUE(co_await supervisor->start_miner());
    started = true;
  };
  runner.spawn("start", start());
  ASSERT_TRUE(runner.run_until([&] { return flash.held() > 0; }));
  EXPECT_TRUE(mu::lib::read_summary_response(get("/summary")).has_value());
  EXPECT_FALSE(started);
  EXPECT_GT(flash.waiting(), 0U);
  flash.release();
  ASSERT_TRUE(runner.run_until([&] { return started; }));
  auto stop = [&]() -> boost::asio::awaitable<void> {
    auto supervisor = co_await ctx.miner_ctl->write();
    co_await supervisor->stop_miner();
  };
  runner.run(stop());
}

// Two requests to enable the autotune, both read before either stores: the second must not take
// the first one's new task for one left running and disable it.
TEST_F(SettingsTest, TwoRequestsToEnableTheAutotuneLeaveItRunning) {
  ctx.autotune_options.api.port = 1; // nothing answers: the task only runs
  ctx.autotune_options.refresh_period = std::chrono::hours(24);
  ctx.autotune_options.step_period = std::chrono::hours(24);
  const auto replies = two_waiting(store->global_config.try_write(), {"/autotune", "/autotune"}, {"true", "true"});
  EXPECT_EQ(replies, std::pair(OK, OK));
  EXPECT_TRUE(read(store->global_config).autotune);
  runner.run_for(std::chrono::milliseconds(50)); // room for a wrong stop of the first task
  EXPECT_EQ(get("/autotune"), "true\n");
  // Nothing outlives the test.
  EXPECT_EQ(set("/autotune", "false"), OK);
  EXPECT_TRUE(runner.run_until([&] { return get("/autotune") == "false\n"; }));
}

// A speed set from another machine takes the fans from AutoFan: the autotune stops and is stored
// off. The local farm tool's speed leaves it running.
TEST_F(SettingsTest, FanSpeedFromAnotherPeerSwitchesAutoFanOff) {
  ctx.autotune_options.api.port = 1; // nothing answers: the task only runs
  ctx.autotune_options.refresh_period = std::chrono::hours(24);
  ctx.autotune_options.step_period = std::chrono::hours(24);
  const auto autotune_running = [this] {
    return runner.run([this]() -> boost::asio::awaitable<bool> {
      auto slot = co_await ctx.autotune_slot->write();
      const auto waited = co_await wait_last_cmd(*slot);
      co_return !waited.has_value();
    }());
  };
  EXPECT_EQ(set("/autotune/algo", "\"AutoFan\""), OK);
  EXPECT_EQ(set("/autotune", "true"), OK);
  ASSERT_TRUE(autotune_running());

  EXPECT_EQ(set("/fanspeed", "60"), OK);
  runner.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(autotune_running());
  EXPECT_TRUE(read(store->global_config).autotune);

  EXPECT_EQ(post("/fanspeed", R"({"password":"secret","param":70})", "192.0.2.7"), OK);
  EXPECT_EQ(read(store->hw_config).fans_speed, 70U);
  EXPECT_FALSE(read(store->global_config).autotune);
  EXPECT_TRUE(runner.run_until([&] { return !autotune_running(); }));
  std::ifstream file(platform::path("/etc/kestrom.toml"));
  const auto stored = mu::config::parse_global_config_toml(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->autotune);
}

TEST_F(SettingsTest, AutotuneMessages) {
  EXPECT_EQ(set("/autotune/algo", "\"Temp\""), OK);
  auto rx = runner.run([this]() -> boost::asio::awaitable<common::Receiver<autotune::AutotuneMsg>> {
    auto held = co_await ctx.autotune_rx->write();
    co_return std::move(**held);
  }());
  const auto got = runner.next(rx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, autotune::AutotuneMsg(autotune::SetAlgorithm{mu::config::AutotuneAlgorithm::Temp}));
  EXPECT_EQ(set("/autotune/algo", "\"Fast\""),
            failed("unknown variant `Fast`, expected one of `AutoFan`, `Temp`, `Power`, `FindMinVoltage`, `ChipTune`"));
  // Already off: nothing happens.
  EXPECT_EQ(set("/autotune", "false"), OK);
  EXPECT_FALSE(rx.try_recv().has_value());
  // Closed channel.
  { auto gone = std::move(rx); }
  EXPECT_EQ(set("/autotune/algo", "\"Power\""), failed("sending on a closed channel"));
}

// While autotune is off nothing takes the algorithm's messages: ten wait for the next task, and
// the eleventh is refused at once instead of waiting for ever.
TEST_F(SettingsTest, AnAlgorithmChangeBeyondTheQueueIsRefused) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(set("/autotune/algo", "\"Temp\""), OK);
  }
  EXPECT_EQ(set("/autotune/algo", "\"Power\""), failed("autotune request queue is full"));
}

} // namespace
} // namespace kestrom::api::test
