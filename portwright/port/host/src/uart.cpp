/*
 * Simulates UARTs keyed by base address. The HAL calls record the firmware's configuration, its
 * transmitted frames and its circular receive buffer, and FakeUart lets tests inspect that state
 * and act as the line's other end. A transmit stores its frame in sent and keeps the UART busy
 * until complete_transmit raises the firmware's transmit-complete callback. receive writes words
 * into the firmware's buffer and, with the DMA interrupt enabled, raises the half and full
 * callbacks. Every call holds the CPU guard, and each completion signals the loop.
 */
#include "portwright_host/uart.hpp"

#include <map>
#include <utility>

#include "internal.hpp"
#include "portwright_core/uart_clock.hpp"
#include "portwright_host/cpu.hpp"
#include "portwright_host/events.hpp"

namespace portwright::host {
namespace {

constexpr std::uint32_t STATE_RESET = 0;
constexpr std::uint32_t STATE_READY = 1;
constexpr std::uint32_t STATE_TRANSMITTING = 2;

struct UartState {
  bool initialised = false;
  hal::UartConfig config{};
  unsigned inits = 0;
  bool dma_irq = false;
  bool transmitting = false;
  std::vector<std::vector<std::uint16_t>> sent;
  bool receiving = false;
  std::uint8_t *rx_buffer = nullptr;
  std::uint16_t rx_words = 0;
  std::uint16_t rx_pos = 0;
  std::uint32_t error_code = 0;
  // As Linux's clock set-up leaves them: the internal oscillator, undivided.
  hal::UartClockRegisters clock{2, 0, false};
};

// Guarded by the CPU.
std::map<std::uint32_t, UartState> uarts;

UartState &state(std::uint32_t base) { return uarts[base]; }

std::uint16_t word_mask(const hal::UartConfig &config) {
  // Nine-bit words keep bits 0 to 8, any other length only the low byte, so 0x1A5 becomes 0xA5
  // with 8-bit words.
  return config.word_length == hal::WordLength::Bits9 ? 0x1FF : 0xFF;
}

// With half-word DMA each word takes two buffer bytes, low byte first, otherwise one byte.
bool half_words(const hal::UartConfig &config) { return config.dma_mem_size == hal::DmaDataSize::HalfWord; }

} // namespace

void reset_uarts() {
  const CpuGuard cpu;
  uarts.clear();
}

FakeUart::FakeUart(std::uint32_t base) : base_(base) {}

bool FakeUart::initialised() const {
  const CpuGuard cpu;
  return state(base_).initialised;
}

hal::UartConfig FakeUart::config() const {
  const CpuGuard cpu;
  return state(base_).config;
}

unsigned FakeUart::init_count() const {
  const CpuGuard cpu;
  return state(base_).inits;
}

bool FakeUart::dma_irq_enabled() const {
  const CpuGuard cpu;
  return state(base_).dma_irq;
}

bool FakeUart::receiving() const {
  const CpuGuard cpu;
  return state(base_).receiving;
}

std::uint16_t FakeUart::receive_words() const {
  const CpuGuard cpu;
  return state(base_).rx_words;
}

bool FakeUart::transmitting() const {
  const CpuGuard cpu;
  return state(base_).transmitting;
}

void FakeUart::set_clock_registers(const hal::UartClockRegisters &registers) {
  const CpuGuard cpu;
  state(base_).clock = registers;
}

std::vector<std::vector<std::uint16_t>> FakeUart::take_sent() {
  const CpuGuard cpu;
  return std::exchange(state(base_).sent, {});
}

bool FakeUart::complete_transmit() {
  const CpuGuard cpu;
  UartState &uart = state(base_);
  if (!uart.transmitting) {
    return false;
  }
  uart.transmitting = false;
  // transmitting is cleared before the callback, so the firmware can start its next frame from it
  // without getting Busy.
  portwright_uart_tx_complete(base_);
  signal_event(Side::Loop);
  return true;
}

std::size_t FakeUart::receive(std::span<const std::uint16_t> words) {
  const CpuGuard cpu;
  UartState &uart = state(base_);
  std::size_t taken = 0;
  // A callback may stop reception, so it is checked for every word.
  for (; taken < words.size() && uart.receiving; ++taken) {
    const auto word = static_cast<std::uint16_t>(words[taken] & word_mask(uart.config));
    if (half_words(uart.config)) {
      // Example: word 0x1A5 with half-words stores 0xA5 then 0x01 at byte offsets 2*rx_pos and
      // 2*rx_pos+1.
      uart.rx_buffer[2 * uart.rx_pos] = static_cast<std::uint8_t>(word & 0xFF);
      uart.rx_buffer[2 * uart.rx_pos + 1] = static_cast<std::uint8_t>(word >> 8);
    } else {
      uart.rx_buffer[uart.rx_pos] = static_cast<std::uint8_t>(word);
    }
    ++uart.rx_pos;
    // With rx_words 10 the half callback runs after the 5th word and the full one after the 10th,
    // once the position has wrapped to 0; with rx_words 1 the half point is 0 and is never
    // reached.
    if (uart.rx_pos == uart.rx_words / 2 && uart.dma_irq) {
      portwright_uart_rx_half_complete(base_);
    }
    if (uart.rx_pos == uart.rx_words) {
      uart.rx_pos = 0;
      if (uart.dma_irq) {
        portwright_uart_rx_complete(base_);
      }
    }
  }
  if (taken != 0) {
    signal_event(Side::Loop);
  }
  return taken;
}

std::size_t FakeUart::receive_bytes(std::span<const std::uint8_t> bytes) {
  // Each byte widens to one word, then is masked and stored as receive does.
  const std::vector<std::uint16_t> words(bytes.begin(), bytes.end());
  return receive(words);
}

bool FakeUart::error(std::uint32_t error_code) {
  const CpuGuard cpu;
  UartState &uart = state(base_);
  if (!uart.receiving) {
    return false;
  }
  // Reception stops before the error callback, so the callback can restart it; the code stays
  // readable through uart_error_code until the next successful uart_init.
  uart.receiving = false;
  uart.error_code = error_code;
  portwright_uart_error(base_);
  signal_event(Side::Loop);
  return true;
}

} // namespace portwright::host

namespace portwright::hal {

using host::CpuGuard;
using host::Op;
using host::take_refusal;

Status uart_init(std::uint32_t uart, const UartConfig &config) {
  const CpuGuard cpu;
  if (const Status refused = take_refusal(Op::UartInit); refused != Status::Ok) {
    return refused;
  }
  host::UartState &state = host::state(uart);
  // The chip's port refuses such a rate in the same way.
  if (!core::baud_supported(config.kernel_hz, config.baud)) {
    return Status::Error;
  }
  state.initialised = true;
  state.config = config;
  state.error_code = 0;
  ++state.inits;
  return Status::Ok;
}

Status uart_deinit(std::uint32_t uart) {
  const CpuGuard cpu;
  if (const Status refused = take_refusal(Op::UartDeinit); refused != Status::Ok) {
    return refused;
  }
  host::UartState &state = host::state(uart);
  state.initialised = false;
  // Ends both directions without raising any callback, unlike uart_abort.
  state.receiving = false;
  state.transmitting = false;
  return Status::Ok;
}

Status uart_abort(std::uint32_t uart) {
  const CpuGuard cpu;
  if (const Status refused = take_refusal(Op::UartAbort); refused != Status::Ok) {
    return refused;
  }
  host::UartState &state = host::state(uart);
  state.receiving = false;
  state.transmitting = false;
  // The abort-complete callback runs with the CPU guard held, after both directions are marked
  // idle.
  portwright_uart_abort_complete(uart);
  return Status::Ok;
}

bool uart_ready(std::uint32_t uart) {
  const CpuGuard cpu;
  const host::UartState &state = host::state(uart);
  return state.initialised && !state.transmitting;
}

UartClockRegisters uart_clock_registers(std::uint32_t uart) {
  const CpuGuard cpu;
  return host::state(uart).clock;
}

Status uart_transmit_dma(std::uint32_t uart, const void *data, std::uint16_t words) {
  const CpuGuard cpu;
  if (const Status refused = take_refusal(Op::UartTransmit); refused != Status::Ok) {
    return refused;
  }
  host::UartState &state = host::state(uart);
  // A transmit before init or of zero words is an Error; one while a frame awaits
  // complete_transmit is Busy and records nothing.
  if (!state.initialised || words == 0) {
    return Status::Error;
  }
  if (state.transmitting) {
    return Status::Busy;
  }
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  std::vector<std::uint16_t> frame(words);
  for (std::size_t i = 0; i < words; ++i) {
    // Example with half-words: bytes 0xA5, 0x01 form 0x1A5, kept as is for 9-bit words and masked
    // to 0xA5 for 8-bit words.
    const auto word = host::half_words(state.config) ? static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8)
                                                     : std::uint16_t{bytes[i]};
    frame[i] = static_cast<std::uint16_t>(word & host::word_mask(state.config));
  }
  state.sent.push_back(std::move(frame));
  state.transmitting = true;
  // A started transmission signals the Lines side, while completions signal the Loop side.
  host::signal_event(host::Side::Lines);
  return Status::Ok;
}

Status uart_receive_dma_circular(std::uint32_t uart, void *buffer, std::uint16_t words) {
  const CpuGuard cpu;
  if (const Status refused = take_refusal(Op::UartReceive); refused != Status::Ok) {
    return refused;
  }
  host::UartState &state = host::state(uart);
  if (!state.initialised || words == 0) {
    return Status::Error;
  }
  if (state.receiving) {
    return Status::Busy;
  }
  state.receiving = true;
  // Only the pointer is kept, so the firmware's buffer must hold rx_words bytes, or twice that
  // with half-words, for as long as reception lasts.
  state.rx_buffer = static_cast<std::uint8_t *>(buffer);
  state.rx_words = words;
  state.rx_pos = 0;
  return Status::Ok;
}

std::uint32_t uart_error_code(std::uint32_t uart) {
  const CpuGuard cpu;
  return host::state(uart).error_code;
}

std::uint32_t uart_state(std::uint32_t uart) {
  const CpuGuard cpu;
  const host::UartState &state = host::state(uart);
  if (!state.initialised) {
    return host::STATE_RESET;
  }
  // Reports STATE_TRANSMITTING while a frame awaits completion, otherwise STATE_READY; reception
  // does not change the result.
  return state.transmitting ? host::STATE_TRANSMITTING : host::STATE_READY;
}

// Gates only the receive half and full callbacks; transmit completion and errors are raised either
// way.
void uart_dma_irq_enable(std::uint32_t uart) {
  const CpuGuard cpu;
  host::state(uart).dma_irq = true;
}

void uart_dma_irq_disable(std::uint32_t uart) {
  const CpuGuard cpu;
  host::state(uart).dma_irq = false;
}

} // namespace portwright::hal
