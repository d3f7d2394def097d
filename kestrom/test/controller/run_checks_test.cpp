#include <gtest/gtest.h>

#include "controller_support.hpp"
#include "kestrom/controller/run_checks.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::test {
namespace {

using miner_utils::api::MinerError;

class RunChecksTest : public ::testing::Test {
protected:
  void set_temps(std::uint32_t hb, std::vector<float> temps) {
    auto boards = ctrl_->data->boards.try_write();
    auto &entry = (**boards)[hb];
    entry.emplace().index = hb;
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

TEST_F(RunChecksTest, NoNewWorkForMoreThan300sEndsTheRun) {
  const auto now = ctrl_->data->clock().now();
  EXPECT_TRUE(runner_.run(check_new_work(ctrl_, now - std::chrono::seconds(299))));
  EXPECT_TRUE(runner_.run(check_new_work(ctrl_, now + std::chrono::seconds(10)))); // later than now: 0
  EXPECT_TRUE(log_.texts(spdlog::level::err).empty());
  const auto checked =
      runner_.run(check_new_work(ctrl_, now - std::chrono::seconds(300) - std::chrono::nanoseconds(1)));
  ASSERT_FALSE(checked);
  EXPECT_EQ(fmt::format("{}", checked.error()), "haven't received new work in the last 5min");
  EXPECT_EQ(log_.texts(spdlog::level::err), std::vector<std::string>{"haven't received new work. Exiting..."});
}

} // namespace
} // namespace kestrom::controller::test
