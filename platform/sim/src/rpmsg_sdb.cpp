/*
 * Simulates an rpmsg shared-data-buffer device. Each open returns a handle with a new id.
 * register_buffer keeps a duplicate of the caller's eventfd in a new Buffer entry, and the next
 * map gives that newest entry anonymous mmap memory, so registration must come before each map.
 * unmap finds a buffer by address and size, runs the unmap hook, then frees the memory and eventfd
 * and records the index. Closing a handle drops only the eventfds registered through it. Hooks are
 * copied under the mutex and called without it. Tests read the memory, list registrations and
 * signal eventfds through notify.
 */
#include "platform_sim/rpmsg_sdb.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/mman.h>

#include "os_result.hpp"

namespace platform_sim {
namespace {

std::error_code invalid() { return std::make_error_code(std::errc::invalid_argument); }

class SimRpmsgSdbHandle final : public platform::RpmsgSdb {
public:
  SimRpmsgSdbHandle(std::shared_ptr<SimRpmsgSdb> device, std::uint64_t id) : device_(std::move(device)), id_(id) {}
  SimRpmsgSdbHandle(const SimRpmsgSdbHandle &) = delete;
  SimRpmsgSdbHandle &operator=(const SimRpmsgSdbHandle &) = delete;
  // Destroying the handle acts like closing the device file, dropping the eventfds this handle
  // registered.
  ~SimRpmsgSdbHandle() override { device_->release(id_); }

  std::expected<void, platform::Error> register_buffer(std::int32_t index, const platform::EventFd &event) override {
    return os_result(device_->register_buffer(id_, index, event));
  }
  std::expected<std::span<std::byte>, platform::Error> map(std::size_t size) override {
    return os_result(device_->map(size));
  }
  std::expected<void, platform::Error> unmap(std::span<std::byte> buffer) override {
    return os_result(device_->unmap(buffer));
  }

private:
  std::shared_ptr<SimRpmsgSdb> device_;
  std::uint64_t id_;
};

} // namespace

// size is the length that was passed to mmap, so the whole mapping is released.
void SimRpmsgSdb::Unmap::operator()(std::byte *p) const { ::munmap(p, size); }

SimRpmsgSdb::~SimRpmsgSdb() {
  // Never destroyed, not even at exit: a thread may look at a ring until the process ends.
  static auto *const kept_mutex = new std::mutex;
  static auto *const kept = new std::vector<Memory>;
  const std::lock_guard lock(*kept_mutex);
  // Moving each live Memory into the kept list skips its Unmap, so spans handed out by map stay
  // readable after the device object is gone.
  for (auto &buffer : buffers_) {
    if (buffer.memory != nullptr) {
      kept->push_back(std::move(buffer.memory));
    }
  }
}

std::vector<std::int32_t> SimRpmsgSdb::registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int32_t> indexes;
  for (const auto &buffer : buffers_) {
    // Lists every registration in the order it was made, including ones never mapped or already
    // unmapped.
    indexes.push_back(buffer.index);
  }
  return indexes;
}

std::span<std::byte> SimRpmsgSdb::buffer(std::int32_t index) const {
  std::lock_guard lock(mutex_);
  // The search starts from the newest entry, so the latest mapped registration of an index wins.
  // The result is an empty span when none is mapped.
  const auto it = std::find_if(buffers_.rbegin(), buffers_.rend(),
                               [&](const Buffer &b) { return b.index == index && b.memory != nullptr; });
  return it == buffers_.rend() ? std::span<std::byte>{} : std::span<std::byte>(it->memory.get(), it->size);
}

std::vector<std::int32_t> SimRpmsgSdb::unmapped() const {
  std::lock_guard lock(mutex_);
  return unmapped_;
}

void SimRpmsgSdb::fail_register(std::int32_t index, std::error_code error) {
  std::lock_guard lock(mutex_);
  failures_[index] = error;
}

void SimRpmsgSdb::on_open(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  open_hook_ = std::move(hook);
}

void SimRpmsgSdb::on_map(std::function<void(std::int32_t, std::span<std::byte>)> hook) {
  std::lock_guard lock(mutex_);
  map_hook_ = std::move(hook);
}

void SimRpmsgSdb::on_unmap(std::function<void(std::int32_t)> hook) {
  std::lock_guard lock(mutex_);
  unmap_hook_ = std::move(hook);
}

std::expected<void, std::error_code> SimRpmsgSdb::notify(std::int32_t index) const {
  std::lock_guard lock(mutex_);
  // Uses the newest registration of the index. EINVAL comes back when there is none or when its
  // eventfd was already dropped by a close or unmap.
  const auto it = std::find_if(buffers_.rbegin(), buffers_.rend(), [&](const Buffer &b) { return b.index == index; });
  if (it == buffers_.rend()) {
    return std::unexpected(invalid());
  }
  if (!it->event) {
    return std::unexpected(invalid());
  }
  if (auto signalled = it->event->signal(); !signalled) {
    return std::unexpected(signalled.error().code);
  }
  return {};
}

std::unique_ptr<platform::RpmsgSdb> SimRpmsgSdb::open() {
  std::function<void()> hook;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    hook = open_hook_;
    // Ids start at 1 and go up with each open; release uses them to find this handle's
    // registrations.
    id = ++handles_;
  }
  if (hook) {
    // The hook runs before the handle exists and without the lock.
    hook();
  }
  return std::make_unique<SimRpmsgSdbHandle>(shared_from_this(), id);
}

std::expected<void, std::error_code> SimRpmsgSdb::register_buffer(std::uint64_t handle, std::int32_t index,
                                                                  const platform::EventFd &event) {
  std::lock_guard lock(mutex_);
  // A failure stored as an empty error_code lets the registration go through.
  if (const auto it = failures_.find(index); it != failures_.end() && it->second) {
    return std::unexpected(it->second);
  }
  // With its own duplicate, the entry's eventfd stays valid after the caller closes theirs.
  auto own = event.duplicate();
  if (!own) {
    return std::unexpected(own.error().code);
  }
  // The new entry has no memory, size 0 and is not unmapped until map fills it in.
  buffers_.push_back({handle, index, std::move(*own), Memory(nullptr, Unmap{}), 0, false});
  return {};
}

std::expected<std::span<std::byte>, std::error_code> SimRpmsgSdb::map(std::size_t size) {
  std::function<void(std::int32_t, std::span<std::byte>)> hook;
  std::int32_t index = 0;
  std::span<std::byte> mapped;
  {
    std::lock_guard lock(mutex_);
    // map works only on the newest registration, and only once: a second map without a new
    // registration, or a zero size, gets EINVAL.
    if (buffers_.empty() || buffers_.back().memory != nullptr || buffers_.back().unmapped || size == 0) {
      return std::unexpected(invalid());
    }
    // Anonymous mappings are page-aligned and zero-filled.
    void *pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      // errno is read straight after the failed mmap, before anything else can overwrite it.
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    auto &buffer = buffers_.back();
    buffer.memory = Memory(static_cast<std::byte *>(pages), Unmap{size});
    buffer.size = size;
    index = buffer.index;
    mapped = std::span<std::byte>(buffer.memory.get(), size);
    hook = map_hook_;
  }
  if (hook) {
    hook(index, mapped);
  }
  return mapped;
}

std::expected<void, std::error_code> SimRpmsgSdb::unmap(std::span<std::byte> mapped) {
  // Used twice, because another thread may change buffers_ while the hook runs unlocked.
  const auto find = [&] {
    return std::find_if(buffers_.begin(), buffers_.end(), [&](const Buffer &b) {
      // Both the address and the size must match, so a subspan of a mapping is refused.
      return b.memory != nullptr && b.memory.get() == mapped.data() && b.size == mapped.size();
    });
  };
  std::function<void(std::int32_t)> hook;
  std::int32_t index = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = find();
    if (it == buffers_.end()) {
      return std::unexpected(invalid());
    }
    index = it->index;
    hook = unmap_hook_;
  }
  // The co-processor lets go of the buffer before its memory goes, as the driver makes sure.
  if (hook) {
    hook(index);
  }
  std::lock_guard lock(mutex_);
  // If another call unmapped this buffer while the hook ran, nothing changes here.
  if (const auto it = find(); it != buffers_.end()) {
    it->memory.reset();
    it->event.reset();
    it->unmapped = true;
    // unmapped_ keeps the order of the unmap calls. Entries stay in buffers_, so later look-ups
    // still see them as unmapped.
    unmapped_.push_back(index);
  }
  return {};
}

// The driver's release of the device file: the eventfds registered through it go; the mappings
// stay until they are unmapped.
void SimRpmsgSdb::release(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  for (auto &buffer : buffers_) {
    if (buffer.handle == handle) {
      // Only the eventfd is dropped; the mapped memory stays until it is unmapped.
      buffer.event.reset();
    }
  }
}

} // namespace platform_sim
