#pragma once
// The error of a run start, as the supervisor's callers see it: a MinerError (which the control
// loop records as "Last Error"), a MinerCtlError, or any other failure of the start sequence
// with its own texts. The display text is the cause's; the debug form is the cause's debug form.

#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/error.hpp"
#include "miner_utils/api/miner_ctl_error.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::minerctl {

struct StartError {
  std::variant<miner_utils::api::MinerError, miner_utils::api::MinerCtlError, common::Error> cause;

  // The MinerError, if that is what the start failed with.
  [[nodiscard]] const miner_utils::api::MinerError *miner_error() const {
    return std::get_if<miner_utils::api::MinerError>(&cause);
  }
};

[[nodiscard]] std::string debug(const StartError &e);

// Any other error, by its display text.
template <typename E> [[nodiscard]] StartError other_start_error(const E &error) {
  return StartError{common::Error(fmt::format("{}", error))};
}

} // namespace kestrom::minerctl

template <> struct fmt::formatter<kestrom::minerctl::StartError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const kestrom::minerctl::StartError &e, fmt::format_context &ctx) const;
};
