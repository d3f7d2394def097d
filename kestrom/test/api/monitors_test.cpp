#include "kestrom/api/monitors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/store.hpp"
#include "fans/fans.hpp"
#include "sim/fan_tree.hpp"
#include "sim/scratch_root.hpp"
#include "test_support/runner.hpp"

namespace kestrom::api::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fans 1 and 2 turning, fan 3 stopped (period 0), fan 4's tachometer hanging: its capture is a
// pipe nobody writes, so reading it blocks until the test lets it go. The readings get a window
// of WINDOW: long enough for the turning fans to be read on a loaded machine.
constexpr auto WINDOW = 500ms;

class FanMonitorTest : public ::testing::Test {
protected:
  FanMonitorTest() {
    tree_.set_capture(1, 15000000, 7500000);
    tree_.set_capture(2, 7500000, 3750000);
    tree_.set_capture(3, 0, 0);
    auto opened = runner_.run(fans::open_fans(runner_.blocking()));
    fans_ = std::make_shared<fans::Fans>(std::move(*opened->try_write().value()));
    std::filesystem::remove(hanging_);
    EXPECT_EQ(::mkfifo(hanging_.c_str(), 0600), 0);
    store_ = kestrom::test_support::make_store({}, nullptr, fans_);
  }
  ~FanMonitorTest() override {
    // Lets the blocked read end, and its abandoned task with it.
    const int writer = ::open(hanging_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
      ::close(writer);
    }
    runner_.run_for(50ms);
  }

  std::vector<std::optional<std::uint32_t>> rpms() const {
    std::vector<std::optional<std::uint32_t>> out;
    for (const auto &slot : fans_->rpm) {
      out.push_back(slot->read());
    }
    return out;
  }

  sim::ScratchRoot root_;
  sim::FanTree tree_ = sim::FanTree::create();
  std::filesystem::path hanging_ = sim::FanTree::capture_dir(4) / "capture";
  test_support::Runner runner_;
  std::shared_ptr<fans::Fans> fans_;
  std::shared_ptr<miner_utils::data::MinerData> store_;
};

TEST_F(FanMonitorTest, AHangingTachometerCostsOnlyItsOwnReading) {
  auto [done_tx, done_rx] = common::channel<bool>(1);
  const auto outcome = runner_.run(fan_rpm_monitor(store_, std::move(done_tx), WINDOW));
  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(rpms(), (std::vector<std::optional<std::uint32_t>>{2000, 4000, std::nullopt, std::nullopt}));
  EXPECT_EQ(done_rx.try_recv(), true);
}

TEST_F(FanMonitorTest, AHangingTachometerIsNotReadAgainUntilItsReadEnds) {
  auto [done_tx, done_rx] = common::channel<bool>(4);
  const std::vector<std::optional<std::uint32_t>> without_fan_4{2000, 4000, std::nullopt, std::nullopt};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(runner_.run(fan_rpm_monitor(store_, done_tx, WINDOW)).has_value());
    EXPECT_EQ(rpms(), without_fan_4);
  }
  EXPECT_TRUE((*fans_->reading)[3]);
  // The hanging read ends (an empty line): the next pass reads the tachometer again.
  const int writer = ::open(hanging_.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ::close(writer);
  EXPECT_TRUE(runner_.run_until([&] { return !(*fans_->reading)[3]; }));
  std::filesystem::remove(hanging_);
  tree_.set_capture(4, 30000000, 15000000);
  EXPECT_TRUE(runner_.run(fan_rpm_monitor(store_, done_tx, 2s)).has_value());
  EXPECT_EQ(rpms(), (std::vector<std::optional<std::uint32_t>>{2000, 4000, std::nullopt, 1000}));
}

TEST(HashrateHistory, AddsOnePointPerRunWithoutBoards) {
  sim::ScratchRoot root;
  test_support::Runner runner;
  const auto store = kestrom::test_support::make_store();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(runner.run(hashrate_history_task(store)).has_value());
  }
  const auto history = store->hashrate_history.try_read().value();
  ASSERT_EQ(history->size(), 2U);
  EXPECT_EQ(history->back().hashrate, 0.0F);
}

} // namespace
} // namespace kestrom::api::test
