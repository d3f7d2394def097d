#pragma once
// The error of a board operation. Its display text is the cause's own, so callers log
// "name() -> " followed by it:
//
// | cause                      | example text                                  |
// |----------------------------|-----------------------------------------------|
// | HashboardError             | "uart return timed out", "Uart channel missing"|
// | common::SendError (Closed) | "sending on a closed channel"                 |
// | M4BuffersError (TxTimeout) | "tx buffer did not drain before the deadline" |

#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/channel_error.hpp"
#include "m4_buffers/error.hpp"
#include "miner_utils/api/hashboard_error.hpp"

namespace kestrom::hashboard {

struct OpError {
  using Cause = std::variant<miner_utils::api::HashboardError, common::SendError, m4_buffers::M4BuffersError>;

  OpError(miner_utils::api::HashboardError e) : cause(std::move(e)) {}
  OpError(common::SendError e) : cause(e) {}
  OpError(m4_buffers::M4BuffersError e) : cause(std::move(e)) {}

  Cause cause;

  friend bool operator==(const OpError &, const OpError &) = default;
};

// The cause's debug form: "UartReturnTimeout", "Closed", "TxTimeout".
[[nodiscard]] std::string debug(const OpError &e);

} // namespace kestrom::hashboard

template <> struct fmt::formatter<kestrom::hashboard::OpError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const kestrom::hashboard::OpError &e, fmt::format_context &ctx) const;
};
