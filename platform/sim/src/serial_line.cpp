/*
 * Simulates a serial line that records each write and passes it to a hook. open() counts the
 * handle and returns a SimSerialLineHandle, whose destructor calls close to lower the count again.
 * The handle's coroutine write finishes at once with the model's result. fail_writes makes later
 * writes fail with the stored error.
 */
#include "platform_sim/serial_line.hpp"

#include "os_result.hpp"

namespace platform_sim {
namespace {

class SimSerialLineHandle final : public platform::SerialLine {
public:
  explicit SimSerialLineHandle(std::shared_ptr<SimSerialLine> line) : line_(std::move(line)) {}
  ~SimSerialLineHandle() override { line_->close(); }
  SimSerialLineHandle(const SimSerialLineHandle &) = delete;
  SimSerialLineHandle &operator=(const SimSerialLineHandle &) = delete;

  boost::asio::awaitable<std::expected<void, platform::Error>> write(std::string bytes) override {
    // Nothing is awaited, so the coroutine finishes on its first resumption.
    co_return os_result(line_->write(bytes));
  }

private:
  std::shared_ptr<SimSerialLine> line_;
};

} // namespace

std::vector<std::string> SimSerialLine::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

unsigned SimSerialLine::open_handles() const {
  std::lock_guard lock(mutex_);
  return open_handles_;
}

void SimSerialLine::on_write(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void SimSerialLine::fail_writes(std::error_code error) {
  std::lock_guard lock(mutex_);
  failure_ = error;
}

std::unique_ptr<platform::SerialLine> SimSerialLine::open() {
  std::lock_guard lock(mutex_);
  ++open_handles_;
  return std::make_unique<SimSerialLineHandle>(shared_from_this());
}

std::expected<void, std::error_code> SimSerialLine::write(std::string_view bytes) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    // While a failure is set, writes are neither recorded nor passed to the hook. Setting an empty
    // error_code clears it.
    if (failure_) {
      return std::unexpected(failure_);
    }
    // A copy is stored, so the log does not depend on the caller's buffer.
    writes_.emplace_back(bytes);
    hook = hook_;
  }
  // The receiving side may answer through other simulated devices, so it runs without the lock.
  if (hook) {
    // The view refers to the handle's string, which lives only until write returns; a hook that
    // keeps the text must copy it.
    hook(bytes);
  }
  return {};
}

void SimSerialLine::close() {
  std::lock_guard lock(mutex_);
  --open_handles_;
}

} // namespace platform_sim
