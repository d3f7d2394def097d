#pragma once
// The front-panel LEDs of the simulated board, "/sys/devices/platform/led/leds/<name>" under the
// platform's root, as the kernel's LED class shows them: a write of a trigger's name replaces the
// active trigger (an unknown name is EINVAL), a read of "trigger" lists every trigger with the
// active one in brackets ("none timer [heartbeat] default-on ...\n"), and "delay_on" and
// "delay_off" exist only while the timer trigger is active. Every accepted write is kept, with
// its time, for tests that check patterns and their order.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "ledctl/led_files.hpp"

namespace sim {

class LedModel final : public ledctl::LedFiles, public std::enable_shared_from_this<LedModel> {
public:
  struct State {
    std::string trigger = "none";
    unsigned delay_on = 500;
    unsigned delay_off = 500;
  };
  struct Write {
    std::chrono::steady_clock::time_point at;
    std::string led;
    std::string attribute; // "trigger", "delay_on" or "delay_off"
    std::string value;
  };

  // With "red_led_fp" and "green_led_fp" fitted.
  static std::shared_ptr<LedModel> create();

  void add(const std::string &led);
  void remove(const std::string &led);
  // Every write to `led` fails with `error` from now on; an empty error heals it.
  void fail_writes(const std::string &led, std::error_code error);

  [[nodiscard]] State state(const std::string &led) const;
  [[nodiscard]] std::vector<Write> writes() const;
  void clear_writes();

  std::expected<std::unique_ptr<ledctl::AttributeFile>, std::error_code>
  open(const std::filesystem::path &file) override;
  std::expected<std::string, std::error_code> read(const std::filesystem::path &file) override;

  // What a handle does.
  std::expected<void, std::error_code> write(const std::string &led, const std::string &attribute,
                                             std::string_view value);

private:
  LedModel() = default;

  struct Led {
    State state;
    std::error_code failure;
  };
  // The LED and attribute a path names, when both exist now.
  std::expected<std::pair<std::string, std::string>, std::error_code> locate(const std::filesystem::path &file) const;

  mutable std::mutex mutex_;
  std::map<std::string, Led> leds_;
  std::vector<Write> writes_;
};

} // namespace sim
