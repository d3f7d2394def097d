/*
 * Drives the DMA2 streams of the UARTs at register level. configure routes a request through the
 * multiplexer and writes a stream's fixed settings, start arms one transfer and stop or deinit
 * take it down. Each stream's registers sit at a fixed stride, but its status and clear bits share
 * two registers with three other streams, so flags and clear_flags shift them to and from the
 * layout dma.hpp declares. start changes only the interrupt enables and EN in the control
 * register, so direction, size, priority and mode stay as configure wrote them.
 */
#include "dma.hpp"

#include "registers.hpp"

namespace portwright::cm4::dma {
namespace {

constexpr std::uint32_t DMA2 = 0x48001000;
constexpr std::uint32_t DMAMUX1 = 0x48002000;
constexpr std::uint8_t DMA2_FIRST_MUX_CHANNEL = 8;

constexpr std::uint32_t LISR = 0x00;
constexpr std::uint32_t LIFCR = 0x08;
constexpr std::uint32_t CR = 0x00;
constexpr std::uint32_t NDTR = 0x04;
constexpr std::uint32_t PAR = 0x08;
constexpr std::uint32_t M0AR = 0x0C;
constexpr std::uint32_t M1AR = 0x10;
constexpr std::uint32_t FCR = 0x14;

constexpr std::uint32_t CR_EN = 1U << 0;
constexpr std::uint32_t CR_INTERRUPTS = 0x1EU; // direct, transfer error, half, complete
constexpr std::uint32_t CR_MEM_TO_PERIPH = 1U << 6;
constexpr std::uint32_t CR_CIRC = 1U << 8;
constexpr std::uint32_t CR_MINC = 1U << 10;
constexpr unsigned CR_PSIZE = 11;
constexpr unsigned CR_MSIZE = 13;
constexpr unsigned CR_PL = 16;
constexpr std::uint32_t CR_TRBUFF = 1U << 20;
constexpr std::uint32_t FCR_THREE_QUARTERS = 2;
constexpr std::uint32_t FCR_DMDIS = 1U << 2;
constexpr std::uint32_t FCR_RESET = 0x21;
// The five bits of dma.hpp: 0x01 | 0x04 | 0x08 | 0x10 | 0x20 = 0x3D.
constexpr std::uint32_t STREAM_FLAGS = 0x3D;
constexpr std::uint32_t STOP_SPINS = 100000;

// Fixed stride per stream; stream 3 gives 0x48001000 + 0x10 + 0x48 = 0x48001058.
constexpr std::uint32_t stream_base(std::uint8_t stream) { return DMA2 + 0x10 + 0x18U * stream; }

// Streams 0-3 report in the low registers, 4-7 in the high ones, at these bit positions.
constexpr unsigned flag_shift(std::uint8_t stream) {
  // Stream 5 uses the high registers at shift 6, the same position as stream 1 in the low ones.
  constexpr unsigned shifts[4] = {0, 6, 16, 22};
  return shifts[stream % 4];
}

constexpr std::uint32_t status_register(std::uint8_t stream) { return DMA2 + LISR + (stream >= 4 ? 4U : 0U); }
constexpr std::uint32_t clear_register(std::uint8_t stream) { return DMA2 + LIFCR + (stream >= 4 ? 4U : 0U); }

} // namespace

// Stops the stream first and ignores whether it stopped, so the configuration is written either
// way.
void configure(std::uint8_t stream, std::uint8_t request, const StreamConfig &config) {
  (void)stop(stream);
  // Multiplexer channel 8 + stream; stream 2 writes channel 10, at offset 0x28.
  write(DMAMUX1 + 4U * (DMA2_FIRST_MUX_CHANNEL + stream), request);
  const auto size = static_cast<std::uint32_t>(config.size);
  // Priority keeps only two bits, so 5 becomes 1; the interrupt enables start cleared.
  std::uint32_t cr = CR_MINC | size << CR_PSIZE | size << CR_MSIZE |
                     static_cast<std::uint32_t>(config.priority & 3U) << CR_PL | CR_TRBUFF;
  if (config.to_peripheral) {
    cr |= CR_MEM_TO_PERIPH;
  }
  if (config.circular) {
    cr |= CR_CIRC;
  }
  write(stream_base(stream) + CR, cr);
  // With FIFO, direct mode off and threshold three quarters; with 0, direct mode.
  write(stream_base(stream) + FCR, config.fifo ? FCR_DMDIS | FCR_THREE_QUARTERS : 0);
  clear_flags(stream, STREAM_FLAGS);
}

void start(std::uint8_t stream, std::uint32_t peripheral, const void *memory, std::uint16_t count,
           std::uint32_t interrupts) {
  const std::uint32_t regs = stream_base(stream);
  // Old flags are cleared so a half or complete left from an earlier run cannot fire once the
  // stream is enabled.
  clear_flags(stream, STREAM_FLAGS);
  write(regs + NDTR, count);
  write(regs + PAR, peripheral);
  write(regs + M0AR, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(memory)));
  // Each enable bit sits one below its flag.
  modify(regs + CR, CR_INTERRUPTS, ((interrupts & ~FIFO_ERROR) >> 1U) & CR_INTERRUPTS);
  // The count, addresses and enables, and the caller's buffer writes, complete before EN is set.
  data_barrier();
  modify(regs + CR, 0, CR_EN);
}

bool stop(std::uint8_t stream) {
  const std::uint32_t regs = stream_base(stream);
  // The interrupt enables go off with EN, so a stopping stream raises no further interrupts.
  modify(regs + CR, CR_INTERRUPTS | CR_EN, 0);
  for (std::uint32_t spins = 0; (read(regs + CR) & CR_EN) != 0; ++spins) {
    // Gives up after STOP_SPINS reads and leaves the flags set.
    if (spins == STOP_SPINS) {
      return false;
    }
  }
  clear_flags(stream, STREAM_FLAGS);
  return true;
}

bool deinit(std::uint8_t stream) {
  // Every register is reset even when stop failed; the result still reports the failure.
  const bool stopped = stop(stream);
  const std::uint32_t regs = stream_base(stream);
  write(regs + CR, 0);
  write(regs + NDTR, 0);
  write(regs + PAR, 0);
  write(regs + M0AR, 0);
  write(regs + M1AR, 0);
  write(regs + FCR, FCR_RESET);
  write(DMAMUX1 + 4U * (DMA2_FIRST_MUX_CHANNEL + stream), 0);
  clear_flags(stream, STREAM_FLAGS);
  return stopped;
}

std::uint32_t flags(std::uint8_t stream) {
  return (read(status_register(stream)) >> flag_shift(stream)) & STREAM_FLAGS;
}

void clear_flags(std::uint8_t stream, std::uint32_t flags) {
  // Masked before shifting, so a stream never clears the bits of the streams sharing its register.
  write(clear_register(stream), (flags & STREAM_FLAGS) << flag_shift(stream));
}

} // namespace portwright::cm4::dma
