/*
 * Renders MinerError texts from a table with one row per kind. Unlike the other error tables it
 * has number-payload rows, which display the row's text before, then the value, then the text
 * after. The value field is passed with the text field into every rendering call, and each row's
 * payload kind fixes which of the two is read.
 */
#include "miner_utils/api/miner_error.hpp"

#include "miner_utils/detail/error_table.hpp"

namespace miner_utils::api {
namespace {

using K = MinerError::Kind;
using detail::Payload;

constexpr std::array<detail::Row<K>, 22> TABLE{{
    {K::UserClkPktError, "UserClkPktError", Payload::None, "User clock setting is out of bounds"},
    {K::RxMissing, "RxMissing", Payload::None, "missing mpsc receiver"},
    {K::TxDiconnected, "TxDiconnected", Payload::None, "mpsc tx disconnected"},
    {K::NoHashboardsConnected, "NoHashboardsConnected", Payload::None, "there is no hashboard connected"},
    {K::UartReadError, "UartReadError", Payload::Number, "uart read error chip_id "},
    {K::ProjectParseError, "ProjectParseError", Payload::None, "parsing project from string failed"},
    {K::ChipTypeParseError, "ChipTypeParseError", Payload::None, "parsing chip type from string failed"},
    {K::TestParseError, "TestParseError", Payload::None, "parsing test from string failed"},
    {K::CoinParseError, "CoinParseError", Payload::None, "parsing coin from string failed"},
    {K::NetworkInfoParseError, "NetworkInfoParseError", Payload::None, "parsing network from string failed"},
    {K::NoConfigFile, "NoConfigFile", Payload::None, "no config file specified"},
    {K::SyncHbError, "SyncHbError", Payload::None, "synchronizing with hashboard took too long"},
    {K::NoNewWorkError, "NoNewWorkError", Payload::None, "haven't received new work in the last 5min"},
    {K::ChipDetectError, "ChipDetectError", Payload::None, "chip detect failed"},
    {K::BoardTypeUndefined, "BoardTypeUndefined", Payload::None, "board type undefined"},
    {K::BadSolutionError, "BadSolutionError", Payload::None, "Bad Solution"},
    {K::ShutdownTempReached, "ShutdownTempReached", Payload::Number, "hb", " reached shutdown temp"},
    {K::InitializationShutdown, "InitializationShutdown", Payload::None, "Shutdown during initialization"},
    {K::LockPllFailed, "LockPllFailed", Payload::Number, "hb", " PLLs failed to lock"},
    {K::MissingCliParam, "MissingCliParam", Payload::Text},
    {K::ClkDivError, "ClkDivError", Payload::Text},
    {K::UnknownError, "UnknownError", Payload::Text},
}};
// Rows rise strictly from 0 and end at UnknownError, which is 22. Twenty-two rows over 23 values
// skip exactly one, the absent 15, so each row's kind equals number(e).
static_assert(detail::in_variant_order(TABLE) && TABLE.back().kind == K::UnknownError);

const detail::Row<K> &row(const MinerError &e) { return detail::find_row(TABLE, e.kind); }

// ShutdownTempReached with value 2 gives "hb", then "2", then " reached shutdown temp".
// UartReadError has no text after, so chip 1234 gives "uart read error chip_id 1234".
std::string display(const MinerError &e) { return detail::display_text(row(e), e.text, e.value); }

} // namespace

std::vector<MinerError> every_variant_of_miner_error() {
  std::vector<MinerError> out;
  for (const auto &r : TABLE) {
    // Gives payload variants a value of 0 and empty text, so LockPllFailed displays as "hb0 PLLs
    // failed to lock".
    out.emplace_back(r.kind);
  }
  return out;
}

std::string debug(const MinerError &e) { return detail::debug_text(row(e), e.text, e.value); }

// Payload rows of both kinds give their own name, so UnknownError and every bare variant share the
// member name "UnknownError".
std::string_view json_member_name(const MinerError &e) { return detail::json_member(row(e), "UnknownError"); }

} // namespace miner_utils::api

fmt::format_context::iterator
fmt::formatter<miner_utils::api::MinerError>::format(const miner_utils::api::MinerError &e, format_context &ctx) const {
  return formatter<std::string_view>::format(miner_utils::api::display(e), ctx);
}
