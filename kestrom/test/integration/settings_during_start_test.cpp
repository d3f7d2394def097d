// Settings the API changes while a run starts on the simulated machine. A start reads its
// settings files and puts what it read into the store; a change sets the store and then stores
// its file, with the flash holding each fsync here until the test lets it go. Whatever a start
// read meanwhile, a change the API confirmed is what the store, the run and the file hold.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/store.hpp"
#include "fans/fans.hpp"
#include "kestrom/api/request.hpp"
#include "kestrom/api/supervisor.hpp"
#include "kestrom/minerctl/run_start.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "platform/path.hpp"
#include "platform_sim/system_commands.hpp"
#include "sim/log_capture.hpp"
#include "sim/machine.hpp"
#include "sim/pool/test_pool.hpp"
#include "sim/scratch_root.hpp"
#include "sim/slow_flash.hpp"
#include "stand_in_loop.hpp"

namespace kestrom::minerctl {
namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;
using namespace std::chrono_literals;

const std::string OK = "{\"result\":true,\"error\":null}\n";
// Nothing listens there: a run that mines with it never reaches a pool.
const std::string OLD_POOL = "127.0.0.1:9";
// The flash holds every fsync until the test lets it go.
constexpr auto HELD = 120s;
// How long a start is given to read a file that a change has not reached yet. A start that
// waits for the change reads nothing meanwhile, and its case does not depend on this.
constexpr auto CHANCE = 2s;

class SettingsDuringStartTest : public ::testing::Test {
protected:
  SettingsDuringStartTest() {
    std::filesystem::create_directories(platform::path("/etc/miner"));
    auto pool = sim::pool::TestPool::start(runner_.io().get_executor());
    EXPECT_TRUE(pool);
    pool_ = std::move(*pool);
    mu::config::GlobalConfig pools{.stratum_configs = {{OLD_POOL, "farm.rig", "x"}},
                                   .path = platform::path("/etc/miner/pools.toml").string()};
    EXPECT_TRUE(mu::config::store_global_config(pools));
    cli_.config = pools.path;

    machine_ = std::make_unique<sim::SimMachine>(test::boards({0}, sim::chain::ChipFamily::Bm1366, 4));
    auto opened = runner_.run(fans::open_fans(runner_.blocking()));
    auto fan_record = std::make_shared<fans::Fans>(std::move(*opened->try_write().value()));
    store_ = kestrom::test_support::make_store({}, machine_->peripherals().leds, std::move(fan_record));
    auto loaded = mu::config::load_global_config(cli_);
    EXPECT_TRUE(loaded);
    *store_->global_config.try_write().value() = *loaded;

    made_.emplace(api::new_api_context({runner_.io().get_executor(), requests_, commands_, nullptr}, cli_, store_,
                                       mu::config::AutotuneConfig{}));
    auto loop = [script = script_](std::shared_ptr<controller::MinerController> ctrl, Cell<MinerState> state,
                                   controller::ChainFamily family) {
      return test::stand_in_loop(script, std::move(ctrl), std::move(state), family);
    };
    // A start the test holds before Mining waits for it.
    RunServices services{machine_->platform(), runner_.blocking(), loop, 60000ms};
    made_->ctx.miner_ctl = api::make_miner_ctl(*made_, run_start_with(std::move(services)));
  }

  ~SettingsDuringStartTest() override {
    runner_.run([this]() -> asio::awaitable<void> {
      auto ctl = co_await ctx().miner_ctl->write();
      co_await ctl->stop_miner();
    }());
  }

  api::ApiContext &ctx() { return made_->ctx; }

  // A POST from the local host, in the background; its reply lands in `reply`.
  void post(std::string route, std::string param, std::optional<std::string> &reply) {
    runner_.spawn(route, [this, route, param, &reply]() -> asio::awaitable<void> {
      api::HttpRequest request{.method = "POST", .path = route};
      request.body = std::make_shared<api::StringBody>(R"({"password":"","param":)" + param + "}");
      const auto response = co_await api::handle_request(request, ctx(), asio::ip::make_address("127.0.0.1"));
      reply = response.body;
    });
  }

  // A mining start in the background, under the supervisor's lock as the API's are.
  void start_in_background() {
    runner_.spawn("start", [this]() -> asio::awaitable<void> {
      auto ctl = co_await ctx().miner_ctl->write();
      const auto result = co_await ctl->start_miner();
      EXPECT_TRUE(result.has_value());
      started_ = true;
    });
  }

  // Until a writer waits for `lock` behind the read side a store holds: a start that read the
  // file before the store reached it and now puts what it read into the store.
  template <typename T> void let_a_start_read_into(common::AsyncRwLock<T> &lock) {
    (void)runner_.run_until([&lock] { return !lock.try_read().has_value(); }, CHANCE);
  }

  // Once the jobs queued on the request pool so far have ended (the fsync the flash holds keeps
  // one of its two threads), and the tasks they woke have gone as far as they can.
  void let_the_pool_catch_up() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(requests_->post([done] { done->store(true); }));
    ASSERT_TRUE(runner_.run_until([&] { return done->load(); }));
    runner_.poll();
  }

  // Until every reply is in and the start has ended; each reply a success.
  void finish(std::initializer_list<const std::optional<std::string> *> replies) {
    ASSERT_TRUE(runner_.run_until(
        [&] {
          return started_ && std::all_of(replies.begin(), replies.end(), [](const auto *r) { return r->has_value(); });
        },
        60s));
    for (const auto *reply : replies) {
      EXPECT_EQ(**reply, OK);
    }
  }

  // The store and the file hold `expected`; the run's pool client signs in with it at the test
  // pool.
  void expect_pools(const mu::config::GlobalConfig &expected) {
    const auto entries = [](const mu::config::GlobalConfig &config) {
      std::vector<std::string> texts;
      for (const auto &entry : config.stratum_configs) {
        texts.push_back(mu::config::debug(entry));
      }
      return texts;
    };
    const auto held = *store_->global_config.try_read().value();
    EXPECT_EQ(entries(held), entries(expected));
    EXPECT_EQ(held.unique_worker_id, expected.unique_worker_id);
    const auto stored = mu::config::load_global_config(cli_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(entries(*stored), entries(expected));
    EXPECT_EQ(stored->unique_worker_id, expected.unique_worker_id);
    EXPECT_TRUE(signed_in(mu::config::worker_login(expected)))
        << "the run's pool client never signed in as " << mu::config::worker_login(expected);
  }

  // Until a test pool has signed `login` in.
  bool signed_in(const std::string &login) {
    const std::string line_end = "authorized worker \"" + login + "\"";
    return runner_.run_until(
        [&] {
          const auto lines = pool_log_.texts(spdlog::level::info);
          return std::any_of(lines.begin(), lines.end(),
                             [&](const std::string &line) { return line.ends_with(line_end); });
        },
        30s);
  }

  // The stand-in loop waits at `at` from now on, until the returned sender sends or goes.
  common::Sender<bool> hold_the_loop(test::StandInLoop::HoldAt at) {
    auto [let_go, hold] = common::channel<bool>(1);
    script_->hold.emplace(std::move(hold));
    script_->hold_at = at;
    return std::move(let_go);
  }

  // A pool change to the test pool while the loop is held, and so is the supervisor: it answers
  // all the same.
  void change_pools_while_held(std::optional<std::string> &reply) {
    ASSERT_TRUE(runner_.run_until([&] { return script_->held.load(); }));
    post("/coin", pool_param(pool_->url()), reply);
    ASSERT_TRUE(runner_.run_until([&] { return reply.has_value(); })) << "no answer while the supervisor is busy";
    EXPECT_EQ(*reply, OK);
    EXPECT_TRUE(script_->held);
    EXPECT_FALSE(ctx().miner_ctl->try_write().has_value());
  }

  [[nodiscard]] std::string pool_param(const std::string &pool) const {
    return R"({"coin":"btc","stratum_configs":[{"pool":")" + pool + R"(","login":"farm.rig","password":"x"}]})";
  }

  sim::ScratchRoot root_;
  const common::ScaledClock scaled_{10};
  kestrom::test_support::Runner runner_;
  sim::LogCapture pool_log_{"sim::pool"};
  std::unique_ptr<sim::pool::TestPool> pool_;
  mu::config::MinerCLI cli_;
  std::unique_ptr<sim::SimMachine> machine_;
  std::shared_ptr<mu::data::MinerData> store_;
  std::shared_ptr<platform::RequestPool> requests_ = std::make_shared<platform::RequestPool>(2, 16);
  std::shared_ptr<platform_sim::SimCommands> commands_ = std::make_shared<platform_sim::SimCommands>();
  std::shared_ptr<test::StandInLoop> script_ = std::make_shared<test::StandInLoop>();
  std::optional<api::NewApiContext> made_;
  bool started_ = false;
};

// A start reads the pools file while a pool change is on its way to it: the run mines with the
// new pools, and the store keeps them.
TEST_F(SettingsDuringStartTest, APoolChangeStoredWhileAStartReadsIsKept) {
  sim::SlowFlash flash(HELD);
  std::optional<std::string> coin;
  post("/coin", pool_param(pool_->url()), coin);
  ASSERT_TRUE(runner_.run_until([&] { return flash.waiting() > 0; }));
  start_in_background();
  let_a_start_read_into(store_->global_config);
  flash.release();
  finish({&coin});
  expect_pools({.stratum_configs = {{pool_->url(), "farm.rig", "x"}}});
}

// A worker-id change is on its way to the file when a start reads it, and a pool change follows
// during the start: both stay.
TEST_F(SettingsDuringStartTest, AWorkerIdChangeThenAPoolChangeDuringAStartAreBothKept) {
  sim::SlowFlash flash(HELD);
  std::optional<std::string> id;
  std::optional<std::string> coin;
  post("/id", "\"true\"", id);
  ASSERT_TRUE(runner_.run_until([&] { return flash.waiting() > 0; }));
  start_in_background();
  let_a_start_read_into(store_->global_config);
  post("/coin", pool_param(pool_->url()), coin);
  flash.release();
  finish({&id, &coin});
  expect_pools({.stratum_configs = {{pool_->url(), "farm.rig", "x"}}, .unique_worker_id = true});
}

// Two fan speeds: the first on its way to the file, the second waiting for it, when a start
// reads the file. The last one is what the store, the file and the fans hold.
TEST_F(SettingsDuringStartTest, TwoFanChangesDuringAStartKeepTheLast) {
  sim::LogCapture config_log("miner_utils::config");
  sim::SlowFlash flash(HELD);
  std::optional<std::string> first;
  std::optional<std::string> second;
  post("/fanspeed", "60", first);
  ASSERT_TRUE(runner_.run_until([&] { return flash.waiting() > 0; }));
  post("/fanspeed", "70", second);
  ASSERT_TRUE(runner_.run_until([&] { return !store_->hw_config.try_read().has_value(); }));
  start_in_background();
  // A start that reads the hardware file now goes on to the pools file, then puts what it read
  // into the store.
  const bool reading = runner_.run_until(
      [&] {
        const auto lines = config_log.texts(spdlog::level::info);
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string &line) { return line.starts_with("Using input file: "); });
      },
      CHANCE);
  if (reading) {
    let_the_pool_catch_up();
  }
  flash.release();
  finish({&first, &second});
  EXPECT_EQ(store_->hw_config.try_read().value()->fans_speed, 70U);
  EXPECT_EQ(mu::config::load_hw_config({}).fans_speed, 70U);
  EXPECT_EQ(machine_->peripherals().fans.output(1, "duty_cycle"), std::to_string(fans::duty_for_percent(70)));
}

// The run's pool client already works with a pool when a pool change comes during the start:
// the change answers before the start ends, and the run, once started, signs in to the new pool.
TEST_F(SettingsDuringStartTest, APoolChangeDuringAStartAnswersBeforeItEndsAndTheRunSignsInToTheNewPool) {
  auto old_pool = sim::pool::TestPool::start(runner_.io().get_executor());
  ASSERT_TRUE(old_pool);
  mu::config::GlobalConfig old_pools{.stratum_configs = {{(*old_pool)->url(), "farm.old", "x"}},
                                     .path = platform::path("/etc/miner/pools.toml").string()};
  ASSERT_TRUE(mu::config::store_global_config(old_pools));
  auto let_go = hold_the_loop(test::StandInLoop::HoldAt::BeforeMining);
  start_in_background();
  ASSERT_TRUE(signed_in("farm.old"));
  std::optional<std::string> coin;
  change_pools_while_held(coin);
  EXPECT_FALSE(started_);
  ASSERT_TRUE(let_go.try_send(true));
  finish({&coin});
  expect_pools({.stratum_configs = {{pool_->url(), "farm.rig", "x"}}});
}

// A pool change while a stop tears the run down answers before the stop ends; the next run signs
// in to the new pool.
TEST_F(SettingsDuringStartTest, APoolChangeDuringAStopAnswersBeforeItEndsAndTheNextRunTakesIt) {
  start_in_background();
  finish({});
  auto let_go = hold_the_loop(test::StandInLoop::HoldAt::AtShutdown);
  bool stopped = false;
  runner_.spawn("stop", [this, &stopped]() -> asio::awaitable<void> {
    auto ctl = co_await ctx().miner_ctl->write();
    co_await ctl->stop_miner();
    stopped = true;
  });
  std::optional<std::string> coin;
  change_pools_while_held(coin);
  EXPECT_FALSE(stopped);
  ASSERT_TRUE(let_go.try_send(true));
  ASSERT_TRUE(runner_.run_until([&] { return stopped; }));
  started_ = false;
  start_in_background();
  finish({&coin});
  expect_pools({.stratum_configs = {{pool_->url(), "farm.rig", "x"}}});
}

} // namespace
} // namespace kestrom::minerctl
