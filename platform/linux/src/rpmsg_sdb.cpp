/*
 * Wraps the rpmsg shared-data-buffer device descriptor: registration passes an index and an
 * eventfd by ioctl, while mapping and unmapping are plain mmap and munmap on that descriptor.
 * Errors carry errno and no kind.
 */
#include <cstdint>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform_linux/platform.hpp"

namespace platform_linux {
namespace {

// The argument record of the registration request.
struct BufferRegistration {
  // Two 32-bit fields with no padding, matching the driver's {index, eventfd} record.
  std::int32_t index;
  std::int32_t eventfd;
};

class LinuxRpmsgSdb final : public platform::RpmsgSdb {
public:
  explicit LinuxRpmsgSdb(int fd) : fd_(fd) {}
  ~LinuxRpmsgSdb() override { ::close(fd_); }
  LinuxRpmsgSdb(const LinuxRpmsgSdb &) = delete;
  LinuxRpmsgSdb &operator=(const LinuxRpmsgSdb &) = delete;

  std::expected<void, platform::Error> register_buffer(std::int32_t index, const platform::EventFd &event) override {
    BufferRegistration registration{index, event.fd()};
    if (::ioctl(fd_, platform::RPMSG_SDB_REGISTER_BUFFER, &registration) < 0) {
      return std::unexpected(platform::last_os_error());
    }
    return {};
  }

  std::expected<std::span<std::byte>, platform::Error> map(std::size_t size) override {
    // Offset 0 every time: the driver, not the offset, picks which registered buffer backs the
    // mapping.
    void *address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (address == MAP_FAILED) {
      return std::unexpected(platform::last_os_error());
    }
    // The span covers exactly the requested size, which is what unmap must be given back.
    return std::span<std::byte>(static_cast<std::byte *>(address), size);
  }

  std::expected<void, platform::Error> unmap(std::span<std::byte> buffer) override {
    if (::munmap(buffer.data(), buffer.size()) < 0) {
      return std::unexpected(platform::last_os_error());
    }
    return {};
  }

private:
  int fd_;
};

} // namespace

std::expected<std::unique_ptr<platform::RpmsgSdb>, platform::Error> open_rpmsg_sdb(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(platform::last_os_error());
  }
  return std::make_unique<LinuxRpmsgSdb>(fd);
}

} // namespace platform_linux
