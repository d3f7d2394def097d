/*
 * Checks how the firmware derives each UART's kernel clock from its clock registers and which baud
 * rates that clock can produce. It also checks how boot logs the clocks and applies them to later
 * baud-rate commands. The first two tests call the functions directly; the boot test reboots the
 * fixture with chosen registers.
 */
#include "portwright_core/shared_state.hpp"
#include "portwright_core/uart_clock.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_fixture.hpp"
#include "portwright_core/firmware.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_core/uart.hpp"
#include "portwright_host/system.hpp"

namespace portwright::test {
namespace {

using core::KernelSource;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(UartClockTest, OnlyTheInternalOscillatorHasAKnownRate) {
  struct Case {
    hal::UartClockRegisters registers;
    KernelSource source;
    std::uint32_t hz;
    bool known;
  };
  // Only a source select of 2 (HSI) gives a known rate: 64 MHz shifted right by the divider field,
  // so 1 gives 32 MHz and 3 gives 8 MHz. Every other source reports 64 MHz as unknown, while an
  // engineering boot reports APB as known at 64 MHz whatever the divider holds.
  const Case cases[] = {
      {{2, 0, false}, KernelSource::Hsi, 64000000, true},
      {{2, 1, false}, KernelSource::Hsi, 32000000, true},
      {{2, 3, false}, KernelSource::Hsi, 8000000, true},
      {{0xFA, 0xFD, false}, KernelSource::Hsi, 32000000, true}, // only the fields count
      {{0, 0, false}, KernelSource::Apb, 64000000, false},
      {{1, 0, false}, KernelSource::Pll4Q, 64000000, false},
      {{3, 0, false}, KernelSource::Csi, 64000000, false},
      {{4, 0, false}, KernelSource::Hse, 64000000, false},
      {{7, 0, false}, KernelSource::Unknown, 64000000, false},
      // Engineering boot: the firmware selects the APB clock, which then runs undivided.
      {{1, 3, true}, KernelSource::Apb, 64000000, true},
  };
  for (const auto &c : cases) {
    const auto clock = core::kernel_clock(c.registers);
    EXPECT_EQ(clock.source, c.source) << c.registers.kernel_select;
    EXPECT_EQ(clock.hz, c.hz) << c.registers.kernel_select;
    EXPECT_EQ(clock.known, c.known) << c.registers.kernel_select;
  }
  EXPECT_STREQ(core::source_name(KernelSource::Pll4Q), "pll4_q");
}

// Oversampling by 8: a divider of at least 16 that fits 16 bits, the same rule on both ports.
TEST(UartClockTest, ABaudRateNeedsADividerTheUartCanHold) {
  struct Case {
    std::uint32_t kernel_hz, baud;
    bool supported;
  };
  // With oversampling by 8, the divider is twice the kernel rate over the baud rate. At 64 MHz,
  // 8000000 gives 16 and is allowed; 8533334 gives about 15 and 1953 about 65540, so both fail,
  // while 1954 gives about 65506 and passes. At 32 MHz, 8000000 gives only 8.
  for (const auto &c : {Case{64000000, 115200, true}, Case{64000000, 3125000, true}, Case{64000000, 8000000, true},
                        Case{64000000, 8533334, false}, Case{64000000, 13000000, false}, Case{64000000, 1954, true},
                        Case{64000000, 1953, false}, Case{64000000, 0, false}, Case{32000000, 8000000, false},
                        Case{32000000, 3125000, true}}) {
    EXPECT_EQ(core::baud_supported(c.kernel_hz, c.baud), c.supported) << c.kernel_hz << " " << c.baud;
  }
  // 2 × 64000000 / 115200 is about 1111.1, so the divider is 1111.
  EXPECT_EQ(core::usart_div(64000000, 115200), 1111U);
}

class UartClockBootTest : public FirmwareTest {
protected:
  // Boots again with these registers for boards 0 and 2; the trace keeps the boot's lines.
  void boot_with(const hal::UartClockRegisters &board0, const hal::UartClockRegisters &board2) {
    host::reset();
    core::reset();
    uart(0).set_clock_registers(board0);
    uart(2).set_clock_registers(board2);
    core::boot();
  }
};

TEST_F(UartClockBootTest, TheBootLogsEveryClockAndAnUnknownSourceAsAnError) {
  // Boards 0 to 3 are logged as USART2, USART3, USART6 and USART5. Board 2's select of 1 is
  // pll4_q, which falls back to 64 MHz and logs an error.
  boot_with({2, 1, false}, {1, 0, false});
  EXPECT_THAT(trace(), HasSubstr("[INFO ]USART2 kernel clock hsi 32000000 Hz \r\n"));
  EXPECT_THAT(trace(), HasSubstr("[INFO ]USART3 kernel clock hsi 64000000 Hz \r\n"));
  EXPECT_THAT(trace(),
              HasSubstr("[ERR  ]USART6 kernel clock source pll4_q has no known rate: assuming 64000000 Hz \r\n"));
  EXPECT_EQ(core::shared.uart_kernel_hz[0], 32000000U);

  // The divided clock cannot make what the undivided one could; what it can make is set up on it.
  core::trace_reset();
  // At 32 MHz, 8000000 baud needs a divider of 8, below the minimum of 16, while 3125000 needs
  // about 20.5 and is accepted.
  command("baudrate00value8000000");
  EXPECT_THAT(trace(), HasSubstr("[ERR  ]br detected as 8000000 which the UART cannot make \n\r"));
  command("baudrate00value3125000");
  command("startx");
  EXPECT_EQ(uart(0).config().baud, 3125000U);
  EXPECT_EQ(uart(0).config().kernel_hz, 32000000U);
  EXPECT_FALSE(host::halted());
}

} // namespace
} // namespace portwright::test
