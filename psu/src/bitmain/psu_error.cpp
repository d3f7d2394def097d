/*
 * Gives PsuError its constructors, its debug form and its display text. Both forms look up a
 * Variant row by the kind's underlying value; the two kinds that carry an error format that error
 * instead of the row's text. All short_transfer codes share one category object.
 */
#include "psu/bitmain/psu_error.hpp"

#include <array>
#include <string_view>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace psu::bitmain {
namespace {

struct Variant {
  PsuError::Kind kind;
  std::string_view name;
  std::string_view text; // empty for the variants that show their carried error
};

// Rows are indexed by the enum's underlying value, so they must stay in declaration order;
// variant() throws std::out_of_range for a kind with no row.
constexpr std::array VARIANTS{
    Variant{PsuError::Kind::SegFault, "SegFault",
            "psu firmware has crashed and is not recoverable without a power cycle"},
    Variant{PsuError::Kind::ChecksumMismatch, "ChecksumMismatch", "checksum mismatches"},
    Variant{PsuError::Kind::SetVoltageFailed, "SetVoltageFailed", "failed to set voltage, return data mismatched"},
    Variant{PsuError::Kind::GetVoltageFailed, "GetVoltageFailed", "failed to get voltage"},
    Variant{PsuError::Kind::NotDetected, "NotDetected", "power supply not detected"},
    Variant{PsuError::Kind::MissingGpioPin, "MissingGpioPin", "gpio pin not passed"},
    Variant{PsuError::Kind::GpioError, "GpioError", ""},
    Variant{PsuError::Kind::I2cError, "I2cError", ""},
};

const Variant &variant(PsuError::Kind kind) { return VARIANTS.at(std::to_underlying(kind)); }

// message ignores the value, so every code in this category reads the same.
class ShortTransferCategory final : public std::error_category {
public:
  const char *name() const noexcept override { return "i2c transfer"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

// One shared instance: std::error_code compares categories by identity, so each short_transfer()
// result equals every other one, as the short-write test checks.
const ShortTransferCategory &short_transfer_category() {
  static const ShortTransferCategory category;
  return category;
}

} // namespace

PsuError PsuError::gpio_error(platform::Error e) {
  PsuError error(Kind::GpioError);
  error.gpio = std::move(e);
  return error;
}

PsuError PsuError::i2c_error(std::error_code e) {
  PsuError error(Kind::I2cError);
  error.i2c = e;
  return error;
}

std::error_code short_transfer() { return {1, short_transfer_category()}; }

std::string debug(const PsuError &e) {
  const auto name = variant(e.kind).name;
  switch (e.kind) {
  // A GpioError built without a carried error prints as "GpioError()".
  case PsuError::Kind::GpioError: return fmt::format("{}({})", name, e.gpio ? platform::debug(*e.gpio) : "");
  case PsuError::Kind::I2cError: return fmt::format("{}({})", name, common::os_error_debug(e.i2c));
  default: return std::string(name);
  }
}

} // namespace psu::bitmain

fmt::format_context::iterator fmt::formatter<psu::bitmain::PsuError>::format(const psu::bitmain::PsuError &e,
                                                                             fmt::format_context &ctx) const {
  using Kind = psu::bitmain::PsuError::Kind;
  switch (e.kind) {
  case Kind::GpioError:
    return fmt::formatter<std::string_view>::format(e.gpio ? fmt::format("{}", *e.gpio) : std::string(), ctx);
  case Kind::I2cError: return fmt::formatter<std::string_view>::format(common::os_error_text(e.i2c), ctx);
  // Only the six kinds without a payload get here, so the empty text of the last two rows is never
  // shown.
  default: return fmt::formatter<std::string_view>::format(psu::bitmain::variant(e.kind).text, ctx);
  }
}
