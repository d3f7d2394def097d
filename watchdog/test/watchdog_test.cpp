/*
 * Tests watchdog start-up and the keep-alive thread against a simulated device and a process table
 * kept under a scratch root. The record tests check identity_text and the debug and display forms.
 * ProcessKillTest forks children and writes their comm files, so the kill in start_watchdog acts
 * on real pids. Tests that start the thread end it by making keep-alives fail with ENODEV and then
 * waiting for the device to close, so no thread outlives its fixture.
 */
#include "watchdog/watchdog.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "platform/path.hpp"
#include "platform_sim/devices.hpp"
#include "sim/log_capture.hpp"
#include "sim/scratch_root.hpp"
#include "watchdog/process_table.hpp"
#include "watchdog/wd_thread.hpp"

namespace {

using namespace std::chrono_literals;
using watchdog::WatchdogError;

// Copies at most 32 bytes and leaves the rest zero, so a short name becomes a NUL-padded record.
std::array<std::uint8_t, 32> identity(std::string_view bytes) {
  std::array<std::uint8_t, 32> id{};
  std::memcpy(id.data(), bytes.data(), std::min(bytes.size(), id.size()));
  return id;
}

TEST(WatchdogRecordsTest, IdentityText) {
  struct Case {
    std::string_view bytes;
    std::string text;
  };
  using namespace std::string_view_literals;
  // The last three cases hold byte sequences that are not valid UTF-8, so each renders as the
  // generic name instead of being trimmed.
  for (const auto &[bytes, text] :
       {Case{"STM32 IWDG"sv, "STM32 IWDG"}, Case{"\0\0name\0"sv, "name"}, Case{""sv, ""},
        Case{"caf\xC3\xA9"sv, "caf\xC3\xA9"}, Case{"bad \xFF name"sv, "GENERIC WATCHDOG"},
        Case{"cut \xC3"sv, "GENERIC WATCHDOG"}, Case{"\xED\xA0\x80"sv, "GENERIC WATCHDOG"}}) {
    EXPECT_EQ(watchdog::identity_text(identity(bytes)), text);
  }
}

TEST(WatchdogRecordsTest, DebugForms) {
  // 0x8180 prints as 33152, and identity prints all 32 bytes: 'A' and 'B' as 65 and 66, then
  // zeros.
  watchdog::WatchdogInfo info{0x8180, 1, identity("AB")};
  EXPECT_EQ(debug(info), "WatchdogInfo { options: 33152, firmware_version: 1, identity: [65, 66, 0, 0, 0, 0, 0, 0, "
                         "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }");
  const WatchdogError ioctl{WatchdogError::Kind::WdIoctlError, std::error_code(ENOTTY, std::system_category())};
  EXPECT_EQ(debug(ioctl), "WdIoctlError(Sys(ENOTTY))");
  EXPECT_EQ(fmt::format("{}", ioctl), "ENOTTY: Inappropriate ioctl for device");
  const WatchdogError io{WatchdogError::Kind::StdIoError, std::error_code(ENOENT, std::system_category())};
  EXPECT_EQ(debug(io), "StdIoError(Os { errno: ENOENT, message: \"No such file or directory\" })");
  EXPECT_EQ(fmt::format("{}", io), "No such file or directory (os error 2)");
}

class WatchdogTest : public ::testing::Test {
protected:
  // Held in an optional so that a test can set another scale with emplace, which destroys the old
  // clock first.
  std::optional<common::ScaledClock> scaled_{std::in_place, 1000};

  sim::ScratchRoot root_;
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  std::shared_ptr<platform_sim::SimWatchdog> device_ = devices_->add_watchdog("/dev/watchdog");
  platform::Platform platform_ = devices_->platform();
};

TEST_F(WatchdogTest, StartsTheKeepAliveThreadWhichEndsOnlyWhenTheDeviceIsGone) {
  sim::LogCapture watchdog_log("watchdog");
  sim::LogCapture thread_log("miner_utils::wd_thread");
  // Requests count from 1. The third keep-alive fails with EIO and is retried, and the fifth fails
  // with ENODEV and ends the thread, so 3 of 5 requests succeed.
  device_->set_info({0x8180, 0, identity("Simulated Watchdog\0\0")});
  device_->fail_keep_alive(3, std::error_code(EIO, std::system_category()));
  device_->fail_keep_alive(5, std::error_code(ENODEV, std::system_category()));

  ASSERT_TRUE(watchdog::start_watchdog(platform_));
  EXPECT_EQ(device_->timeout(), 10s);
  // The thread is detached, so the test waits for the device to close to know that the thread has
  // returned.
  ASSERT_TRUE(device_->wait_for_close(5s));
  EXPECT_EQ(device_->keep_alives(), 3u);
  EXPECT_EQ(device_->keep_alive_requests(), 5u);
  EXPECT_EQ(thread_log.records(),
            (std::vector<sim::LogRecord>{{spdlog::level::err, "wd.start WdIoctlError(Sys(EIO))"},
                                         {spdlog::level::err, "wd.start WdIoctlError(Sys(ENODEV))"}}));
  EXPECT_EQ(watchdog_log.texts(spdlog::level::info), std::vector<std::string>{"Starting watchdog: Simulated Watchdog"});
  const auto debug = watchdog_log.texts(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(
      debug[0].starts_with("watchdog info: WatchdogInfo { options: 33152, firmware_version: 0, identity: [83, "));
}

// One failed keep-alive must not let the watchdog reset a machine whose daemon runs on: the
// thread tries again soon enough, at the real ratio of interval, retry and timeout. The thread
// sleeps in real time, so a loaded host may wake it late: the gap it must keep leaves 400 ms.
TEST_F(WatchdogTest, AFailedKeepAliveIsRetriedBeforeTheWatchdogExpires) {
  scaled_.emplace(5); // a 1.4 s interval, a 200 ms retry, a 2 s timeout
  sim::LogCapture thread_log("miner_utils::wd_thread");
  // Request 2 fails. Fed at 0, failing at 1.4 s and retried at 1.6 s, the device goes 1.6 s unfed,
  // which is 400 ms short of the 2 s timeout.
  device_->fail_keep_alive(2, std::error_code(EIO, std::system_category()));
  ASSERT_TRUE(device_->open().value()->set_timeout(watchdog::TIMEOUT));
  // Runs the loop directly rather than through start_watchdog, so the test can join it.
  std::thread keep_alive(miner_utils::wd_thread::watchdog_thread, device_->open().value(),
                         platform::scaled(watchdog::KEEP_ALIVE_INTERVAL), platform::scaled(watchdog::KEEP_ALIVE_RETRY));
  EXPECT_TRUE(device_->wait_for_keep_alives(3, 5s));
  EXPECT_FALSE(device_->expired_at()) << "fed in time";
  EXPECT_TRUE(device_->is_open());
  EXPECT_EQ(thread_log.texts(spdlog::level::err), std::vector<std::string>{"wd.start WdIoctlError(Sys(EIO))"});

  // From here every keep-alive fails with ENODEV, which device_gone treats as final, so the join
  // returns.
  device_->fail(platform_sim::WatchdogRequest::KeepAlive, std::error_code(ENODEV, std::system_category()));
  keep_alive.join();
  EXPECT_FALSE(device_->is_open());
  const common::ManualClock clock;
  // Moving time past the scaled timeout with no feed shows that the device would now expire.
  clock.advance(platform::scaled(watchdog::TIMEOUT) + 1ms);
  EXPECT_TRUE(device_->expired_at()) << "nobody feeds it any more";
}

TEST_F(WatchdogTest, StartFailuresCloseTheDevice) {
  // Each failure makes start_watchdog return before any thread is created, and the device it
  // opened is closed again.
  device_->fail(platform_sim::WatchdogRequest::SetTimeout, std::error_code(EINVAL, std::system_category()));
  auto started = watchdog::start_watchdog(platform_);
  ASSERT_FALSE(started);
  EXPECT_EQ(debug(started.error()), "WdIoctlError(Sys(EINVAL))");
  EXPECT_FALSE(device_->is_open());

  device_->fail(platform_sim::WatchdogRequest::GetSupport, std::error_code(ENOTTY, std::system_category()));
  started = watchdog::start_watchdog(platform_);
  ASSERT_FALSE(started);
  EXPECT_EQ(debug(started.error()), "WdIoctlError(Sys(ENOTTY))");
  EXPECT_FALSE(device_->is_open());

  // A platform with no watchdog device makes the open fail with ENOENT, which is reported as
  // StdIoError.
  started = watchdog::start_watchdog(platform_sim::Devices::create()->platform());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, WatchdogError::Kind::StdIoError);
  EXPECT_EQ(started.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(WatchdogTest, AThreadThatCannotReadTheRecordSendsNothing) {
  sim::LogCapture thread_log("miner_utils::wd_thread");
  // This identity is not valid UTF-8, but the failed support request returns before identity_text
  // or any keep-alive runs.
  device_->set_info({0, 0, identity("\xFF\xFE")});
  device_->fail(platform_sim::WatchdogRequest::GetSupport, std::error_code(EIO, std::system_category()));
  miner_utils::wd_thread::watchdog_thread(device_->open().value(), 1ms, 1ms);
  EXPECT_EQ(device_->keep_alive_requests(), 0u);
  EXPECT_FALSE(device_->is_open());
  EXPECT_EQ(thread_log.texts(spdlog::level::err), std::vector<std::string>{"wd.start WdIoctlError(Sys(EIO))"});
}

// Children of this test stand for the running processes; the process table under the scratch
// root names them.
class ProcessKillTest : public WatchdogTest {
protected:
  // Kills and reaps every child still listed, so no paused child outlives the test; killed() drops
  // reaped pids so none is waited on twice.
  void TearDown() override {
    for (const auto pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    WatchdogTest::TearDown();
  }

  pid_t spawn(const std::string &name) {
    const pid_t pid = ::fork();
    // The child pauses forever and never returns into the test code; only a signal ends it.
    if (pid == 0) {
      while (true) {
        ::pause();
      }
    }
    children_.push_back(pid);
    const auto dir = platform::path("/proc") / std::to_string(pid);
    std::filesystem::create_directories(dir);
    // The comm file under the scratch root gives the child the name the process table reports.
    std::ofstream(dir / "comm") << name << '\n';
    return pid;
  }

  // Whether `pid` has ended by SIGKILL, waiting up to `within` for a signal already sent: on a
  // loaded machine a killed child can take a while to end. An ended child is reaped and forgotten.
  bool killed(pid_t pid, std::chrono::milliseconds within = 0ms) {
    for (auto waited = 0ms;; waited += 1ms) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children_, pid);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      if (waited >= within) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::vector<pid_t> children_;
};

TEST_F(ProcessKillTest, OnlyTheFirstExactWatchdogIsKilled) {
  sim::LogCapture log("watchdog");
  const auto longer = spawn("watchdogd");
  const auto first = spawn("watchdog");
  const auto second = spawn("watchdog");
  // A self entry beside the children does not add to the table, which still counts three.
  std::filesystem::create_directories(platform::path("/proc/self"));
  EXPECT_EQ(watchdog::read_process_table().size(), 3u);

  ASSERT_TRUE(watchdog::start_watchdog(platform_));
  ASSERT_TRUE(device_->wait_for_keep_alives(1, 5s));
  device_->fail(platform_sim::WatchdogRequest::KeepAlive, std::error_code(ENODEV, std::system_category()));
  ASSERT_TRUE(device_->wait_for_close(5s));

  // The test expects the lower pid of the two exact names to be killed, and the other one and the
  // longer name to keep running.
  const auto [low, high] = std::minmax(first, second);
  EXPECT_TRUE(killed(low, 10s));
  EXPECT_FALSE(killed(high));
  EXPECT_FALSE(killed(longer));
  auto debug = log.texts(spdlog::level::debug);
  debug.pop_back(); // the device record
  std::vector<std::string> expected;
  // Debug lines are expected for each listed pid up to the killed one and none after it, since the
  // kill ends the scan.
  for (const auto &process : watchdog::read_process_table()) {
    if (process.pid <= low) {
      expected.push_back(fmt::format("{} {}", process.pid, process.name));
    }
  }
  EXPECT_EQ(debug, expected);
}

TEST_F(ProcessKillTest, NoWatchdogProcessIsNoFailure) {
  const auto other = spawn("sshd");
  ASSERT_TRUE(watchdog::start_watchdog(platform_));
  device_->fail(platform_sim::WatchdogRequest::KeepAlive, std::error_code(ENODEV, std::system_category()));
  ASSERT_TRUE(device_->wait_for_close(5s));
  EXPECT_FALSE(killed(other));
}

} // namespace
