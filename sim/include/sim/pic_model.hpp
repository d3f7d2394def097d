#pragma once
// The simulated board PIC (0x20 on a slot's bus). It takes one frame byte per one-byte write,
// assembles 55 AA L data... checksum (L plus the data, 16 bits, high byte first) and, after a
// well-formed frame, queues the command's reply; each one-byte read takes the next reply byte
// (0x00 once the reply is used up).
//
// | data     | reply | content                                                          |
// |----------|-------|------------------------------------------------------------------|
// | 07       | 2     | start sequence step                                              |
// | 06       | 2     | start sequence step                                              |
// | 29       | 2     | start sequence step                                              |
// | 15 01    | 2     | start sequence step                                              |
// | 16       | 5     | heartbeat                                                        |
// | 17       | 5     | bytes 2, 3: the version, low byte first                          |
// | 3B s 00  | 2     | selects sensor s                                                 |
// | 3A       | 7     | byte 3: a, the selected sensor's whole 7.5 °C steps              |
// | 3C s 02  | 7     | bytes 3, 4: b, the rest in 1/256 °C, signed, high byte first     |
//
// A temperature T reads back as 7.5 × a + b / 256. Faults on demand: transfers not acknowledged,
// reads that deliver no byte, one write not acknowledged.
//
// What a test reads back (commands, bytes) keeps only the newest entries: the daemon sends a
// heartbeat and temperature reads for as long as it mines. Heartbeats and the start are counted
// over the whole life of the model. A listener hears every well-formed frame as it arrives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "platform_sim/i2c.hpp"

#include "sim/frame_assembler.hpp"

namespace sim {

// Where the PIC answers on its slot's bus.
inline constexpr std::uint8_t PIC_ADDRESS = 0x20;
inline constexpr std::size_t PIC_COMMANDS_KEEP = 1024;
inline constexpr std::size_t PIC_BYTES_KEEP = 8192;

class PicModel final : public platform_sim::I2cDevice {
public:
  struct Command {
    std::vector<std::uint8_t> data;
    std::chrono::steady_clock::time_point at; // when its frame was complete
  };

  explicit PicModel(std::uint16_t version = 0x0056);

  void set_version(std::uint16_t version);
  void set_temperature(std::uint8_t sensor, float celsius);
  // Every transfer fails with EREMOTEIO while set.
  void set_nak(bool nak);
  // Every read delivers no byte while set.
  void set_zero_reads(bool zero);
  // The `n`-th byte write from now (counting from 1) is not acknowledged.
  void nak_write(unsigned n);

  // The well-formed frames taken, oldest first: the newest PIC_COMMANDS_KEEP.
  [[nodiscard]] std::vector<Command> commands() const;
  // The bytes written, frames and strays alike, in order: the newest PIC_BYTES_KEEP.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const;
  [[nodiscard]] unsigned heartbeats() const;
  // True once the whole start sequence (07, 06, 29 four times, 15 01) has arrived in order.
  [[nodiscard]] bool started() const;
  // Called with each well-formed frame's data under the model's lock: it must not call the model.
  void on_frame(std::function<void(const std::vector<std::uint8_t> &data)> listener);

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> read(std::span<std::uint8_t> into) override;
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into) override;

private:
  void take(std::uint8_t byte);
  // Counts a heartbeat and follows the start sequence.
  void count(const std::vector<std::uint8_t> &data);
  void answer(const std::vector<std::uint8_t> &data);

  mutable std::mutex mutex_;
  std::uint16_t version_;
  std::map<std::uint8_t, float> temperatures_;
  std::uint8_t selected_ = 0;
  bool nak_ = false;
  bool zero_reads_ = false;
  std::optional<unsigned> nak_write_in_;
  // Commands: at least a command byte; checksum high byte first.
  FrameAssembler frames_{3, FrameAssembler::ChecksumOrder::HighFirst};
  std::deque<std::uint8_t> reply_;
  std::deque<Command> commands_;
  std::deque<std::uint8_t> bytes_;
  std::vector<std::function<void(const std::vector<std::uint8_t> &)>> listeners_;
  unsigned heartbeats_ = 0;
  // Steps of the start sequence matched so far, in order.
  std::size_t start_matched_ = 0;
};

} // namespace sim
