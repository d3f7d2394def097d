/*
 * Reads the device's unique-ID bytes from a fixed nvmem file at byte offset 52 and packs four of
 * them into a 32-bit id. read_device_uid owns the descriptor, read_at fills the caller's span, and
 * device_id turns any failure into FALLBACK_DEVICE_ID.
 */
#include "miner_utils/config/device_id.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/path.hpp"

namespace miner_utils::config {
namespace {

constexpr off_t UID_OFFSET = 52;

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

std::expected<void, std::error_code> read_at(int fd, std::span<std::uint8_t, DEVICE_UID_LEN> uid) {
  if (::lseek(fd, UID_OFFSET, SEEK_SET) < 0) {
    return last_error();
  }
  std::size_t filled = 0;
  // Short reads are resumed until the span is full, EINTR is retried, and an end of file before
  // that becomes io_error.
  while (filled < uid.size()) {
    const ssize_t n = ::read(fd, uid.data() + filled, uid.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    if (n == 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace

std::expected<void, std::error_code> read_device_uid(std::span<std::uint8_t, DEVICE_UID_LEN> uid) {
  const auto path = platform::path("/sys/bus/nvmem/devices/stm32-romem0/nvmem");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return last_error();
  }
  auto result = read_at(fd, uid);
  ::close(fd);
  // The descriptor is closed before either outcome is returned, so it never outlives the call.
  return result;
}

std::uint32_t device_id() {
  std::array<std::uint8_t, DEVICE_UID_LEN> uid{};
  if (!read_device_uid(uid)) {
    return FALLBACK_DEVICE_ID;
  }
  // Bytes 0, 2, 4 and 6 fill the id from lowest to highest, so bytes 0x11, 0x22, 0x33 and 0x44
  // give 0x44332211.
  return std::uint32_t{uid[0]} | std::uint32_t{uid[2]} << 8 | std::uint32_t{uid[4]} << 16 | std::uint32_t{uid[6]} << 24;
}

} // namespace miner_utils::config
