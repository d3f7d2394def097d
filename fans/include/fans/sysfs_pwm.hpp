#pragma once
// The sysfs PWM client: chip N is "/sys/class/pwm/pwmchip" + N, its channel C the folder "pwm" + C
// in it. Every value is written as text without a newline. Blocking file work: run it on the
// blocking pool.
//
// | operation       | effect                                                              |
// |-----------------|---------------------------------------------------------------------|
// | check_chip      | the chip folder must exist                                          |
// | export_channel  | unless the channel folder exists: C into the chip's "export"        |
// | unexport_channel| if the channel folder exists: C into the chip's "unexport"          |
// | write_attribute | the value into the channel's attribute ("period", "duty_cycle", ...)|
// | read_capture    | the first line of the channel's "capture"                           |
// | with_exported   | export, the body, unexport (also after a failed body)               |
//
// Every failure is Io, a failed write of the channel number into "export" or "unexport"
// included: a channel that was not exported must not be reported as set.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "fans/fans_error.hpp"

namespace fans::sysfs_pwm {

[[nodiscard]] std::filesystem::path chip_dir(std::uint32_t chip);
[[nodiscard]] std::filesystem::path channel_dir(std::uint32_t chip, std::uint32_t channel);

[[nodiscard]] std::expected<void, PwmError> check_chip(std::uint32_t chip);
[[nodiscard]] std::expected<void, PwmError> export_channel(std::uint32_t chip, std::uint32_t channel);
[[nodiscard]] std::expected<void, PwmError> unexport_channel(std::uint32_t chip, std::uint32_t channel);
[[nodiscard]] std::expected<void, PwmError> write_attribute(std::uint32_t chip, std::uint32_t channel,
                                                            std::string_view attribute, std::string_view value);
[[nodiscard]] std::expected<std::string, PwmError> read_capture(std::uint32_t chip, std::uint32_t channel);

// The unexport's error and the body's, when both failed.
[[nodiscard]] PwmError unexport_while_handling(const PwmError &unexport, const PwmError &body);

// Runs `body` (returning std::expected<T, PwmError>) with the channel exported and unexports it
// afterwards. An export failure is returned at once; otherwise the body's result, unless the
// unexport failed: then its error, or both together when the body failed too.
template <typename Body> auto with_exported(std::uint32_t chip, std::uint32_t channel, Body body) {
  using Result = std::invoke_result_t<Body &>;
  if (auto exported = export_channel(chip, channel); !exported) {
    return Result(std::unexpected(exported.error()));
  }
  Result result = body();
  auto unexported = unexport_channel(chip, channel);
  if (unexported) {
    return result;
  }
  if (result) {
    return Result(std::unexpected(unexported.error()));
  }
  return Result(std::unexpected(unexport_while_handling(unexported.error(), result.error())));
}

} // namespace fans::sysfs_pwm
