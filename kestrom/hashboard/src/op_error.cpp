/*
 * Turns an OpError into text by visiting its cause: debug uses the cause's own debug string, and
 * the formatter formats the cause and applies the string format spec.
 */
#include "kestrom/hashboard/op_error.hpp"

namespace kestrom::hashboard {

std::string debug(const OpError &e) {
  return std::visit([](const auto &cause) { return debug(cause); }, e.cause);
}

} // namespace kestrom::hashboard

fmt::format_context::iterator fmt::formatter<kestrom::hashboard::OpError>::format(const kestrom::hashboard::OpError &e,
                                                                                  fmt::format_context &ctx) const {
  const auto text = std::visit([](const auto &cause) { return fmt::format("{}", cause); }, e.cause);
  return fmt::formatter<std::string_view>::format(text, ctx);
}
