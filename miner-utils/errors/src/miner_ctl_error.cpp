/*
 * MinerCtlError is a plain enum with no payload, so display and debug each return a fixed string
 * from its table row. Display gives the message and debug gives the enumerator's name.
 */
#include "miner_utils/api/miner_ctl_error.hpp"

#include "miner_utils/detail/error_table.hpp"

namespace miner_utils::api {
namespace {

using K = MinerCtlError;
using detail::Payload;

constexpr std::array<detail::Row<K>, 5> TABLE{{
    {K::NotRunning, "NotRunning", Payload::None, "neither miner or tester are running"},
    {K::MinerRunning, "MinerRunning", Payload::None, "miner is running"},
    {K::TesterRunning, "TesterRunning", Payload::None, "tester is running"},
    {K::OpStateParseError, "OpStateParseError", Payload::None, "parsing operation state from string failed"},
    {K::TestParseError, "TestParseError", Payload::None, "parsing test from string failed"},
}};
static_assert(detail::in_variant_order(TABLE) && TABLE.back().kind == K::TestParseError);

// Returns a view into the constexpr table, which lives for the whole program, so no string is
// built for formatting.
std::string_view display(MinerCtlError e) { return detail::find_row(TABLE, e).before; }

} // namespace

std::string debug(MinerCtlError e) { return std::string(detail::find_row(TABLE, e).name); }

} // namespace miner_utils::api

// Width and alignment specs work as they do for a string_view, because parsing is inherited.
fmt::format_context::iterator fmt::formatter<miner_utils::api::MinerCtlError>::format(miner_utils::api::MinerCtlError e,
                                                                                      format_context &ctx) const {
  return formatter<std::string_view>::format(miner_utils::api::display(e), ctx);
}
