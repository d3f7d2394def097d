/*
 * Formats a SerialError in two forms: a struct-like debug form with the kind's name and the
 * symbolic errno, and a user message for fmt. Both find their wording by indexing KIND_TEXTS with
 * the kind's numeric value.
 */
#include "platform/serial_line.hpp"

#include <array>

#include "common/os_error.hpp"

namespace platform {
namespace {

struct KindText {
  SerialError::Kind kind;
  std::string_view name;
  std::string_view text; // followed by ": " and the system's text, except for ReleaseExclusive
};

// Rows must follow SerialError::Kind's enumerator order. A value past the end makes at() throw
// std::out_of_range.
constexpr std::array KIND_TEXTS{
    KindText{SerialError::Kind::Open, "Open", "Unable to open serial port"},
    KindText{SerialError::Kind::Configure, "Configure", "Unable to configure serial port"},
    KindText{SerialError::Kind::ReleaseExclusive, "ReleaseExclusive", "Unable to set serial port exclusive to false"},
};

const KindText &kind_text(SerialError::Kind kind) { return KIND_TEXTS.at(static_cast<std::size_t>(kind)); }

} // namespace

std::string debug(const SerialError &e) {
  return fmt::format("SerialError {{ kind: {}, errno: {} }}", kind_text(e.kind).name, common::errno_name(e.code));
}

} // namespace platform

fmt::format_context::iterator fmt::formatter<platform::SerialError>::format(const platform::SerialError &e,
                                                                            fmt::format_context &ctx) const {
  const auto &kind = platform::kind_text(e.kind);
  // The message for ReleaseExclusive stands alone. The others append the system's text, for
  // example "Unable to open serial port: No such file or directory".
  const auto text = e.kind == platform::SerialError::Kind::ReleaseExclusive
                        ? std::string(kind.text)
                        : fmt::format("{}: {}", kind.text, e.code.message());
  return fmt::formatter<std::string_view>::format(text, ctx);
}
