/*
 * Works out each board UART's kernel clock rate from its clock registers and checks whether a baud
 * rate yields a divisor in range; read_uart_clocks stores the rates that uart_start configures
 * with.
 */
#include "portwright_core/uart_clock.hpp"

#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"

namespace portwright::core {
namespace {

constexpr std::uint32_t SOURCE_MASK = 0x7;
constexpr std::uint32_t HSI_DIV_MASK = 0x3;
constexpr std::uint32_t MIN_DIV = 16;
constexpr std::uint32_t MAX_DIV = 0xFFFF;

} // namespace

KernelClock kernel_clock(const hal::UartClockRegisters &registers) {
  // Engineering boot counts as the APB source at HSI_HZ, with the rate known.
  if (registers.engineering_boot) {
    return {KernelSource::Apb, HSI_HZ, true};
  }
  const std::uint32_t select = registers.kernel_select & SOURCE_MASK;
  // Only the low three bits select; a value past Hse becomes Unknown.
  const auto source = select <= static_cast<std::uint32_t>(KernelSource::Hse) ? static_cast<KernelSource>(select)
                                                                              : KernelSource::Unknown;
  if (source == KernelSource::Hsi) {
    // HSI is divided by 2 to the power of its two divider bits, so bits 2 give HSI_HZ / 4. Other
    // sources have no known rate: HSI_HZ is assumed and known is false.
    return {source, HSI_HZ >> (registers.hsi_config & HSI_DIV_MASK), true};
  }
  return {source, HSI_HZ, false};
}

const char *source_name(KernelSource source) {
  switch (source) {
  case KernelSource::Apb: return "apb";
  case KernelSource::Pll4Q: return "pll4_q";
  case KernelSource::Hsi: return "hsi";
  case KernelSource::Csi: return "csi";
  case KernelSource::Hse: return "hse";
  case KernelSource::Unknown: break;
  }
  return "unknown";
}

std::uint32_t usart_div(std::uint32_t kernel_hz, std::uint32_t baud) {
  // Rounded to nearest in 64 bits: kernel 48000000 at 115200 baud gives (96000000 + 57600) /
  // 115200 = 833.
  const std::uint64_t twice = 2ULL * kernel_hz;
  return static_cast<std::uint32_t>((twice + baud / 2) / baud);
}

bool baud_supported(std::uint32_t kernel_hz, std::uint32_t baud) {
  // Baud 0 is refused before it can divide; otherwise the divisor must lie in 16 to 65535.
  if (baud == 0) {
    return false;
  }
  const std::uint32_t div = usart_div(kernel_hz, baud);
  return div >= MIN_DIV && div <= MAX_DIV;
}

void read_uart_clocks() {
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    const KernelClock clock = kernel_clock(hal::uart_clock_registers(BOARDS[hbid].uart));
    shared.uart_kernel_hz[hbid] = clock.hz;
    if (clock.known) {
      log_info("%s kernel clock %s %lu Hz \r\n", BOARDS[hbid].uart_name, source_name(clock.source),
               static_cast<unsigned long>(clock.hz));
    } else {
      log_err("%s kernel clock source %s has no known rate: assuming %lu Hz \r\n", BOARDS[hbid].uart_name,
              source_name(clock.source), static_cast<unsigned long>(clock.hz));
    }
  }
}

} // namespace portwright::core
