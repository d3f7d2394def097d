#pragma once
// Why the clock wait stopped early; every one of these ends the tool with status 101.

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace chronel {

// BeforeEpoch: the clock reads before 1970-01-01T00:00:00Z; DateOutOfRange: the reading lies past
// the last calendar year we can represent (32767); PrintFailed: the give-up line could not be
// written (`code`); SleepFailed: a pause failed for a reason other than a signal (`code`).
struct ClockWaitError {
  enum class Kind { BeforeEpoch, DateOutOfRange, PrintFailed, SleepFailed };
  Kind kind;
  std::error_code code{};
};

// "BeforeEpoch", "PrintFailed(ENOSPC: No space left on device)".
[[nodiscard]] std::string debug(const ClockWaitError &e);

} // namespace chronel

// "system time before Unix epoch", "failed printing to stdout: No space left on device", ...
template <> struct fmt::formatter<chronel::ClockWaitError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const chronel::ClockWaitError &e, fmt::format_context &ctx) const;
};
