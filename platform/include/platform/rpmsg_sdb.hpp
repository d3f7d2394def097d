#pragma once
// The rpmsg shared-data-buffer device ("/dev/rpmsg-sdb"), opened for reading and writing.
//
// Each shared buffer takes two steps, in this order:
// 1. `register_buffer`: the request 0x40045200 with the record {buffer index: i32, eventfd: i32}
//    tells the driver the index of the next buffer and the eventfd it signals for it;
// 2. `map`: mapping `size` bytes of the device (read and write, shared, offset 0) makes the driver
//    allocate that buffer and tell the co-processor its address and length.
// `unmap` gives a buffer back; the driver then tells the co-processor to forget it. Mappings
// outlive the handle: closing the device unmaps nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.hpp"
#include "platform/eventfd.hpp"

namespace platform {

inline constexpr unsigned long RPMSG_SDB_REGISTER_BUFFER = 0x40045200;

class RpmsgSdb {
public:
  virtual ~RpmsgSdb() = default; // closes the device

  // The driver keeps its own reference to the eventfd.
  virtual std::expected<void, Error> register_buffer(std::int32_t index, const EventFd &event) = 0;

  // Maps the buffer registered last; the memory is page-aligned.
  virtual std::expected<std::span<std::byte>, Error> map(std::size_t size) = 0;

  // Unmaps a buffer returned by `map`; the span must be the whole mapping.
  virtual std::expected<void, Error> unmap(std::span<std::byte> buffer) = 0;
};

} // namespace platform
