#pragma once
// A simulated serial line: records every write and hands it to a hook (the simulated firmware's
// command parser); writes can be made to fail.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/serial_line.hpp"

namespace platform_sim {

class SimSerialLine : public std::enable_shared_from_this<SimSerialLine> {
public:
  [[nodiscard]] std::vector<std::string> writes() const;
  [[nodiscard]] unsigned open_handles() const;

  void on_write(std::function<void(std::string_view)> hook);

  // Every write fails with `error` from now on; an empty error heals the line.
  void fail_writes(std::error_code error);

  // A new handle, as opening the port gives one.
  std::unique_ptr<platform::SerialLine> open();

  // What the handles do.
  std::expected<void, std::error_code> write(std::string_view bytes);
  void close();

private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  std::function<void(std::string_view)> hook_;
  std::error_code failure_;
  unsigned open_handles_ = 0;
};

} // namespace platform_sim
