/*
 * Turns a ClockWaitError into text in two ways, and both switch on the kind. The debug form gives
 * the kind's name, adding the error number's text in parentheses for the two kinds that carry a
 * code. The fmt formatter gives a readable sentence with the code's message.
 */
#include "chronel/clock_wait_error.hpp"

#include "common/os_error.hpp"

namespace chronel {
namespace {

std::string_view kind_name(ClockWaitError::Kind kind) {
  switch (kind) {
  case ClockWaitError::Kind::BeforeEpoch: return "BeforeEpoch";
  case ClockWaitError::Kind::DateOutOfRange: return "DateOutOfRange";
  case ClockWaitError::Kind::PrintFailed: return "PrintFailed";
  case ClockWaitError::Kind::SleepFailed: return "SleepFailed";
  }
  // Reached only for a Kind value outside the four enumerators, such as one cast from an integer.
  return "Unknown";
}

} // namespace

std::string debug(const ClockWaitError &e) {
  switch (e.kind) {
  case ClockWaitError::Kind::BeforeEpoch:
  // These two kinds carry no error code, so only the name is given.
  case ClockWaitError::Kind::DateOutOfRange: return std::string(kind_name(e.kind));
  case ClockWaitError::Kind::PrintFailed:
  case ClockWaitError::Kind::SleepFailed: return fmt::format("{}({})", kind_name(e.kind), common::errno_text(e.code));
  }
  return std::string(kind_name(e.kind));
}

} // namespace chronel

fmt::format_context::iterator fmt::formatter<chronel::ClockWaitError>::format(const chronel::ClockWaitError &e,
                                                                              fmt::format_context &ctx) const {
  using Kind = chronel::ClockWaitError::Kind;
  switch (e.kind) {
  case Kind::BeforeEpoch: return fmt::format_to(ctx.out(), "system time before Unix epoch");
  case Kind::DateOutOfRange: return fmt::format_to(ctx.out(), "system time past the last representable date");
  case Kind::PrintFailed: return fmt::format_to(ctx.out(), "failed printing to stdout: {}", e.code.message());
  case Kind::SleepFailed: return fmt::format_to(ctx.out(), "sleep failed: {}", e.code.message());
  }
  // A kind outside the enumerators writes nothing and returns the output iterator unchanged.
  return ctx.out();
}
