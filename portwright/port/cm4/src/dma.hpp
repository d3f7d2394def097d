#pragma once
// The streams of DMA2 and the request multiplexer channels in front of them (channel 8 + stream).

#include <cstdint>

namespace portwright::cm4::dma {

enum class Size : std::uint8_t { Byte = 0, HalfWord = 1 };

struct StreamConfig {
  bool to_peripheral;
  bool circular;
  Size size;             // on both sides
  std::uint8_t priority; // 0 low .. 3 very high
  bool fifo;             // FIFO on with threshold three quarters, single bursts; else direct
};

// Interrupt and status bits of a stream, as flags() reports them.
inline constexpr std::uint32_t FIFO_ERROR = 1U << 0;
inline constexpr std::uint32_t DIRECT_ERROR = 1U << 2;
inline constexpr std::uint32_t TRANSFER_ERROR = 1U << 3;
inline constexpr std::uint32_t HALF_TRANSFER = 1U << 4;
inline constexpr std::uint32_t TRANSFER_COMPLETE = 1U << 5;

// Stream off, request routed, configuration written with bufferable transfers, flags cleared.
void configure(std::uint8_t stream, std::uint8_t request, const StreamConfig &config);

// Starts `count` items between the peripheral register and memory, with the given interrupts (bits as
// above, without FIFO_ERROR).
void start(std::uint8_t stream, std::uint32_t peripheral, const void *memory, std::uint16_t count,
           std::uint32_t interrupts);

// Stream off; false when it did not stop.
bool stop(std::uint8_t stream);

// Stream off and every register back to its reset value.
bool deinit(std::uint8_t stream);

[[nodiscard]] std::uint32_t flags(std::uint8_t stream);
void clear_flags(std::uint8_t stream, std::uint32_t flags);

} // namespace portwright::cm4::dma
