#pragma once
// Gathers the "55 AA" frames a host writes to a device model a byte at a time:
//
//   55 AA | L | L - 3 data bytes | checksum (2 bytes)
//
// L counts every byte after 55 AA, itself and the checksum included, so a frame is L + 2 bytes
// long. The checksum is the 16-bit sum of L and the
// bytes after it, before the checksum; its byte order is the device's. Bytes before a 55 AA are
// skipped, a second 55 restarts the start, and a frame shorter than the device allows, or with a
// wrong checksum, is dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class FrameAssembler {
public:
  enum class ChecksumOrder { LowFirst, HighFirst };

  FrameAssembler(std::size_t min_length, ChecksumOrder order) : min_length_(min_length), order_(order) {}

  // True between frames: the next 55 starts one.
  [[nodiscard]] bool idle() const { return frame_.empty(); }

  // Takes one byte; gives the whole frame, 55 AA and checksum included, once its last byte came
  // and its checksum holds.
  std::optional<std::vector<std::uint8_t>> take(std::uint8_t byte);

private:
  std::size_t min_length_;
  ChecksumOrder order_;
  std::vector<std::uint8_t> frame_;
};

} // namespace sim
