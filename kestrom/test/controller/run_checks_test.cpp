/*
 * Checks the run-time checks check_shutdown_temp and check_new_work on a controller built without
 * hardware. The fixture writes board entries straight into the controller's shared board data,
 * setting their temperatures, each sensor's last read time and the board's start time. The checks
 * then read that data and return either ok or a MinerError, logging stale readings at error level.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "kestrom/controller/run_checks.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::test {
namespace {

using miner_utils::api::MinerError;

class RunChecksTest : public ::testing::Test {
protected:
  // Board `hb` with `temps`, every sensor read `age` ago (never read when `age` is absent; the
  // board then started `age_never_read` ago).
  void set_temps(std::uint32_t hb, std::vector<float> temps, std::optional<std::chrono::seconds> age = 0s,
                 std::chrono::seconds age_never_read = 0s) {
    // One `now` is used for the start time and for every read time, so each age is exact.
    const auto now = common::Clock::now();
    auto boards = ctrl_->data->boards.try_write();
    auto &entry = (**boards)[hb];
    // emplace replaces any earlier entry for this slot, so a later call overwrites the board
    // instead of adding sensors to it.
    entry.emplace().index = hb;
    entry->created = now - (age ? *age : age_never_read);
    // Each sensor gets its own read time, all equal. Absent means the board has never been read,
    // and only its start time counts.
    entry->temp_read_at.assign(temps.size(), age ? std::optional(now - *age) : std::nullopt);
    entry->temps = std::move(temps);
  }

  [[nodiscard]] std::string temp_check() {
    const auto checked = runner_.run(check_shutdown_temp(ctrl_));
    return checked ? "ok" : fmt::format("{}", checked.error());
  }

  Runner runner_;
  std::shared_ptr<MinerController> ctrl_ = make_controller(runner_, make_store());
  sim::LogCapture log_{"kestrom::controller"};
};

// The limit is 85.0 and a reading passes when equal to it. The NaN does not hide the 85.1 on the
// same board. Once hb1 and hb2 are both over the limit, the error names 1.
TEST_F(RunChecksTest, AReadingStrictlyAboveTheLimitNamesTheLowestSlot) {
  EXPECT_EQ(temp_check(), "ok"); // no boards
  set_temps(0, {});
  set_temps(1, {70.0F, 85.0F});
  EXPECT_EQ(temp_check(), "ok"); // equal to the limit passes
  set_temps(2, {85.1F});
  EXPECT_EQ(temp_check(), "hb2 reached shutdown temp");
  set_temps(1, {std::nanf(""), 85.1F});
  const auto checked = runner_.run(check_shutdown_temp(ctrl_));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), MinerError::shutdown_temp_reached(1));
}

// A 59 s old reading passes and a 75 s old one fails. A single fresh sensor keeps the board fine
// even when another sensor's reading is 300 s old.
TEST_F(RunChecksTest, ABoardWithStaleTemperaturesCountsAsOverheated) {
  set_temps(0, {40.0F}, 59s);
  EXPECT_EQ(temp_check(), "ok");
  {
    // One sensor fresh is enough.
    auto boards = ctrl_->data->boards.try_write();
    (**boards)[0]->temps.push_back(40.0F);
    (**boards)[0]->temp_read_at.push_back(common::Clock::now() - 300s);
  }
  EXPECT_EQ(temp_check(), "ok");
  EXPECT_TRUE(log_.texts(spdlog::level::err).empty());

  set_temps(1, {40.0F, 40.0F}, 75s);
  EXPECT_EQ(temp_check(), "hb1 reached shutdown temp");
  set_temps(1, {40.0F}, std::nullopt, 30s); // a new board has a minute for its first reading
  EXPECT_EQ(temp_check(), "ok");
  set_temps(1, {40.0F}, std::nullopt, 61s);
  EXPECT_EQ(temp_check(), "hb1 reached shutdown temp");
  EXPECT_EQ(log_.texts(spdlog::level::err),
            (std::vector<std::string>{"hb1 temperatures stale: last reading 75 s ago",
                                      "hb1 temperatures stale: no reading in the 61 s since it started"}));
}

// The limit is strictly more than 300 s: 299 s passes, and so does a time after now. 300 s plus 1
// ns fails, with one error line logged.
TEST_F(RunChecksTest, NoNewWorkForMoreThan300sEndsTheRun) {
  const auto now = common::Clock::now();
  EXPECT_TRUE(runner_.run(check_new_work(now - std::chrono::seconds(299))));
  EXPECT_TRUE(runner_.run(check_new_work(now + std::chrono::seconds(10)))); // later than now: 0
  EXPECT_TRUE(log_.texts(spdlog::level::err).empty());
  const auto checked = runner_.run(check_new_work(now - std::chrono::seconds(300) - std::chrono::nanoseconds(1)));
  ASSERT_FALSE(checked);
  EXPECT_EQ(fmt::format("{}", checked.error()), "haven't received new work in the last 5min");
  EXPECT_EQ(log_.texts(spdlog::level::err), std::vector<std::string>{"haven't received new work. Exiting..."});
}

} // namespace
} // namespace kestrom::controller::test
