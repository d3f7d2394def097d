/*
 * Serves bytes from a fixed image. A write sets the read position from its first byte, and each
 * read returns consecutive bytes from that position and advances it, all under the mutex.
 */
#include "sim/eeprom_model.hpp"

#include <numeric>

namespace sim {

EepromModel::EepromModel() { std::iota(contents_.begin(), contents_.end(), std::uint8_t{0}); }

EepromModel::EepromModel(const Contents &contents) : contents_(contents) {}

EepromModel::Contents EepromModel::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

std::expected<void, std::error_code> EepromModel::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // An empty write leaves the position unchanged.
  if (!bytes.empty()) {
    index_ = bytes[0];
  }
  return {};
}

std::expected<void, std::error_code> EepromModel::read(std::span<std::uint8_t> into) {
  std::lock_guard lock(mutex_);
  for (auto &byte : into) {
    byte = contents_[index_++];
  }
  return {};
}

} // namespace sim
