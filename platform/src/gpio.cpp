#include "platform/gpio.hpp"

#include <array>
#include <cstring>

#include "common/os_error.hpp"

namespace platform {
namespace {

struct KindText {
  GpioError::Kind kind;
  std::string_view name;
  std::string_view text; // followed by ": " and the system's text, except for OffsetOutOfRange
};

constexpr std::array KIND_TEXTS{
    KindText{GpioError::Kind::Open, "Open", "Failed to open gpio chip"},
    KindText{GpioError::Kind::ChipInfo, "ChipInfo", "Ioctl to get chip info failed"},
    KindText{GpioError::Kind::OffsetOutOfRange, "OffsetOutOfRange", "Offset {} is out of range"},
    KindText{GpioError::Kind::RequestLine, "RequestLine", "Ioctl to get line handle failed"},
    KindText{GpioError::Kind::GetValues, "GetValues", "Ioctl to get line value failed"},
    KindText{GpioError::Kind::SetValues, "SetValues", "Ioctl to set line value failed"},
};

const KindText &kind_text(GpioError::Kind kind) { return KIND_TEXTS.at(static_cast<std::size_t>(kind)); }

} // namespace

std::string debug(const GpioError &e) {
  const auto &kind = kind_text(e.kind);
  if (e.kind == GpioError::Kind::OffsetOutOfRange) {
    return fmt::format("GpioError {{ kind: {}, offset: {} }}", kind.name, e.offset);
  }
  return fmt::format("GpioError {{ kind: {}, errno: {}, offset: {} }}", kind.name, common::errno_name(e.code),
                     e.offset);
}

std::expected<std::unique_ptr<GpioLine>, GpioError> GpioChip::request_line(LineRequest request) {
  if (request.offset >= line_count()) {
    return std::unexpected(GpioError{GpioError::Kind::OffsetOutOfRange, {}, request.offset});
  }
  if (request.consumer.size() > MAX_CONSUMER_LENGTH) {
    request.consumer.resize(MAX_CONSUMER_LENGTH);
  }
  return request_checked(request);
}

} // namespace platform

fmt::format_context::iterator fmt::formatter<platform::GpioError>::format(const platform::GpioError &e,
                                                                          fmt::format_context &ctx) const {
  const auto &kind = platform::kind_text(e.kind);
  const auto text = e.kind == platform::GpioError::Kind::OffsetOutOfRange
                        ? fmt::format(fmt::runtime(kind.text), e.offset)
                        : fmt::format("{}: {}", kind.text, e.code.message());
  return fmt::formatter<std::string_view>::format(text, ctx);
}
