#pragma once
// A board UART on the host: it records what the firmware transmits, and lets a test or the simulator play
// the line and the UART's interrupts. Any thread may use it; each call holds the CPU (cpu.hpp), and the
// firmware's interrupt callbacks run inside the call that causes them.
//
// State codes for the log: 0 not set up, 1 ready, 2 transmitting.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "portwright_hal/uart.hpp"

namespace portwright::host {

class FakeUart {
public:
  // The UART with this base address (see the firmware's board table).
  explicit FakeUart(std::uint32_t base);

  [[nodiscard]] bool initialised() const;
  [[nodiscard]] hal::UartConfig config() const;
  [[nodiscard]] unsigned init_count() const;
  [[nodiscard]] bool dma_irq_enabled() const;
  [[nodiscard]] bool receiving() const;
  // Words of the running circular reception (two responses).
  [[nodiscard]] std::uint16_t receive_words() const;
  [[nodiscard]] bool transmitting() const;

  // What the clock controller shows of this UART's kernel clock from now on.
  void set_clock_registers(const hal::UartClockRegisters &registers);

  // Every frame whose transmission the firmware started since the last call, oldest first: the words as
  // they go on the line (8 or 9 bits).
  [[nodiscard]] std::vector<std::vector<std::uint16_t>> take_sent();

  // The last stop bit of the transmission in progress has left: the UART reads ready and the firmware hears
  // of it. False when nothing was being sent.
  bool complete_transmit();

  // Words arriving on the line, stored by the receive DMA with its half and complete events. Returns how many
  // were taken; none while reception is off.
  std::size_t receive(std::span<const std::uint16_t> words);
  std::size_t receive_bytes(std::span<const std::uint8_t> bytes);

  // A receive error (framing, noise, overrun): reception stops and the firmware hears of it. False when the
  // UART was not receiving.
  bool error(std::uint32_t error_code);

private:
  std::uint32_t base_;
};

} // namespace portwright::host
