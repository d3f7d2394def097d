/*
 * Renders ApiClientError texts from a per-kind table: the row supplies the fixed text or the name,
 * and the error's text fills the two text variants. No row carries a number, so 0 is passed for
 * it.
 */
#include "miner_utils/api/api_client_error.hpp"

#include "miner_utils/detail/error_table.hpp"

namespace miner_utils::api {
namespace {

using K = ApiClientError::Kind;
using detail::Payload;

constexpr std::array<detail::Row<K>, 3> TABLE{{
    {K::Empty, "Empty", Payload::None, "empty"},
    {K::GetStatsError, "GetStatsError", Payload::Text},
    {K::ApiSetError, "ApiSetError", Payload::Text},
}};
// Stops the build unless the rows rise strictly from 0 and the last is ApiSetError, so an
// enumerator added without its row is caught.
static_assert(detail::in_variant_order(TABLE) && TABLE.back().kind == K::ApiSetError);

const detail::Row<K> &row(const ApiClientError &e) { return detail::find_row(TABLE, e.kind); }

std::string display(const ApiClientError &e) { return detail::display_text(row(e), e.text, 0); }

} // namespace

std::string debug(const ApiClientError &e) { return detail::debug_text(row(e), e.text, 0); }

} // namespace miner_utils::api

fmt::format_context::iterator
fmt::formatter<miner_utils::api::ApiClientError>::format(const miner_utils::api::ApiClientError &e,
                                                         format_context &ctx) const {
  return formatter<std::string_view>::format(miner_utils::api::display(e), ctx);
}
