#include "pic/i2c_error.hpp"

#include <string.h>

#include "common/error.hpp"

namespace pic {
namespace {

enum class Shortfall { NothingWritten = 1, NothingRead, BadSensorReply };

class ShortfallCategory final : public std::error_category {
public:
  const char *name() const noexcept override { return "i2c transfer"; }
  std::string message(int value) const override {
    switch (static_cast<Shortfall>(value)) {
    case Shortfall::NothingWritten: return "failed to write whole buffer";
    case Shortfall::NothingRead: return "failed to fill whole buffer";
    case Shortfall::BadSensorReply: break;
    }
    return "invalid sensor reply";
  }
};

const ShortfallCategory &shortfall_category() {
  static const ShortfallCategory category;
  return category;
}

std::string errno_name(const std::error_code &e) {
  const char *name = ::strerrorname_np(e.value());
  return name != nullptr ? name : std::to_string(e.value());
}

// An errno value, from the system or from the standard library.
bool is_system(const std::error_code &e) {
  return e.category() == std::system_category() || e.category() == std::generic_category();
}

} // namespace

std::error_code nothing_written() { return {static_cast<int>(Shortfall::NothingWritten), shortfall_category()}; }

std::error_code nothing_read() { return {static_cast<int>(Shortfall::NothingRead), shortfall_category()}; }

std::error_code bad_sensor_reply() { return {static_cast<int>(Shortfall::BadSensorReply), shortfall_category()}; }

std::string debug(const I2cError &e) {
  if (e.kind == I2cError::Kind::Sys) {
    return fmt::format("Sys({})", errno_name(e.code));
  }
  if (is_system(e.code)) {
    return fmt::format("Io(Os {{ errno: {}, message: {} }})", errno_name(e.code),
                       common::debug_quote(e.code.message()));
  }
  return fmt::format("Io(Custom {{ message: {} }})", common::debug_quote(e.code.message()));
}

} // namespace pic

fmt::format_context::iterator fmt::formatter<pic::I2cError>::format(const pic::I2cError &e,
                                                                    fmt::format_context &ctx) const {
  std::string text;
  if (e.kind == pic::I2cError::Kind::Sys) {
    text = fmt::format("{}: {}", pic::errno_name(e.code), e.code.message());
  } else if (pic::is_system(e.code)) {
    text = fmt::format("{} (os error {})", e.code.message(), e.code.value());
  } else {
    text = e.code.message();
  }
  return fmt::formatter<std::string_view>::format(text, ctx);
}
