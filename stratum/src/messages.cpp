/*
 * Creates the bounded channel that carries StratumMsg values, and renders those messages,
 * including the share parameters inside FoundSolution, as debug text.
 */
#include "stratum/messages.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/overloaded.hpp"

namespace stratum {
namespace {} // namespace

std::pair<StratumSender, StratumReceiver> stratum_channel() {
  return common::channel<StratumMsg>(STRATUM_CHANNEL_CAPACITY);
}

std::string debug(const SubmitParams &params) {
  using common::debug_quote;
  // Every field is quoted the same way, and the braces are doubled so that fmt prints them
  // literally.
  return fmt::format("SubmitParams {{ username: {}, job_id: {}, extranonce2: {}, ntime: {}, nonce: {}, version: {} }}",
                     debug_quote(params.username), debug_quote(params.job_id), debug_quote(params.extranonce2),
                     debug_quote(params.ntime), debug_quote(params.nonce), debug_quote(params.version));
}

std::string debug(const StratumMsg &msg) {
  return std::visit(
      common::Overloaded{
          [](const FoundSolution &found) { return fmt::format("FoundSolution({})", debug(found.params)); },
          [](const Shutdown &) { return std::string("Shutdown"); },
          [](const Reinitialize &) { return std::string("Reinitialize"); },
      },
      msg);
}

} // namespace stratum
