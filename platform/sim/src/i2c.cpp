/*
 * Simulates an I2C bus. A test attaches device models at 7-bit addresses, and every transfer is
 * logged. SimI2cBusHandle is the platform-side handle: select stores the address that later write
 * and read use, while write_read names its address directly. The bus passes each transfer to the
 * attached I2cDevice under its mutex, or fails with ENXIO when nothing is attached. It then
 * records an I2cTransfer holding the bytes and the error. take_transfers empties the log, which is
 * trimmed in batches as it grows.
 */
#include "platform_sim/i2c.hpp"

#include <algorithm>
#include <utility>

#include "os_result.hpp"

namespace platform_sim {
namespace {

// ENXIO stands for a transfer that no device acknowledged.
std::error_code no_acknowledge() { return std::make_error_code(std::errc::no_such_device_or_address); }

// An empty error_code marks success in the log entry, so the entry's error tests false.
template <typename T> std::error_code error_of(const std::expected<T, std::error_code> &result) {
  return result ? std::error_code{} : result.error();
}

// Turns a device's all-or-nothing result into a byte count: a successful 3-byte write reports 3,
// and a failure passes its error on.
std::expected<std::size_t, std::error_code> counted(const std::expected<void, std::error_code> &result,
                                                    std::size_t count) {
  if (!result) {
    return std::unexpected(result.error());
  }
  return count;
}

class SimI2cBusHandle final : public platform::I2cBus {
public:
  explicit SimI2cBusHandle(std::shared_ptr<SimI2cBus> bus) : bus_(std::move(bus)) {}

  std::expected<void, platform::Error> select(std::uint8_t address) override {
    // 0x7F is the highest 7-bit address. A value such as 0x80 gets EINVAL and leaves the earlier
    // selection in place.
    if (address > 0x7F) {
      return std::unexpected(platform::os_error(std::make_error_code(std::errc::invalid_argument)));
    }
    selected_ = address;
    return {};
  }

  std::expected<std::size_t, platform::Error> write(std::span<const std::uint8_t> bytes) override {
    return os_result(bus_->write(selected_, bytes));
  }

  std::expected<std::size_t, platform::Error> read(std::span<std::uint8_t> into) override {
    return os_result(bus_->read(selected_, into));
  }

  std::expected<void, platform::Error> write_read(std::uint8_t address, std::span<const std::uint8_t> out,
                                                  std::span<std::uint8_t> in) override {
    return os_result(bus_->write_read(address, out, in));
  }

private:
  std::shared_ptr<SimI2cBus> bus_;
  std::uint8_t selected_ = 0; // an unselected i2c-dev descriptor talks to address 0
};

} // namespace

std::expected<void, std::error_code> I2cDevice::write_read(std::span<const std::uint8_t> out,
                                                           std::span<std::uint8_t> in) {
  // The default combined transfer is a write followed by a read. A failed write returns its error,
  // and the read is then never attempted.
  if (auto written = write(out); !written) {
    return written;
  }
  return read(in);
}

std::expected<std::size_t, std::error_code> I2cDevice::write_some(std::span<const std::uint8_t> bytes) {
  return counted(write(bytes), bytes.size());
}

std::expected<std::size_t, std::error_code> I2cDevice::read_some(std::span<std::uint8_t> into) {
  return counted(read(into), into.size());
}

void SimI2cBus::attach(std::uint8_t address, std::shared_ptr<I2cDevice> device) {
  std::lock_guard lock(mutex_);
  devices_[address] = std::move(device);
}

void SimI2cBus::detach(std::uint8_t address) {
  std::lock_guard lock(mutex_);
  devices_.erase(address);
}

std::vector<I2cTransfer> SimI2cBus::take_transfers() {
  std::lock_guard lock(mutex_);
  // Only the newest TRANSFER_LOG_KEEP entries are handed over, and the log starts empty again.
  if (log_.size() > TRANSFER_LOG_KEEP) {
    log_.erase(log_.begin(), log_.end() - TRANSFER_LOG_KEEP);
  }
  return std::exchange(log_, {});
}

std::unique_ptr<platform::I2cBus> SimI2cBus::open() { return std::make_unique<SimI2cBusHandle>(shared_from_this()); }

std::expected<std::size_t, std::error_code> SimI2cBus::write(std::uint8_t address,
                                                             std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const auto device = device_at(address);
  // The device model runs while the bus mutex is held, so it must not call back into this bus.
  const auto result = device ? device->write_some(bytes) : std::unexpected(no_acknowledge());
  record({I2cTransfer::Kind::Write, address, {bytes.begin(), bytes.end()}, {}, error_of(result)});
  return result;
}

std::expected<std::size_t, std::error_code> SimI2cBus::read(std::uint8_t address, std::span<std::uint8_t> into) {
  std::lock_guard lock(mutex_);
  const auto device = device_at(address);
  const auto result = device ? device->read_some(into) : std::unexpected(no_acknowledge());
  // The logged bytes are limited to what the device reports and to the span's size. A failed read
  // logs no bytes.
  const auto delivered = result ? into.first(std::min(*result, into.size())) : std::span<std::uint8_t>{};
  record({I2cTransfer::Kind::Read, address, {}, std::vector(delivered.begin(), delivered.end()), error_of(result)});
  return result;
}

std::expected<void, std::error_code> SimI2cBus::write_read(std::uint8_t address, std::span<const std::uint8_t> out,
                                                           std::span<std::uint8_t> in) {
  std::lock_guard lock(mutex_);
  const auto device = device_at(address);
  // The in bytes are logged only when the combined transfer succeeded.
  const auto result = device ? device->write_read(out, in) : std::unexpected(no_acknowledge());
  record({I2cTransfer::Kind::WriteRead,
          address,
          {out.begin(), out.end()},
          result ? std::vector(in.begin(), in.end()) : std::vector<std::uint8_t>{},
          error_of(result)});
  return result;
}

void SimI2cBus::record(I2cTransfer transfer) {
  // The oldest are dropped a batch at a time: the log stays below twice what it keeps.
  if (log_.size() >= 2 * TRANSFER_LOG_KEEP) {
    // When the log reaches twice the kept count, it is cut to one less than that count. After the
    // push it holds exactly the kept count.
    log_.erase(log_.begin(), log_.end() - (TRANSFER_LOG_KEEP - 1));
  }
  log_.push_back(std::move(transfer));
}

std::shared_ptr<I2cDevice> SimI2cBus::device_at(std::uint8_t address) const {
  const auto it = devices_.find(address);
  // Gives nullptr for an address with nothing attached. The callers already hold the bus mutex.
  return it == devices_.end() ? nullptr : it->second;
}

} // namespace platform_sim
