/*
 * Simulates a GPIO chip whose lines a test can read and drive, together with the chip and line
 * handles the platform code uses. open() returns a SimGpioChipHandle that shares the chip. Its
 * request_checked reserves a line through SimGpioChip::request and wraps it in a SimGpioLine,
 * whose destructor releases the reservation. All line state is kept in lines_ under mutex_. Each
 * output level set by request or set is appended to the line's history with a timestamp. A
 * per-line hook installed with on_set can react to a write or refuse it.
 */
#include "platform_sim/gpio.hpp"
#include "common/clock.hpp"

namespace platform_sim {
namespace {

using platform::Error;

// Carries the line offset inside the error, so a failure says which line it was about.
Error error(Error::Kind kind, std::errc code, std::uint32_t offset) {
  return {kind, std::make_error_code(code), offset};
}

class SimGpioLine final : public platform::GpioLine {
public:
  SimGpioLine(std::shared_ptr<SimGpioChip> chip, std::uint32_t offset) : chip_(std::move(chip)), offset_(offset) {}
  // Clearing the reservation lets the same offset be requested again. The shared_ptr keeps the
  // chip alive until this point.
  ~SimGpioLine() override { chip_->release(offset_); }
  SimGpioLine(const SimGpioLine &) = delete;
  SimGpioLine &operator=(const SimGpioLine &) = delete;

  std::expected<std::uint8_t, Error> get_value() override { return chip_->get(offset_); }
  std::expected<void, Error> set_value(std::uint8_t value) override { return chip_->set(offset_, value); }

private:
  std::shared_ptr<SimGpioChip> chip_;
  std::uint32_t offset_;
};

class SimGpioChipHandle final : public platform::GpioChip {
public:
  explicit SimGpioChipHandle(std::shared_ptr<SimGpioChip> chip) : chip_(std::move(chip)) {}

  [[nodiscard]] std::uint32_t line_count() const override { return chip_->line_count(); }

protected:
  std::expected<std::unique_ptr<platform::GpioLine>, Error>
  request_checked(const platform::LineRequest &request) override {
    // The request fails for an offset past the chip or for a line that is already held. In that
    // case no line object is made and nothing needs releasing.
    if (auto requested = chip_->request(request); !requested) {
      return std::unexpected(requested.error());
    }
    return std::make_unique<SimGpioLine>(chip_, request.offset);
  }

private:
  std::shared_ptr<SimGpioChip> chip_;
};

} // namespace

SimGpioChip::SimGpioChip(std::uint32_t lines) : lines_(lines) {}

LineState SimGpioChip::line(std::uint32_t offset) const {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an offset past the chip; the test-side accessors do not turn
  // it into an error.
  return lines_.at(offset).state;
}

void SimGpioChip::set_input(std::uint32_t offset, std::uint8_t level) {
  std::lock_guard lock(mutex_);
  // Any non-zero level is stored as 1. The direction is not checked and no history entry is added,
  // because this is the outside world driving the pin.
  lines_.at(offset).state.value = level != 0 ? 1 : 0;
}

void SimGpioChip::on_set(std::uint32_t offset, std::function<std::error_code(std::uint8_t)> hook) {
  std::lock_guard lock(mutex_);
  lines_.at(offset).hook = std::move(hook);
}

std::unique_ptr<platform::GpioChip> SimGpioChip::open() {
  return std::make_unique<SimGpioChipHandle>(shared_from_this());
}

std::expected<void, Error> SimGpioChip::request(const platform::LineRequest &request) {
  std::lock_guard lock(mutex_);
  // Here an out-of-range offset becomes EINVAL instead of an exception, because the platform code
  // sees this result.
  if (request.offset >= lines_.size()) {
    return std::unexpected(error(Error::Kind::GpioRequestLine, std::errc::invalid_argument, request.offset));
  }
  auto &state = lines_[request.offset].state;
  // A second request for the same offset gets EBUSY until the first SimGpioLine is destroyed.
  if (state.requested) {
    return std::unexpected(error(Error::Kind::GpioRequestLine, std::errc::device_or_resource_busy, request.offset));
  }
  state.requested = true;
  state.consumer = request.consumer;
  state.direction = request.direction;
  // Only outputs take the default value. An input keeps whatever set_input last stored.
  if (request.direction == platform::LineDirection::Output) {
    state.value = request.default_value != 0 ? 1 : 0;
    state.history.push_back({common::Clock::now(), state.value});
  }
  return {};
}

void SimGpioChip::release(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  lines_.at(offset).state.requested = false;
}

std::expected<std::uint8_t, Error> SimGpioChip::get(std::uint32_t offset) const {
  std::lock_guard lock(mutex_);
  return lines_.at(offset).state.value;
}

std::expected<void, Error> SimGpioChip::set(std::uint32_t offset, std::uint8_t value) {
  // The value is normalised first, so set_value(7) drives and records 1.
  const std::uint8_t level = value != 0 ? 1 : 0;
  std::function<std::error_code(std::uint8_t)> hook;
  {
    std::lock_guard lock(mutex_);
    const auto &line = lines_.at(offset);
    // Writing to a line that is not an output fails with EPERM before any hook runs.
    if (line.state.direction != platform::LineDirection::Output) {
      return std::unexpected(error(Error::Kind::GpioSetValues, std::errc::operation_not_permitted, offset));
    }
    // The hook is copied so that it can be called after the lock is released.
    hook = line.hook;
  }
  // The hook may reach into other simulated devices, so it runs without the chip's lock.
  if (hook) {
    // A non-zero error_code from the hook fails the write, and the value and history stay
    // unchanged.
    if (const auto failed = hook(level)) {
      return std::unexpected(Error{Error::Kind::GpioSetValues, failed, offset});
    }
  }
  std::lock_guard lock(mutex_);
  auto &state = lines_.at(offset).state;
  state.value = level;
  // Every successful write is recorded, even one that repeats the current level.
  state.history.push_back({common::Clock::now(), level});
  return {};
}

} // namespace platform_sim
