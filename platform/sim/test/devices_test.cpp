/*
 * Tests the simulated device registry through the platform::Platform it hands out, the way the
 * platform code uses it. The fixture builds a fresh registry and Platform for each test and runs
 * serial-line coroutines on a test_support::Runner. The cases cover look-up under a changed root,
 * the watchdog's single holder and keep-alive counting, rpmsg-sdb mapping, eventfd signalling and
 * unmapping, recorded and failing serial writes, and command handlers.
 */
#include "platform_sim/devices.hpp"

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/runner.hpp"

#include "platform/path.hpp"

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

class SimDevicesTest : public ::testing::Test {
protected:
  // Restores the root so a set_root made in one test cannot affect later tests.
  void TearDown() override { platform::set_root("/"); }

  std::expected<void, platform::Error> write(platform::SerialLine &line, std::string text) {
    // The runner drives the write coroutine to completion and returns its result.
    return runner_.run(line.write(std::move(text)));
  }

  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  // Declared after devices_, so the registry exists when platform() is called.
  platform::Platform platform_ = devices_->platform();
  test_support::Runner runner_;
};

TEST_F(SimDevicesTest, DevicesAreFoundUnderTheCurrentRoot) {
  auto bus = devices_->add_i2c_bus("/dev/i2c-1");
  devices_->add_gpio_chip("/dev/gpiochip4", 16);
  devices_->add_serial_line("/dev/ttyRPMSG0");
  // The root changes after the models are added. Opens through platform::path still find them
  // because look-ups resolve against the root at call time.
  platform::set_root("/tmp/sim-root");

  EXPECT_TRUE(platform_.open_i2c_bus(platform::path("/dev/i2c-1")));
  EXPECT_TRUE(platform_.open_gpio_chip(platform::path("/dev/gpiochip4")));
  EXPECT_TRUE(platform_.open_serial_line(runner_.io().get_executor(), platform::path("/dev/ttyRPMSG0")));

  const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform_.open_i2c_bus(platform::path("/dev/i2c-2")).error().code, enoent);
  EXPECT_EQ(platform_.open_i2c_bus("/dev/i2c-1").error().code, enoent); // not under the root
  EXPECT_EQ(platform_.open_gpio_chip(platform::path("/dev/gpiochip9")).error().kind, platform::Error::Kind::GpioOpen);
  EXPECT_EQ(platform_.open_serial_line(runner_.io().get_executor(), platform::path("/dev/ttyRPMSG1")).error().code,
            enoent);
  EXPECT_EQ(platform_.open_watchdog(platform::path("/dev/watchdog")).error().code, enoent);
  EXPECT_EQ(platform_.open_rpmsg_sdb(platform::path("/dev/rpmsg-sdb")).error().code, enoent);
}

TEST_F(SimDevicesTest, WatchdogHasOneHolderAndCountsKeepAlives) {
  auto watchdog = devices_->add_watchdog("/dev/watchdog");
  auto device = platform_.open_watchdog(platform::path("/dev/watchdog"));
  ASSERT_TRUE(device);
  // The first handle is still held, so the second open is refused.
  EXPECT_EQ(platform_.open_watchdog(platform::path("/dev/watchdog")).error().code, std::errc::device_or_resource_busy);

  const auto info = (*device)->get_support();
  ASSERT_TRUE(info);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(info->identity.data())), "Simulated Watchdog");
  ASSERT_TRUE((*device)->set_timeout(std::chrono::seconds(10)));
  EXPECT_EQ(watchdog->timeout(), std::chrono::seconds(10));

  // The keep-alive thread is a plain thread of its own.
  std::thread keeper([&] {
    for (int i = 0; i < 3; ++i) {
      // A failing ASSERT here only returns from the lambda, ending the thread early.
      ASSERT_TRUE((*device)->keep_alive());
    }
  });
  // Waits up to 5 s, because the keeper thread runs concurrently.
  EXPECT_TRUE(watchdog->wait_for_keep_alives(3, milliseconds(5000)));
  keeper.join();
  EXPECT_EQ(watchdog->keep_alives(), 3u);

  watchdog->fail(platform_sim::WatchdogRequest::KeepAlive, std::make_error_code(std::errc::io_error));
  // The injected failure leaves the keep-alive count at 3.
  EXPECT_EQ((*device)->keep_alive().error().code, std::errc::io_error);
  EXPECT_EQ(watchdog->keep_alives(), 3u);

  // Destroying the handle closes the device, so a fresh open succeeds.
  device->reset();
  EXPECT_FALSE(watchdog->is_open());
  EXPECT_TRUE(platform_.open_watchdog(platform::path("/dev/watchdog")));
}

TEST_F(SimDevicesTest, RpmsgSdbMapsRegisteredBuffersAndSignalsTheirEventfds) {
  auto sdb = devices_->add_rpmsg_sdb("/dev/rpmsg-sdb");
  std::vector<std::int32_t> told;
  sdb->on_map([&](std::int32_t index, std::span<std::byte> buffer) {
    told.push_back(index);
    // Index 0 is mapped with 4096 bytes and index 1 with 1 << 20, which is 1048576.
    EXPECT_EQ(buffer.size(), index == 0 ? 4096u : 1u << 20);
  });
  auto device = platform_.open_rpmsg_sdb(platform::path("/dev/rpmsg-sdb"));
  ASSERT_TRUE(device);

  std::vector<platform::EventFd> events;
  std::vector<std::span<std::byte>> mapped;
  // Each index is registered and then mapped, because map attaches to the newest registration.
  for (std::int32_t index : {0, 1}) {
    events.push_back(platform::EventFd::create().value());
    ASSERT_TRUE((*device)->register_buffer(index, events.back()));
    auto buffer = (*device)->map(index == 0 ? 4096 : 1u << 20);
    ASSERT_TRUE(buffer);
    // mmap returns page-aligned memory.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 4096, 0u);
    mapped.push_back(*buffer);
  }
  EXPECT_EQ(sdb->registrations(), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(told, (std::vector<std::int32_t>{0, 1}));

  // Both ends see the same memory.
  std::memcpy(mapped[1].data(), "\x55\xAA", 2);
  // Byte 1 is the second byte copied in above.
  EXPECT_EQ(sdb->buffer(1)[1], std::byte{0xAA});

  ASSERT_TRUE(sdb->notify(1));
  // Only index 1's eventfd was signalled. Read with a zero timeout, its counter is 1 and the
  // other's is 0.
  EXPECT_EQ(events[1].read(milliseconds(0)).value(), 1u);
  EXPECT_EQ(events[0].read(milliseconds(0)).value(), 0u);

  // A mapping needs a registration of its own.
  EXPECT_EQ((*device)->map(4096).error().code, std::errc::invalid_argument);

  // The mappings outlive the handle, until they are unmapped.
  device->reset();
  // The first handle is gone, but mapping 0 is still reachable.
  EXPECT_EQ(sdb->buffer(0).size(), 4096u);
  auto again = platform_.open_rpmsg_sdb(platform::path("/dev/rpmsg-sdb"));
  ASSERT_TRUE(again);
  // A different handle can unmap these, because unmap matches by address and size.
  ASSERT_TRUE((*again)->unmap(mapped[1]));
  ASSERT_TRUE((*again)->unmap(mapped[0]));
  // The mapping is already gone, so a second unmap gets EINVAL.
  EXPECT_EQ((*again)->unmap(mapped[0]).error().code, std::errc::invalid_argument);
  // The indexes are listed in the order they were unmapped.
  EXPECT_EQ(sdb->unmapped(), (std::vector<std::int32_t>{1, 0}));
  EXPECT_TRUE(sdb->buffer(0).empty());
}

TEST_F(SimDevicesTest, RpmsgSdbRegistrationCanBeMadeToFail) {
  auto sdb = devices_->add_rpmsg_sdb("/dev/rpmsg-sdb");
  sdb->fail_register(3, std::make_error_code(std::errc::no_buffer_space));
  auto device = platform_.open_rpmsg_sdb(platform::path("/dev/rpmsg-sdb"));
  ASSERT_TRUE(device);
  const auto event = platform::EventFd::create().value();
  EXPECT_TRUE((*device)->register_buffer(2, event));
  EXPECT_EQ((*device)->register_buffer(3, event).error().code, std::errc::no_buffer_space);
  // The refused registration of index 3 is not listed.
  EXPECT_EQ(sdb->registrations(), (std::vector<std::int32_t>{2}));
}

TEST_F(SimDevicesTest, SerialLineRecordsWritesAndHandsThemOn) {
  auto tty = devices_->add_serial_line("/dev/ttyRPMSG0");
  std::vector<std::string> received;
  tty->on_write([&](std::string_view text) { received.emplace_back(text); });
  auto line = platform_.open_serial_line(runner_.io().get_executor(), platform::path("/dev/ttyRPMSG0"));
  ASSERT_TRUE(line);
  // Opening the line raised the handle count to 1.
  EXPECT_EQ(tty->open_handles(), 1u);

  ASSERT_TRUE(write(**line, "start"));
  ASSERT_TRUE(write(**line, "baudrate00value115200"));
  tty->fail_writes(std::make_error_code(std::errc::io_error));
  // After fail_writes, "stop" fails and is not recorded.
  EXPECT_EQ(write(**line, "stop").error().code, std::errc::io_error);

  EXPECT_EQ(tty->writes(), (std::vector<std::string>{"start", "baudrate00value115200"}));
  // The hook saw exactly the recorded writes.
  EXPECT_EQ(received, tty->writes());
  line->reset();
  // Destroying the handle brings the count back to 0.
  EXPECT_EQ(tty->open_handles(), 0u);
}

TEST_F(SimDevicesTest, CommandsAreRecordedAndAnsweredByTheirHandlers) {
  auto commands = devices_->commands();
  commands->handle("grep", [](const platform::Command &) -> std::expected<platform::CommandResult, std::error_code> {
    return platform::CommandResult{.out = "root:$6$salt$hash:19000:0:99999:7:::\n", .exit_code = 0};
  });
  commands->handle("swupdate",
                   [](const platform::Command &) -> std::expected<platform::CommandResult, std::error_code> {
                     return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
                   });

  // stty has no handler, so it succeeds with empty output.
  const platform::Command stty{"stty", {"-onlcr", "-echo", "-F", "/dev/ttyRPMSG0"}, ""};
  auto plain = platform_.commands->run(stty);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->success());
  EXPECT_TRUE(plain->out.empty());
  EXPECT_EQ(platform_.commands->run({"grep", {"root", "/etc/shadow"}, ""})->out.substr(0, 5), "root:");
  // The handler's error code comes through unchanged inside the platform error.
  EXPECT_EQ(platform_.commands->run({"swupdate", {"-i"}, ""}).error().code, std::errc::no_such_file_or_directory);

  const auto recorded = commands->commands();
  // All three commands are recorded, including the one that failed.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0], stty);
  EXPECT_EQ(recorded[2].program, "swupdate");
}

} // namespace
