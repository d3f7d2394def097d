/*
 * Simulates a non-volatile memory file whose content served_ exposes at the rooted system path,
 * answering through read. A read at or past the end returns 0 bytes, and one touching bytes
 * outside the readable window fails with EIO.
 */
#include "platform_sim/nvmem.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/path.hpp"

namespace platform_sim {

SimNvmem::SimNvmem(std::string_view system_path, std::vector<std::uint8_t> content, ReadableBytes readable)
    : content_(std::move(content)), readable_(readable),
      served_(platform::path(system_path),
              [this](std::uint64_t offset, std::span<std::uint8_t> out) { return read(offset, out); }) {}

std::expected<std::size_t, std::error_code> SimNvmem::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset >= content_.size()) {
    return 0;
  }
  // With 10 bytes of content, offset 8 and a 4-byte buffer, end is 10 and 2 bytes are copied.
  const auto end = std::min<std::uint64_t>(offset + out.size(), content_.size());
  if (offset < readable_.first || end > readable_.first + readable_.count) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  const auto count = static_cast<std::size_t>(end - offset);
  std::copy_n(content_.begin() + static_cast<std::ptrdiff_t>(offset), count, out.begin());
  return count;
}

} // namespace platform_sim
