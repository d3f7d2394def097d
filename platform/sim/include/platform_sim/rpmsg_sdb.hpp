#pragma once
// A simulated rpmsg-sdb device: each registration names a buffer index and an eventfd, the next
// mapping allocates that buffer in memory (page-aligned, zeroed). The buffers outlive the
// handle, as mappings do, until they are unmapped; a buffer still mapped when the device goes
// stays for the process's life, as a mapping never unmapped does (a task may still look at it).
// The device keeps its own descriptor of each registered eventfd, as the driver keeps a
// reference, and lets it go when the buffer is unmapped or the handle that registered it is
// closed: run after run, the descriptors stay as many. Hooks stand for the driver telling the
// co-processor about each opening of the device and each mapped and unmapped buffer; the unmap
// hook runs while the buffer's memory is still there.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "platform/eventfd.hpp"
#include "platform/rpmsg_sdb.hpp"

namespace platform_sim {

class SimRpmsgSdb : public std::enable_shared_from_this<SimRpmsgSdb> {
public:
  SimRpmsgSdb() = default;
  SimRpmsgSdb(const SimRpmsgSdb &) = delete;
  SimRpmsgSdb &operator=(const SimRpmsgSdb &) = delete;
  ~SimRpmsgSdb();

  // Buffer indexes in the order they were registered.
  [[nodiscard]] std::vector<std::int32_t> registrations() const;

  // The mapped buffer of `index`; empty when it is not mapped.
  [[nodiscard]] std::span<std::byte> buffer(std::int32_t index) const;

  // Buffer indexes in the order they were unmapped.
  [[nodiscard]] std::vector<std::int32_t> unmapped() const;

  // Registering `index` fails with `error` from now on; an empty error heals it.
  void fail_register(std::int32_t index, std::error_code error);

  void on_open(std::function<void()> hook);
  void on_map(std::function<void(std::int32_t index, std::span<std::byte> buffer)> hook);
  void on_unmap(std::function<void(std::int32_t index)> hook);

  // Signals the eventfd registered for `index`, as the driver does for the co-processor; invalid
  // once the buffer's eventfd was let go.
  std::expected<void, std::error_code> notify(std::int32_t index) const;

  // A new handle, as opening the device gives one.
  std::unique_ptr<platform::RpmsgSdb> open();

  // What the handles do; `handle` is the one `open` gave out, released when it closes.
  std::expected<void, std::error_code> register_buffer(std::uint64_t handle, std::int32_t index,
                                                       const platform::EventFd &event);
  std::expected<std::span<std::byte>, std::error_code> map(std::size_t size);
  std::expected<void, std::error_code> unmap(std::span<std::byte> buffer);
  void release(std::uint64_t handle);

private:
  // Anonymous pages: zero without being touched, so a large ring costs only what is used.
  struct Unmap {
    std::size_t size = 0;
    void operator()(std::byte *p) const;
  };
  using Memory = std::unique_ptr<std::byte[], Unmap>;
  struct Buffer {
    std::uint64_t handle; // that registered it
    std::int32_t index;
    std::optional<platform::EventFd> event; // the driver's own reference, until it lets go
    Memory memory;
    std::size_t size = 0;
    bool unmapped = false;
  };

  mutable std::mutex mutex_;
  std::vector<Buffer> buffers_;
  std::vector<std::int32_t> unmapped_;
  std::uint64_t handles_ = 0;
  std::map<std::int32_t, std::error_code> failures_;
  std::function<void()> open_hook_;
  std::function<void(std::int32_t, std::span<std::byte>)> map_hook_;
  std::function<void(std::int32_t)> unmap_hook_;
};

} // namespace platform_sim
