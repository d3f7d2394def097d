#include "miner_utils/config/device_id.hpp"

#include <algorithm>
#include <array>

#include "platform/path.hpp"
#include "platform/sysfs.hpp"

namespace miner_utils::config {
namespace {

constexpr std::size_t UID_OFFSET = 52;

} // namespace

std::expected<void, std::error_code> read_device_uid(std::span<std::uint8_t, DEVICE_UID_LEN> uid) {
  const auto content = platform::sysfs::read(platform::path("/sys/bus/nvmem/devices/stm32-romem0/nvmem"));
  if (!content) {
    return std::unexpected(content.error().code);
  }
  if (content->size() < UID_OFFSET + uid.size()) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  std::copy_n(content->begin() + UID_OFFSET, uid.size(), uid.begin());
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
