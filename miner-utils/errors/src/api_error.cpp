/*
 * Holds the ApiError table and the functions that read it. Each call finds the row for the error's
 * kind by a linear scan, then builds display, debug or JSON member text from that row and the text
 * payload. Only InvalidMethod, InvalidUrl and UnknownError carry text; every other row holds its
 * fixed display text.
 */
#include "miner_utils/api/api_error.hpp"

#include "miner_utils/detail/error_table.hpp"

namespace miner_utils::api {
namespace {

using K = ApiError::Kind;
using detail::Payload;

constexpr std::array<detail::Row<K>, 18> TABLE{{
    {K::MissingParam, "MissingParam", Payload::None, "Missing param"},
    {K::BadPassword, "BadPassword", Payload::None, "Authentication failed"},
    {K::RebootFailed, "RebootFailed", Payload::None, "Reboot failed"},
    {K::PasswdChangeFailed, "PasswdChangeFailed", Payload::None, "Password change failed"},
    {K::InvalidMultipart, "InvalidMultipart", Payload::None, "Invalid multipart post request"},
    {K::InvalidChecksum, "InvalidChecksum", Payload::None, "Invalid update file checksum"},
    {K::OsUpdateFailed, "OsUpdateFailed", Payload::None, "OS update failed"},
    {K::LastCmdStillPending, "LastCmdStillPending", Payload::None, "Last command is still pending"},
    {K::BadPartBootFlag, "BadPartBootFlag", Payload::None, "Bad boot flag for partition"},
    {K::NoBootDeviceDetected, "NoBootDeviceDetected", Payload::None, "No boot device detected"},
    {K::InvalidNumberOfFiles, "InvalidNumberOfFiles", Payload::None, "Incorrect number of files in system update zip"},
    {K::BadUpdateFile, "BadUpdateFile", Payload::None, "Incorrect file type in system update zip"},
    {K::FileExtractionFailed, "FileExtractionFailed", Payload::None, "File extraction failed"},
    {K::SystemUpdateFailed, "SystemUpdateFailed", Payload::None, "System update failed"},
    {K::InvalidMethod, "InvalidMethod", Payload::Text},
    {K::InvalidUrl, "InvalidUrl", Payload::Text},
    {K::PSUInfoNotDetected, "PSUInfoNotDetected", Payload::None, "PSU Info Not Detected"},
    {K::UnknownError, "UnknownError", Payload::Text},
}};
// Fails the build unless the rows rise strictly from 0 and end at UnknownError. With 18 rows over
// values 0 to 17, none can be skipped, so each row's position equals number(e).
static_assert(detail::in_variant_order(TABLE) && TABLE.back().kind == K::UnknownError);

const detail::Row<K> &row(const ApiError &e) { return detail::find_row(TABLE, e.kind); }

// A bare variant shows its fixed text even when a text payload was given, while operator== still
// compares that text.
std::string display(const ApiError &e) { return detail::display_text(row(e), e.text, 0); }

} // namespace

std::vector<ApiError> every_variant_of_api_error() {
  std::vector<ApiError> out;
  for (const auto &r : TABLE) {
    // Uses the one-argument constructor, so the text variants come out with empty text; InvalidUrl
    // then displays as an empty string.
    out.emplace_back(r.kind);
  }
  return out;
}

std::string debug(const ApiError &e) { return detail::debug_text(row(e), e.text, 0); }

// InvalidUrl gives "InvalidUrl", while MissingParam and every other bare variant give "ApiError".
std::string_view json_member_name(const ApiError &e) { return detail::json_member(row(e), "ApiError"); }

} // namespace miner_utils::api

fmt::format_context::iterator fmt::formatter<miner_utils::api::ApiError>::format(const miner_utils::api::ApiError &e,
                                                                                 format_context &ctx) const {
  return formatter<std::string_view>::format(miner_utils::api::display(e), ctx);
}
