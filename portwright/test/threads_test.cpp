/*
 * Runs the firmware's main loop in a second thread while the test thread plays the hardware and
 * Linux, to show that frames and commands still flow when both run at once. CoreThread runs loop
 * passes under the CPU guard until it is destroyed and records whether a pass ended in a halt.
 * eventually waits for a condition that the loop thread is expected to make true.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_fixture.hpp"
#include "portwright_core/firmware.hpp"
#include "portwright_core/rpmsg_channels.hpp"
#include "portwright_host/cpu.hpp"
#include "portwright_host/ipc.hpp"
#include "portwright_host/system.hpp"

namespace portwright::test {
namespace {

using ::testing::ElementsAre;

// The firmware's main loop in its own thread, one pass per hold of the CPU, as the simulator runs it.
class CoreThread {
public:
  // The guard lives only for one pass, so it is released before the yield and the test thread's
  // hardware calls can run between passes. A Halted thrown by a pass ends the thread and is
  // recorded instead of escaping it.
  CoreThread()
      : thread_([this] {
          try {
            while (!stop_.load()) {
              {
                const host::CpuGuard cpu;
                core::loop_once();
              }
              std::this_thread::yield();
            }
          } catch (const host::Halted &) {
            halted_.store(true);
          }
        }) {}
  // The stop flag must be set before the join, because the loop only exits when it sees the flag.
  ~CoreThread() {
    stop_.store(true);
    thread_.join();
  }
  CoreThread(const CoreThread &) = delete;
  CoreThread &operator=(const CoreThread &) = delete;

  [[nodiscard]] bool halted() const { return halted_.load(); }

private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> halted_{false};
  std::thread thread_;
};

// Polls every 50 µs and gives up after 10 s, returning false so that a stuck loop fails the
// assertion instead of hanging the test.
bool eventually(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

using ThreadsTest = FirmwareTest;

TEST_F(ThreadsTest, FramesAndResponsesFlowWhileTheLoopRunsInItsOwnThread) {
  start_bridge();
  const CoreThread core_thread;

  const std::uint8_t frame[] = {0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A};
  write_slot(0, frame);
  std::vector<std::vector<std::uint16_t>> sent;
  ASSERT_TRUE(eventually([&] {
    sent = uart(0).take_sent();
    return !sent.empty();
  }));
  EXPECT_THAT(sent.at(0), ElementsAre(0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A));
  ASSERT_TRUE(uart(0).complete_transmit());
  ASSERT_TRUE(timer(0).advance(GAP_TICKS));

  std::vector<std::uint8_t> responses(22);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    responses[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(uart(0).receive_bytes(responses), 22U);
  // The 22 bytes are two responses of 11, so the loop writes records 0 and 1, and record 1 begins
  // with byte 11.
  ASSERT_TRUE(eventually([&] { return ctrl(Ctrl::rx_wr, 0) == 2; }));
  EXPECT_EQ(rx_record(0, 1)[0], 11);

  ASSERT_TRUE(host::post_message(core::TTY_ENDPOINT, "baudrate00value115200"));
  ASSERT_TRUE(eventually([&] { return uart(0).config().baud == 115200; }));
  EXPECT_FALSE(core_thread.halted());
}

TEST_F(ThreadsTest, StopWaitingForTheLineLetsAnotherThreadFinishTheFrame) {
  start_bridge();
  const CoreThread core_thread;

  const std::uint8_t frame[] = {0x55};
  write_slot(2, frame);
  ASSERT_TRUE(eventually([] { return uart(2).transmitting(); }));
  ASSERT_TRUE(host::post_message(core::TTY_ENDPOINT, "stop"));
  // Once no message is pending, the loop has taken "stop" while the frame is still on the line.
  ASSERT_TRUE(eventually([] { return host::pending_messages() == 0; }));
  // The loop spins on the UART until the frame is out; it must let this thread in to finish it.
  EXPECT_TRUE(uart(2).initialised());
  ASSERT_TRUE(uart(2).complete_transmit());
  ASSERT_TRUE(eventually([] { return !uart(2).initialised(); }));
  EXPECT_FALSE(core_thread.halted());
}

} // namespace
} // namespace portwright::test
