/*
 * Rebuilds frames from a byte stream. A frame starts with 0x55 0xAA, and byte 2 gives the length
 * from itself to the end. The 16-bit sum of the bytes from the length up to the checksum must
 * equal the last two bytes, read in order_.
 */
#include "sim/frame_assembler.hpp"

namespace sim {

std::optional<std::vector<std::uint8_t>> FrameAssembler::take(std::uint8_t byte) {
  if (frame_.empty()) {
    if (byte == 0x55) {
      frame_.push_back(byte);
    }
    return std::nullopt;
  }
  if (frame_.size() == 1) {
    frame_.clear();
    if (byte == 0xAA) {
      frame_ = {0x55, 0xAA};
    } else if (byte == 0x55) {
      frame_.push_back(byte);
    }
    return std::nullopt;
  }
  frame_.push_back(byte);
  const std::size_t length = frame_[2];
  if (length < min_length_) {
    frame_.clear();
    return std::nullopt;
  }
  if (frame_.size() < length + 2) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> frame;
  frame.swap(frame_);
  unsigned sum = 0;
  for (std::size_t i = 2; i < frame.size() - 2; ++i) {
    sum += frame[i];
  }
  const unsigned first = frame[frame.size() - 2];
  const unsigned second = frame.back();
  const unsigned checksum = order_ == ChecksumOrder::LowFirst ? (first | second << 8) : (first << 8 | second);
  if ((sum & 0xFFFF) != checksum) {
    return std::nullopt;
  }
  return frame;
}

} // namespace sim
