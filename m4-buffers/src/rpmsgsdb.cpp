/*
 * Owns the device handle that registers and maps buffers, and remembers each mapped span so that
 * it can be unmapped, last mapped first, on move-assignment, destruction or unmap_all.
 */
#include "m4_buffers/rpmsgsdb.hpp"

#include <ranges>

#include <fmt/format.h>

namespace m4_buffers {

RpmsgSdb &RpmsgSdb::operator=(RpmsgSdb &&other) noexcept {
  if (this != &other) {
    unmap_all();
    fd_ = std::move(other.fd_);
    mapped_bufs_ = std::move(other.mapped_bufs_);
    // Emptied so that the moved-from object's destructor unmaps nothing this one now owns.
    other.mapped_bufs_.clear();
  }
  return *this;
}

RpmsgSdb::~RpmsgSdb() { unmap_all(); }

std::expected<std::span<std::byte>, M4BuffersError>
RpmsgSdb::map_buffer(std::int32_t index, const platform::EventFd &event, std::size_t size) {
  if (auto registered = fd_->register_buffer(index, event); !registered) {
    return std::unexpected(M4BuffersError::nix(registered.error().code));
  }
  auto mapped = fd_->map(size);
  if (!mapped) {
    return std::unexpected(M4BuffersError::nix(mapped.error().code));
  }
  // Recorded only once both registration and mapping have succeeded.
  mapped_bufs_.push_back(*mapped);
  return *mapped;
}

void RpmsgSdb::unmap_all() {
  if (fd_ == nullptr) {
    mapped_bufs_.clear();
    return;
  }
  // Reverse order unmaps the last mapped buffer first; unmap failures are ignored.
  for (const auto buffer : std::views::reverse(mapped_bufs_)) {
    (void)fd_->unmap(buffer);
  }
  mapped_bufs_.clear();
}

std::string debug(const RpmsgSdb &sdb) {
  std::string bufs;
  for (const auto buffer : sdb.mapped_bufs()) {
    bufs += fmt::format("{}({}, {})", bufs.empty() ? "" : ", ", fmt::ptr(buffer.data()), buffer.size());
  }
  return fmt::format("RpmsgSdb {{ fd: {}, mapped_bufs: [{}] }}", sdb.is_open() ? "Some(open)" : "None", bufs);
}

} // namespace m4_buffers
