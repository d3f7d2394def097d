/*
 * Formats a StartError by whichever cause it holds: debug uses that cause's debug form, and the
 * fmt formatter uses its display text.
 */
#include "kestrom/minerctl/start_error.hpp"

namespace kestrom::minerctl {

std::string debug(const StartError &e) {
  return std::visit(
      [](const auto &cause) -> std::string {
        // common::Error has its own debug method, while the other two alternatives use the
        // miner_utils::api::debug overloads.
        if constexpr (std::is_same_v<std::decay_t<decltype(cause)>, common::Error>) {
          return cause.debug();
        } else {
          return miner_utils::api::debug(cause);
        }
      },
      e.cause);
}

} // namespace kestrom::minerctl

fmt::format_context::iterator
fmt::formatter<kestrom::minerctl::StartError>::format(const kestrom::minerctl::StartError &e,
                                                      fmt::format_context &ctx) const {
  // The text is produced first and then passed to the string_view formatter, so width and fill
  // specs apply to the whole message.
  const std::string text = std::visit([](const auto &cause) { return fmt::format("{}", cause); }, e.cause);
  return fmt::formatter<std::string_view>::format(text, ctx);
}
