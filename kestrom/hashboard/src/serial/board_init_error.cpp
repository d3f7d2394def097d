/*
 * Renders a BoardInitError in two forms, both dispatching on the alternative held in `cause`. The
 * debug text wraps the cause's own debug form in its kind (Gpio, I2cLookup or I2cOpen). The fmt
 * form gives the plain display text.
 */
#include "kestrom/hashboard/serial/board_init_error.hpp"

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/overloaded.hpp"

namespace kestrom::hashboard::serial {
namespace {} // namespace

std::string debug(const BoardInitError &e) {
  return std::visit(common::Overloaded{
                        [](const platform::Error &c) { return fmt::format("Gpio({})", debug(c)); },
                        [](const platform::I2cLookupError &c) { return fmt::format("I2cLookup({})", debug(c)); },
                        [](const I2cOpenError &c) {
                          // The path is quoted and the OS error is shown in its code form.
                          return fmt::format("I2cOpen({}, {})", common::debug_quote(c.path),
                                             common::os_error_debug(c.code, common::OsDebug::Code));
                        },
                    },
                    e.cause);
}

} // namespace kestrom::hashboard::serial

fmt::format_context::iterator
fmt::formatter<kestrom::hashboard::serial::BoardInitError>::format(const kestrom::hashboard::serial::BoardInitError &e,
                                                                   fmt::format_context &ctx) const {
  const auto text = std::visit(
      [](const auto &cause) {
        // An I2cOpenError is written here as its path followed by the error code's system message,
        // as "<path>: <message>". Every other cause goes through its own fmt formatter.
        if constexpr (std::is_same_v<std::decay_t<decltype(cause)>, kestrom::hashboard::serial::I2cOpenError>) {
          return fmt::format("{}: {}", cause.path, cause.code.message());
        } else {
          return fmt::format("{}", cause);
        }
      },
      e.cause);
  return fmt::formatter<std::string_view>::format(text, ctx);
}
