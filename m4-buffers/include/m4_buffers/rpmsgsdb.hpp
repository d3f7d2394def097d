#pragma once
// The open rpmsg-sdb device and the buffers mapped through it, in the order of mapping.
//
// Dropping it unmaps whatever is still mapped, last mapped first, and then closes the device: a
// handle that is given up without `deinit_buffers` (a failed run start) leaks nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "m4_buffers/error.hpp"
#include "platform/eventfd.hpp"
#include "platform/rpmsg_sdb.hpp"

namespace m4_buffers {

class RpmsgSdb {
public:
  explicit RpmsgSdb(std::unique_ptr<platform::RpmsgSdb> fd) : fd_(std::move(fd)) {}
  RpmsgSdb(RpmsgSdb &&other) noexcept = default;
  RpmsgSdb &operator=(RpmsgSdb &&other) noexcept;
  RpmsgSdb(const RpmsgSdb &) = delete;
  RpmsgSdb &operator=(const RpmsgSdb &) = delete;
  ~RpmsgSdb();

  // Registers `event` for buffer `index` (the request 0x40045200), then maps `size` bytes of it.
  // A failure of either is Nix with the system's error, and nothing is added.
  std::expected<std::span<std::byte>, M4BuffersError> map_buffer(std::int32_t index, const platform::EventFd &event,
                                                                 std::size_t size);

  // Unmaps every mapped buffer, last mapped first, ignoring failures.
  void unmap_all();

  // Forgets every mapped buffer without unmapping it: the memory stays valid for the process's life.
  void keep_mappings() { mapped_bufs_.clear(); }

  [[nodiscard]] bool is_open() const { return fd_ != nullptr; }
  [[nodiscard]] const std::vector<std::span<std::byte>> &mapped_bufs() const { return mapped_bufs_; }

private:
  std::unique_ptr<platform::RpmsgSdb> fd_;
  std::vector<std::span<std::byte>> mapped_bufs_;
};

// RpmsgSdb { fd: Some(open), mapped_bufs: [(0x7f2a10000000, 4096)] }; the device's descriptor lives
// behind the platform layer, so "fd" shows only whether it is open.
[[nodiscard]] std::string debug(const RpmsgSdb &sdb);

} // namespace m4_buffers
