/*
 * Turns a platform::Error into text in two forms. debug() builds a struct-like form chosen by the
 * kind's family, and the fmt formatter builds the message shown to users. Both find their wording
 * by indexing KIND_TEXTS with the kind's numeric value. Gpio and serial kinds share the one Error
 * type, with offset used only by gpio.
 */
#include "platform/error.hpp"

#include <array>
#include <string_view>

#include "common/os_error.hpp"

namespace platform {
namespace {

using Kind = Error::Kind;

enum class Family { Os, Gpio, Serial };

struct KindText {
  Kind kind;
  Family family;
  std::string_view name; // the kind as the family's debug form names it
  std::string_view text; // followed by ": " and the system's text, unless it holds its own
};

// kind_text indexes this table by the enum value, so the rows must follow Kind's enumerator order.
// A value past the end makes at() throw std::out_of_range.
constexpr std::array KIND_TEXTS{
    KindText{Kind::Os, Family::Os, "", ""},
    KindText{Kind::GpioOpen, Family::Gpio, "Open", "Failed to open gpio chip"},
    KindText{Kind::GpioChipInfo, Family::Gpio, "ChipInfo", "Ioctl to get chip info failed"},
    KindText{Kind::GpioOffsetOutOfRange, Family::Gpio, "OffsetOutOfRange", "Offset {} is out of range"},
    KindText{Kind::GpioRequestLine, Family::Gpio, "RequestLine", "Ioctl to get line handle failed"},
    KindText{Kind::GpioGetValues, Family::Gpio, "GetValues", "Ioctl to get line value failed"},
    KindText{Kind::GpioSetValues, Family::Gpio, "SetValues", "Ioctl to set line value failed"},
    KindText{Kind::SerialOpen, Family::Serial, "Open", "Unable to open serial port"},
    KindText{Kind::SerialConfigure, Family::Serial, "Configure", "Unable to configure serial port"},
    KindText{Kind::SerialReleaseExclusive, Family::Serial, "ReleaseExclusive",
             "Unable to set serial port exclusive to false"},
};

const KindText &kind_text(Kind kind) { return KIND_TEXTS.at(static_cast<std::size_t>(kind)); }

} // namespace

Error last_os_error(Error::Kind kind, std::uint32_t offset) { return {kind, common::last_os_error_code(), offset}; }

std::string debug(const Error &e) {
  const auto &kind = kind_text(e.kind);
  switch (kind.family) {
  case Family::Os: return common::os_error_debug(e.code);
  case Family::Serial:
    return fmt::format("SerialError {{ kind: {}, errno: {} }}", kind.name, common::errno_name(e.code));
  case Family::Gpio:
    // This kind is built with an empty code, so its debug form leaves out errno.
    if (e.kind == Kind::GpioOffsetOutOfRange) {
      return fmt::format("GpioError {{ kind: {}, offset: {} }}", kind.name, e.offset);
    }
    return fmt::format("GpioError {{ kind: {}, errno: {}, offset: {} }}", kind.name, common::errno_name(e.code),
                       e.offset);
  }
  // Reached only for a family value outside the three enumerators.
  return {};
}

} // namespace platform

fmt::format_context::iterator fmt::formatter<platform::Error>::format(const platform::Error &e,
                                                                      fmt::format_context &ctx) const {
  using Kind = platform::Error::Kind;
  const auto &kind = platform::kind_text(e.kind);
  std::string text;
  switch (e.kind) {
  case Kind::Os: text = common::os_error_text(e.code); break;
  // The text holds a {} placeholder filled at runtime, giving for example "Offset 16 is out of
  // range".
  case Kind::GpioOffsetOutOfRange: text = fmt::format(fmt::runtime(kind.text), e.offset); break;
  // This message stands alone, without the system's text.
  case Kind::SerialReleaseExclusive: text = kind.text; break;
  // For example: "Ioctl to set line value failed: Input/output error".
  default: text = fmt::format("{}: {}", kind.text, e.code.message()); break;
  }
  return fmt::formatter<std::string_view>::format(text, ctx);
}
