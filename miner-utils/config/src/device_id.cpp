#include "miner_utils/config/device_id.hpp"

#include <array>

#include "platform/path.hpp"
#include "platform/sysfs.hpp"

namespace miner_utils::config {
namespace {

constexpr std::uint64_t UID_OFFSET = 52;

} // namespace

// Only the id's own bytes are read: on the board the OTP words around them may refuse reads.
std::expected<void, std::error_code> read_device_uid(std::span<std::uint8_t, DEVICE_UID_LEN> uid) {
  auto read = platform::sysfs::read_at(platform::path("/sys/bus/nvmem/devices/stm32-romem0/nvmem"), UID_OFFSET, uid);
  if (!read) {
    return std::unexpected(read.error().code);
  }
  return {};
}

std::uint32_t device_id() {
  std::array<std::uint8_t, DEVICE_UID_LEN> uid{};
  if (!read_device_uid(uid)) {
    return FALLBACK_DEVICE_ID;
  }
  return std::uint32_t{uid[0]} | std::uint32_t{uid[2]} << 8 | std::uint32_t{uid[4]} << 16 | std::uint32_t{uid[6]} << 24;
}

} // namespace miner_utils::config
