/*
 * Defines an error category for transfers that moved no byte or produced an invalid sensor reply,
 * and renders `I2cError` two ways: `debug()` gives the debug form, and the fmt formatter gives
 * display text. Both choose by kind: Sys errors use the errno name or text, and Io errors use the
 * common OS-error forms, which also cover codes from this category.
 */
#include "pic/i2c_error.hpp"

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace pic {
namespace {

// Values start at 1 because an `error_code` with value 0 means no error.
enum class Shortfall { NothingWritten = 1, NothingRead, BadSensorReply };

class ShortfallCategory final : public std::error_category {
public:
  const char *name() const noexcept override { return "i2c transfer"; }
  std::string message(int value) const override {
    switch (static_cast<Shortfall>(value)) {
    case Shortfall::NothingWritten: return "failed to write whole buffer";
    case Shortfall::NothingRead: return "failed to fill whole buffer";
    // Breaking out to the shared return gives a message for every value, including ones outside
    // the enum.
    case Shortfall::BadSensorReply: break;
    }
    return "invalid sensor reply";
  }
};

const ShortfallCategory &shortfall_category() {
  // A single function-local instance; `error_code` compares categories by address, so every code
  // made here must share it.
  static const ShortfallCategory category;
  return category;
}

} // namespace

std::error_code nothing_written() { return {static_cast<int>(Shortfall::NothingWritten), shortfall_category()}; }

std::error_code nothing_read() { return {static_cast<int>(Shortfall::NothingRead), shortfall_category()}; }

std::error_code bad_sensor_reply() { return {static_cast<int>(Shortfall::BadSensorReply), shortfall_category()}; }

std::string debug(const I2cError &e) {
  if (e.kind == I2cError::Kind::Sys) {
    // Sys errors show only the errno name, e.g. "Sys(ENXIO)".
    return fmt::format("Sys({})", common::errno_name(e.code));
  }
  return fmt::format("Io({})", common::os_error_debug(e.code));
}

} // namespace pic

fmt::format_context::iterator fmt::formatter<pic::I2cError>::format(const pic::I2cError &e,
                                                                    fmt::format_context &ctx) const {
  // Sys uses the errno text, and Io uses the OS-error text, which for this category is the message
  // above.
  const auto text = e.kind == pic::I2cError::Kind::Sys ? common::errno_text(e.code) : common::os_error_text(e.code);
  return fmt::formatter<std::string_view>::format(text, ctx);
}
