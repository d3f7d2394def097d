/*
 * Runs the autotune task against an HTTP stub standing in for the daemon's API. It then reads back
 * the shared config and the fan-speed POSTs the stub recorded. The fixture wires a control
 * channel, the shared config lock and a request pool into one AutotuneContext. Tests either spawn
 * autotune_run and steer it with Disable and SetAlgorithm messages, or call refresh,
 * post_fan_speed, autofan_step and set_autotune_algorithm directly on that context. Every state
 * check goes through config(), which returns a copy of the config taken under a read lock.
 */
#include "kestrom/autotune/autotune.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "../support/store.hpp"
#include "miner_utils_test/api_bodies.hpp"
#include "miner_utils_test/api_stub.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::autotune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using miner_utils::test::ApiStub;
using miner_utils::test::StubRequest;
using miner_utils::test::SummaryValues;
using spdlog::level::level_enum;

// Plays the daemon's API: the summary and temperatures the test sets, and every fan-speed POST
// answered with `fan_result`.
struct PlayedApi {
  SummaryValues summary;
  std::vector<float> temps{55.0F, 58.0F};
  bool fan_result = true;

  std::optional<std::string> answer(const StubRequest &r) const {
    // POSTs are answered before any target check, so fan_result decides every fan-speed reply;
    // unknown GET targets get an empty JSON array.
    if (r.method == "POST") {
      return miner_utils::test::json_response_body(fan_result);
    }
    if (r.target == "/summary") {
      return miner_utils::test::summary_body(summary);
    }
    if (r.target == "/temps" || r.target == "/voltages") {
      return miner_utils::test::hb_f32_body({temps});
    }
    return std::string("[]");
  }
};

std::vector<std::string> posted_speeds(const ApiStub &stub) {
  // Speeds come back in posting order, read from the JSON body's "param" string (for example
  // "48"); a POST to any target other than /fanspeed fails the test.
  std::vector<std::string> speeds;
  for (const auto &r : stub.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.target, "/fanspeed");
      speeds.push_back(nlohmann::json::parse(r.body).at("param").get<std::string>());
    }
  }
  return speeds;
}

class AutotuneTest : public ::testing::Test {
protected:
  AutotuneTest() {
    // The stub starts with a handler that answers nothing and gets the real one here, once api_
    // exists; the handler captures `this`, so it reads whatever the test later puts into api_.
    stub_.set_handler([this](const StubRequest &r) { return api_.answer(r); });
    // The control channel holds up to 10 messages; the sender is kept so tests can queue Disable
    // and SetAlgorithm.
    auto [tx, rx] = common::channel<AutotuneMsg>(10);
    control_tx_.emplace(std::move(tx));
    // The options point the API client at the stub's own port.
    ctx_.emplace(AutotuneContext{state_, std::move(rx), requests_, AutotuneOptions{{stub_.port(), 1s}, 20ms, 20ms}});
  }

  AutotuneConfig config() {
    // The state is passed as a coroutine parameter, so it lives in the coroutine frame for the
    // whole read; the value is copied out of the lock.
    return runner_.run(
        [](AutotuneState s) -> asio::awaitable<AutotuneConfig> { co_return *co_await s->read(); }(state_));
  }

  // Runs autotune in the background; the flag turns true when it has ended.
  const bool &start() {
    // ended_ turns true only after autotune_run returns; the returned reference stays valid for
    // the fixture's lifetime.
    runner_.spawn("autotune", [this]() -> asio::awaitable<void> {
      co_await autotune_run(*ctx_);
      ended_ = true;
    });
    return ended_;
  }

  sim::ScratchRoot root_;
  test_support::Runner runner_;
  std::shared_ptr<platform::RequestPool> requests_ = std::make_shared<platform::RequestPool>(1, 4);
  bool ended_ = false;
  PlayedApi api_;
  // Members initialise in declaration order, so runner_ must come before stub_, which needs
  // runner_.io().
  ApiStub stub_{runner_.io(), [](const StubRequest &) { return std::nullopt; }};
  // The same lock is shared by ctx_ and config(), so the test sees what the task writes.
  AutotuneState state_ = std::make_shared<common::AsyncRwLock<AutotuneConfig>>();
  std::optional<common::Sender<AutotuneMsg>> control_tx_;
  // Optional, so it can be built in the constructor once the channel's receiver exists.
  std::optional<AutotuneContext> ctx_;
};

TEST_F(AutotuneTest, StepsTheFansTowardTheOperatingTemperatureUntilDisabled) {
  sim::LogCapture log("kestrom::autotune");
  const auto &ended = start();
  // Hottest board 2 degrees below 60 with the fans at 50: each step asks for 48.
  ASSERT_TRUE(runner_.run_until([this] { return posted_speeds(stub_).size() >= 2; }));
  const auto stepped = posted_speeds(stub_);
  ASSERT_GE(stepped.size(), 2U);
  for (const auto &speed : stepped) {
    EXPECT_EQ(speed, "48");
  }
  EXPECT_FALSE(config().fan_hold);

  (void)control_tx_->try_send(Disable{});
  ASSERT_TRUE(runner_.run_until([&] { return ended; }, 30s));
  // Disabling posts 100 as its last speed and sets the fan hold.
  EXPECT_EQ(posted_speeds(stub_).back(), "100");
  EXPECT_TRUE(config().fan_hold);
  const auto info = log.texts(level_enum::info);
  EXPECT_EQ(info.front(), "starting autotune");
  EXPECT_EQ(info.back(), "disabling autotune");
  // The first step may come before the first refresh; then it had nothing to work on.
  for (const auto &e : log.texts(level_enum::err)) {
    EXPECT_EQ(e, "autofan error: Failed to retrieve summary");
  }
}

TEST_F(AutotuneTest, AnotherAlgorithmHoldsTheFansAndIsStored) {
  // The directory lets the algorithm be stored; the next test shows the outcome without it.
  std::filesystem::create_directories(platform::path("/etc/miner"));
  api_.temps = {60.0F}; // on target: AutoFan steps before the switch post nothing
  sim::LogCapture log("miner_utils");
  const auto &ended = start();
  (void)control_tx_->try_send(SetAlgorithm{AutotuneAlgorithm::Power});
  (void)control_tx_->try_send(Disable{});
  ASSERT_TRUE(runner_.run_until([&] { return ended; }, 30s));
  EXPECT_EQ(config().algo, AutotuneAlgorithm::Power);
  // Only the miner_utils logger is captured here, and its single info line is the algorithm
  // change.
  EXPECT_EQ(log.texts(level_enum::info), std::vector<std::string>{"algorithm changed to Power"});
  const auto stored = miner_utils::config::load_autotune_config();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->algo, AutotuneAlgorithm::Power);
  // Held at 100 for the switch and again for Disable; Power steps post nothing.
  for (const auto &speed : posted_speeds(stub_)) {
    EXPECT_EQ(speed, "100");
  }
}

TEST_F(AutotuneTest, AStoreThatFailsKeepsTheAlgorithmInMemory) {
  sim::LogCapture log("kestrom::autotune");
  // The store fails, yet the in-memory config still takes the new algorithm.
  const auto stored = runner_.run(set_autotune_algorithm(*ctx_, AutotuneAlgorithm::ChipTune));
  ASSERT_FALSE(stored); // no "/etc/miner"
  EXPECT_EQ(config().algo, AutotuneAlgorithm::ChipTune);
}

TEST_F(AutotuneTest, AClockChangeOfTheFirstBoardHoldsTheFans) {
  // With no earlier core clock, tuning_changed reports no change, so nothing is posted.
  runner_.run(refresh(*ctx_)); // records the values only
  EXPECT_TRUE(posted_speeds(stub_).empty());
  // A changed core clock on the next refresh holds the fans at 100 and records the new clock.
  api_.summary.core_clock_avg = 500.0F;
  runner_.run(refresh(*ctx_));
  EXPECT_EQ(posted_speeds(stub_), std::vector<std::string>{"100"});
  EXPECT_TRUE(config().fan_hold);
  EXPECT_EQ(config().last_core_clock_avg, 500.0F);

  // Three samples within a degree let the fans go again.
  runner_.run(refresh(*ctx_));
  EXPECT_FALSE(config().fan_hold);
  EXPECT_EQ(config().temp_history, (std::vector<float>{58.0F, 58.0F, 58.0F}));
}

TEST_F(AutotuneTest, AFanSpeedRefusedThreeTimesIsDropped) {
  api_.fan_result = false;
  const auto before = config().last_fan_update;
  // A refused speed is tried three times and then dropped, leaving the update time untouched.
  runner_.run(post_fan_speed(*ctx_, 70));
  EXPECT_EQ(posted_speeds(stub_), (std::vector<std::string>{"70", "70", "70"}));
  EXPECT_EQ(config().last_fan_update, before);

  api_.fan_result = true;
  // An accepted speed takes one POST and moves the update time forward.
  runner_.run(post_fan_speed(*ctx_, 70));
  EXPECT_EQ(posted_speeds(stub_).size(), 4U);
  EXPECT_GT(config().last_fan_update, before);
}

TEST_F(AutotuneTest, StepsFailWithoutTheApi) {
  sim::LogCapture log("kestrom::autotune");
  // No refresh has run, so the context has no summary yet.
  runner_.run(autofan_step(*ctx_));
  // A summary without a fan speed gives the second error.
  ctx_->summary = miner_utils::api::SummaryResponse{};
  runner_.run(autofan_step(*ctx_));
  EXPECT_EQ(log.texts(level_enum::err), (std::vector<std::string>{"autofan error: Failed to retrieve summary",
                                                                  "autofan error: Failed to retrieve fan speed"}));
}

} // namespace
} // namespace kestrom::autotune
