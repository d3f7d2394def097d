#pragma once
// A simulated nvmem device (the chip's OTP words as Linux shows them): its bytes, of which only
// some may be read. As on the board, where the secure world keeps the other words, a read that
// touches any byte outside the readable range fails with EIO and gives nothing (a whole-file read
// with it). It serves its system path (through platform::path, resolved when it is
// made) for as long as it lives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/sysfs.hpp"

namespace platform_sim {

struct ReadableBytes {
  std::size_t first = 0;
  std::size_t count = 0;
};

class SimNvmem {
public:
  SimNvmem(std::string_view system_path, std::vector<std::uint8_t> content, ReadableBytes readable);

  // As pread(2): the bytes at `offset`, none at the end.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::uint64_t offset,
                                                                 std::span<std::uint8_t> out) const;

private:
  std::vector<std::uint8_t> content_;
  ReadableBytes readable_;
  platform::sysfs::ServedFile served_;
};

} // namespace platform_sim
