#include "fans/fans.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fans/sysfs_pwm.hpp"
#include "platform/sysfs.hpp"
#include "sim/fan_tree.hpp"
#include "sim/scratch_root.hpp"
#include "test_support/runner.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// An executor that calls `on_execute` whenever work is handed to it, on the thread that hands it
// over, before passing the work on to `Inner`: a task's resumption can be watched as it is posted.
template <typename Inner> class Watched {
public:
  Watched(Inner inner, const std::function<void()> *on_execute) : inner_(std::move(inner)), on_execute_(on_execute) {}

  template <typename Property>
  auto query(const Property &property) const -> decltype(asio::query(std::declval<const Inner &>(), property)) {
    return asio::query(inner_, property);
  }
  template <typename Property>
  auto require(const Property &property) const
      -> Watched<std::decay_t<decltype(asio::require(std::declval<const Inner &>(), property))>> {
    return {asio::require(inner_, property), on_execute_};
  }
  template <typename Property>
  auto prefer(const Property &property) const
      -> Watched<std::decay_t<decltype(asio::prefer(std::declval<const Inner &>(), property))>> {
    return {asio::prefer(inner_, property), on_execute_};
  }
  template <typename F> void execute(F &&work) const {
    (*on_execute_)();
    inner_.execute(std::forward<F>(work));
  }
  friend bool operator==(const Watched &a, const Watched &b) noexcept {
    return a.inner_ == b.inner_ && a.on_execute_ == b.on_execute_;
  }

private:
  Inner inner_;
  const std::function<void()> *on_execute_;
};

class FansTest : public ::testing::Test {
protected:
  fans::SharedFans open() { return runner_.run(fans::open_fans(runner_.blocking())); }

  std::expected<void, fans::FansError> set_fans(fans::Fans &fans, std::uint32_t percent) {
    return runner_.run(fans::set_fans(fans, percent));
  }

  std::optional<std::uint32_t> rpm(const fans::Fans &fans, unsigned fan) {
    runner_.run(fans::update_fan_rpm(fans, fan, std::chrono::seconds(2)));
    return fans.rpm[fan - 1]->read();
  }

  // An attribute that cannot be written: a folder in its place.
  static void block(const fs::path &file) {
    fs::remove(file);
    fs::create_directory(file);
  }

  sim::ScratchRoot root_;
  sim::FanTree tree_ = sim::FanTree::create();
  test_support::Runner runner_;
};

TEST_F(FansTest, SetFansWritesPeriodDutyAndEnable) {
  auto shared = open();
  auto &fans = *runner_.run(shared->write());
  for (const auto &[percent, duty] : {std::pair{0u, "0"}, std::pair{100u, "40000"}, std::pair{37u, "14800"}}) {
    ASSERT_TRUE(set_fans(fans, percent));
    for (unsigned fan = 1; fan <= 4; ++fan) {
      EXPECT_EQ(tree_.output(fan, "period"), "40000");
      EXPECT_EQ(tree_.output(fan, "duty_cycle"), duty) << percent;
      EXPECT_EQ(tree_.output(fan, "enable"), "1");
    }
    EXPECT_EQ(fans.speed, percent);
  }
  EXPECT_EQ(fans.outputs[1]->duty_ns, 14800u);
  // Existing channel folders are not exported again, but are unexported afterwards.
  EXPECT_EQ(tree_.unexported(8), "3");
  EXPECT_EQ(platform::sysfs::read(sim::FanTree::chip_dir(8) / "export").value(), "");
}

TEST_F(FansTest, APercentageAboveAHundredIsClamped) {
  auto shared = open();
  auto &fans = *runner_.run(shared->write());
  ASSERT_TRUE(set_fans(fans, 150));
  EXPECT_EQ(tree_.output(1, "duty_cycle"), "40000");
  EXPECT_EQ(fans.speed, 100u);
}

TEST_F(FansTest, WithoutOutputsTheSpeedIsStillRecorded) {
  fs::remove_all(sim::FanTree::chip_dir(8));
  auto shared = open();
  auto &fans = *runner_.run(shared->write());
  for (const auto &output : fans.outputs) {
    EXPECT_FALSE(output);
  }
  ASSERT_TRUE(set_fans(fans, 40));
  EXPECT_EQ(fans.speed, 40u);
}

// A failure ends the setting at that output: the ones before are set, the ones after untouched,
// and the speed stays what it was, whichever attribute failed.
TEST_F(FansTest, AFailingOutputStopsTheSetting) {
  for (const char *attribute : {"period", "duty_cycle", "enable"}) {
    sim::ScratchRoot root;
    const auto tree = sim::FanTree::create();
    auto shared = open();
    auto &fans = *runner_.run(shared->write());
    ASSERT_TRUE(set_fans(fans, 20));
    block(sim::FanTree::output_dir(2) / attribute);
    const auto set = set_fans(fans, 50);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, fans::FansError::Kind::SysfsPwm);
    EXPECT_EQ(set.error().pwm.io, std::errc::is_a_directory) << attribute;
    EXPECT_EQ(fans.speed, 20u);
    EXPECT_EQ(tree.output(1, "duty_cycle"), "20000");
    EXPECT_EQ(tree.output(3, "duty_cycle"), "8000");
    // Fan 2 was still unexported.
    EXPECT_EQ(tree.unexported(8), "1");
  }
  // The period goes first: with the duty cycle refused, it was written and enable was not.
  block(sim::FanTree::output_dir(1) / "duty_cycle");
  auto shared = open();
  EXPECT_FALSE(set_fans(*runner_.run(shared->write()), 30));
  EXPECT_EQ(tree_.output(1, "period"), "40000");
  EXPECT_EQ(tree_.output(1, "enable"), "");
}

TEST_F(FansTest, ExportAndUnexportFailures) {
  auto shared = open();
  auto &fans = *runner_.run(shared->write());

  // A missing channel folder is exported; the plain tree makes none, so the writes then fail.
  fs::remove_all(sim::FanTree::output_dir(1));
  auto set = set_fans(fans, 50);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().pwm.io, std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::sysfs::read(sim::FanTree::chip_dir(8) / "export").value(), "0");

  // An export that cannot be written is a failure, and nothing is unexported.
  block(sim::FanTree::chip_dir(8) / "export");
  set = set_fans(fans, 50);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().pwm.io, std::errc::is_a_directory);
  EXPECT_FALSE(fans.speed);

  // Both the body and the unexport fail: both errors, the unexport's first.
  fs::create_directories(sim::FanTree::output_dir(1));
  for (const char *attribute : {"period", "duty_cycle"}) {
    ASSERT_TRUE(platform::sysfs::write(sim::FanTree::output_dir(1) / attribute, "", platform::sysfs::Create::Yes));
  }
  block(sim::FanTree::output_dir(1) / "enable");
  block(sim::FanTree::chip_dir(8) / "unexport");
  set = set_fans(fans, 50);
  ASSERT_FALSE(set);
  EXPECT_EQ(fmt::format("{}", set.error()), "Unexpected: Failed unexporting due to:\nIs a directory (os error "
                                            "21)\nwhile handling:\nIs a directory (os error 21)");

  // Only the unexport fails: its error.
  fs::remove(sim::FanTree::output_dir(1) / "enable");
  ASSERT_TRUE(platform::sysfs::write(sim::FanTree::output_dir(1) / "enable", "", platform::sysfs::Create::Yes));
  set = set_fans(fans, 50);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().pwm.kind, fans::PwmError::Kind::Io);
  EXPECT_EQ(set.error().pwm.io, std::errc::is_a_directory);
}

TEST_F(FansTest, TachometerReadings) {
  auto shared = open();
  const auto &fans = *runner_.run(shared->read());
  tree_.set_capture_text(1, "10000000 5000000\n");
  tree_.set_capture_text(2, "  +10000000   5000000  \n");
  tree_.set_capture(3, 4294967295u, 1);
  tree_.set_capture(4, 0, 0);
  EXPECT_EQ(rpm(fans, 1), 3000u);
  EXPECT_EQ(rpm(fans, 2), 3000u);
  EXPECT_EQ(rpm(fans, 3), 6u);
  // A stopped or missing fan has no reading, not 4294967295 rpm.
  EXPECT_EQ(rpm(fans, 4), std::nullopt);

  // A malformed line clears the previous reading.
  tree_.set_capture_text(1, "10000000\n");
  EXPECT_EQ(rpm(fans, 1), std::nullopt);
  EXPECT_EQ(runner_.run(fans::read_fan_capture(fans.blocking, *fans.captures[0])).error().kind,
            fans::FansError::Kind::FailedCapture);
  fs::remove(sim::FanTree::capture_dir(2) / "capture");
  EXPECT_EQ(rpm(fans, 2), std::nullopt);
  EXPECT_EQ(runner_.run(fans::read_fan_capture(fans.blocking, *fans.captures[1])).error().pwm.io,
            std::errc::no_such_file_or_directory);
}

// A tachometer is read again only once its read before has ended, so that read's end must show by
// the time its result reaches the task: a tick that follows the result at once reads it again. The
// capture is a pipe that gets its line only once the task waits, so the pool's thread hands the
// result over, and the watch looks at the read's state right then.
TEST_F(FansTest, ATachometerReadHasEndedWhenItsResultIsHandedOver) {
  auto shared = open();
  const auto &fans = *runner_.run(shared->read());
  const auto capture = sim::FanTree::capture_dir(1) / "capture";
  fs::remove(capture);
  ASSERT_EQ(::mkfifo(capture.c_str(), 0600), 0);
  const auto test_thread = std::this_thread::get_id();
  std::atomic<int> handed_over{0};
  std::atomic<int> still_reading{0};
  const std::function<void()> on_execute = [&] {
    if (std::this_thread::get_id() != test_thread) {
      ++handed_over;
      still_reading += (*fans.reading)[0] ? 1 : 0;
    }
  };
  const Watched watched(runner_.io().get_executor(), &on_execute);
  runner_.spawn("fan 1", [&]() -> asio::awaitable<void> {
    auto update = fans::update_fan_rpm(fans, 1, std::chrono::seconds(5));
    co_await common::co_spawn(watched, std::move(update), asio::use_awaitable);
  });
  while (runner_.poll() > 0) {
  }
  const int writer = ::open(capture.c_str(), O_WRONLY); // once the read has opened the capture
  ASSERT_GE(writer, 0);
  constexpr std::string_view LINE = "15000000 7500000\n";
  EXPECT_EQ(::write(writer, LINE.data(), LINE.size()), static_cast<ssize_t>(LINE.size()));
  ::close(writer);
  EXPECT_TRUE(runner_.run_until([&] { return fans.rpm[0]->read().has_value(); }));
  EXPECT_EQ(fans.rpm[0]->read(), 2000u);
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(still_reading, 0) << "the result came while its read still showed as running";
}

TEST_F(FansTest, AMissingTachometerChipStaysAbsent) {
  fs::remove_all(sim::FanTree::chip_dir(0));
  tree_.set_capture(3, 10000000, 5000000);
  auto shared = open();
  const auto &fans = *runner_.run(shared->read());
  EXPECT_FALSE(fans.captures[0]);
  EXPECT_FALSE(fans.captures[1]);
  EXPECT_TRUE(fans.captures[2]);
  EXPECT_EQ(rpm(fans, 1), std::nullopt);
  EXPECT_EQ(rpm(fans, 3), 3000u);
  EXPECT_EQ(runner_.run(fans::open_fan_pwm(runner_.blocking(), 0, 0)).error().pwm.io,
            std::errc::no_such_file_or_directory);
}

} // namespace
