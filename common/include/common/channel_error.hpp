#pragma once
// Errors of channel operations. Display texts come from fmt::formatter, debug forms from debug().

#include <string>

#include <fmt/format.h>

namespace common {

// send(): the receiver is gone.
enum class SendError { Closed };

// try_send(): no room on a bounded channel, or the receiver is gone.
enum class TrySendError { Full, Closed };

// recv(): nothing queued and every sender is gone.
enum class RecvError { Closed };

// try_recv(): nothing queued yet, or nothing queued and every sender is gone.
enum class TryRecvError { Empty, Disconnected };

[[nodiscard]] std::string debug(SendError e);
[[nodiscard]] std::string debug(TrySendError e);
[[nodiscard]] std::string debug(RecvError e);
[[nodiscard]] std::string debug(TryRecvError e);

} // namespace common

template <> struct fmt::formatter<common::SendError> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(common::SendError e, fmt::format_context &ctx) const;
};

template <> struct fmt::formatter<common::TrySendError> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(common::TrySendError e, fmt::format_context &ctx) const;
};

template <> struct fmt::formatter<common::RecvError> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(common::RecvError e, fmt::format_context &ctx) const;
};

template <> struct fmt::formatter<common::TryRecvError> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(common::TryRecvError e, fmt::format_context &ctx) const;
};
