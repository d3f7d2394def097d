#pragma once
// The simulated Bitmain power supply at 0x10 on the bus of node "40015000". It takes one frame
// byte per write of register 0x11, and after a complete, well-formed request serves an 8-byte
// reply one byte per combined transfer (write 0x11, read one byte); with no reply pending it
// reads 0xFF, as an idle bus does.
//
// | command | reply value                                                              |
// |---------|--------------------------------------------------------------------------|
// | 0x01    | the firmware version                                                     |
// | 0x02    | the type code (0x76, 0x45, 0x51, 0x71, ...)                               |
// | 0x03    | the voltage code last set                                                |
// | 0x83    | stores the code; the echo 06 83 Nlo Nhi                                   |
//
// Faults on demand: a standing fault, or one for the next n requests (so a command succeeds only
// on the n + 1-th try), or a raw 8-byte reply for the next request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "platform_sim/i2c.hpp"

#include "sim/frame_assembler.hpp"

namespace sim {

class PsuModel final : public platform_sim::I2cDevice {
public:
  enum class Fault {
    None,
    Silent,      // takes every byte, never answers: reads give 0xFF
    BadChecksum, // the reply's checksum is off by one
    Crashed,     // the crashed firmware's answer: bytes 2 to 7 are 0xF5
    WrongEcho,   // a set-voltage reply echoes another code, with a good checksum
    Stale,       // the reply to the request before, again, with its good checksum
    ShortWrite,  // a write takes no byte at all (not a reply fault: for set_fault only)
    Nak,         // nothing is acknowledged (not a reply fault: for set_fault only)
  };
  using Reply = std::array<std::uint8_t, 8>;

  explicit PsuModel(std::uint16_t type = 0x76, std::uint16_t firmware = 0x0071);

  void set_type(std::uint16_t type);
  void set_fault(Fault fault);
  // The next `count` requests are answered with `fault`, the ones after normally.
  void fail_next(unsigned count, Fault fault);
  // The next request is answered with exactly these bytes.
  void queue_reply(const Reply &reply);
  // Called with the command of each complete request, before it is answered, on the thread that
  // wrote it; the listener must not call the model.
  void on_request(std::function<void(std::uint8_t command)> listener);

  // The newest KEPT_REQUESTS complete, well-formed request frames, oldest first: the daemon polls
  // the supply for as long as it mines, so an unbounded list would grow with the run.
  static constexpr std::size_t KEPT_REQUESTS = 1024;
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> requests() const;
  // How many requests carried `command`, since the model was made.
  [[nodiscard]] unsigned count(std::uint8_t command) const;
  [[nodiscard]] std::uint16_t voltage_code() const;
  // The output voltage the code stands for, over the range of the unit's type, in mV.
  [[nodiscard]] double output_millivolts() const;

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> read(std::span<std::uint8_t> into) override;
  std::expected<void, std::error_code> write_read(std::span<const std::uint8_t> out,
                                                  std::span<std::uint8_t> in) override;
  std::expected<std::size_t, std::error_code> write_some(std::span<const std::uint8_t> bytes) override;

private:
  void take(std::uint8_t byte);
  void answer(const std::vector<std::uint8_t> &request);
  [[nodiscard]] std::optional<std::error_code> refusal() const;

  mutable std::mutex mutex_;
  std::uint16_t type_;
  std::uint16_t firmware_;
  std::uint16_t code_ = 0;
  Fault fault_ = Fault::None;
  unsigned failing_ = 0;
  Fault failing_fault_ = Fault::None;
  std::optional<Reply> queued_;
  std::optional<Reply> last_reply_;
  // Requests: at least a command and a 16-bit value; checksum low byte first.
  FrameAssembler frames_{4, FrameAssembler::ChecksumOrder::LowFirst};
  std::deque<std::uint8_t> reply_;
  std::deque<std::vector<std::uint8_t>> requests_;
  std::array<unsigned, 256> counts_{};
  std::function<void(std::uint8_t)> listener_;
};

} // namespace sim
