/*
 * Renders HashboardError texts from a table with one row per kind. SetChipIdsError and RxMissing
 * show their text payload, and the four UART and I2C kinds show a fixed message. The number slot
 * is unused, so 0 is passed.
 */
#include "miner_utils/api/hashboard_error.hpp"

#include "miner_utils/detail/error_table.hpp"

namespace miner_utils::api {
namespace {

using K = HashboardError::Kind;
using detail::Payload;

constexpr std::array<detail::Row<K>, 6> TABLE{{
    {K::SetChipIdsError, "SetChipIdsError", Payload::Text},
    {K::RxMissing, "RxMissing", Payload::Text},
    {K::I2cDeviceEntryMissing, "I2cDeviceEntryMissing", Payload::None, "missing i2c device entry"},
    {K::UartDeviceEntryMissing, "UartDeviceEntryMissing", Payload::None, "missing uart device entry"},
    {K::UartReturnTimeout, "UartReturnTimeout", Payload::None, "uart return timed out"},
    {K::UartThreadMissing, "UartThreadMissing", Payload::None, "uart thread is missing"},
}};
// Six rows rising strictly from 0 and ending at UartThreadMissing match the six enumerators one
// for one, so reordering either side breaks the build.
static_assert(detail::in_variant_order(TABLE) && TABLE.back().kind == K::UartThreadMissing);

const detail::Row<K> &row(const HashboardError &e) { return detail::find_row(TABLE, e.kind); }

std::string display(const HashboardError &e) { return detail::display_text(row(e), e.text, 0); }

} // namespace

// A bare kind gives just its name, such as UartReturnTimeout; a text kind adds its payload quoted
// in parentheses.
std::string debug(const HashboardError &e) { return detail::debug_text(row(e), e.text, 0); }

} // namespace miner_utils::api

fmt::format_context::iterator
fmt::formatter<miner_utils::api::HashboardError>::format(const miner_utils::api::HashboardError &e,
                                                         format_context &ctx) const {
  return formatter<std::string_view>::format(miner_utils::api::display(e), ctx);
}
