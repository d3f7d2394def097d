/*
 * Turns StratumError and IoError into text: display gives the message that fmt prints, and debug
 * gives a structured form with the variant name and payload. Both look up a kind in TABLE by its
 * enum value, then choose the wording from whichever payload the error carries. IoError::of
 * decides whether an error code keeps its number.
 */
#include "stratum/error.hpp"

#include <array>

#include "common/error.hpp"
#include "common/overloaded.hpp"
#include "miner_utils/lib/miner_msg.hpp"

namespace stratum {
namespace {

using K = StratumError::Kind;

// One row per StratumError::Kind; name appears in debug output and as the prefix of payload
// messages.
struct Row {
  K kind;
  std::string_view name;
  // Display text of a variant without payload.
  std::string_view text;
};

// Row i must describe the kind whose underlying value is i, which the static_assert below
// enforces, so a new kind needs its row at the matching place and a larger array count.
constexpr std::array<Row, 18> TABLE{{
    {K::Reconnect, "Reconnect", "Received message to reconnect"},
    {K::UrlNotSet, "UrlNotSet", "URL not set"},
    {K::StreamMissing, "StreamMissing", "stream missing"},
    {K::TxMinerMissing, "TxMinerMissing", "miner tx channel missing"},
    {K::ClientRequestTypeParseError, "ClientRequestTypeParseError", "parsing client request type from string failed"},
    {K::ServerRequestTypeParseError, "ServerRequestTypeParseError", "parsing server request type from string failed"},
    {K::ConnectionBrokenPipe, "ConnectionBrokenPipe", "connection broken pipe"},
    {K::ConnectionLineEmpty, "ConnectionLineEmpty", "connection broken pipe; line empty"},
    {K::IdIsNotANumber, "IdIsNotANumber", "id is not a number"},
    {K::MessageParse, "MessageParse", "failed to parse message"},
    {K::NoServerConnection, "NoServerConnection", ""},
    {K::TcpConnect, "TcpConnect", ""},
    {K::ConnectionError, "ConnectionError", ""},
    {K::RequestParamMissing, "RequestParamMissing", ""},
    {K::MissingExtranonces, "MissingExtranonces", ""},
    {K::ResponseResultMissing, "ResponseResultMissing", ""},
    {K::JsonError, "JsonError", ""},
    {K::ChannelError, "ChannelError", ""},
}};

// Checks at compile time that each row's kind equals its index.
constexpr bool in_variant_order() {
  for (std::size_t i = 0; i < TABLE.size(); ++i) {
    if (std::to_underlying(TABLE[i].kind) != i) {
      return false;
    }
  }
  return true;
}
// With the order check, every row from Reconnect to ChannelError sits at its kind's value, so
// TABLE.at in display and debug finds the right row for those kinds.
static_assert(in_variant_order() && TABLE.back().kind == K::ChannelError);

// Renders an optional as Some(value) or None: strings are quoted through debug_quote, JSON goes
// through json_debug and numbers print plainly, e.g. 4 becomes Some(4).
std::string optional_debug(const std::optional<std::string> &value) {
  return value ? fmt::format("Some({})", common::debug_quote(*value)) : "None";
}

std::string optional_debug(const std::optional<std::uint32_t> &value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string optional_debug(const std::optional<nlohmann::json> &value) {
  return value ? fmt::format("Some({})", miner_utils::lib::json_debug(*value)) : "None";
}

std::string display(const StratumError &e) {
  // at() throws std::out_of_range for a kind value that has no row, instead of reading past the
  // table.
  const Row &row = TABLE.at(std::to_underlying(e.kind));
  // The payload alternative picks the wording; row.text is used only when there is no payload
  // (std::monostate).
  return std::visit(common::Overloaded{
                        [&](std::monostate) { return std::string(row.text); },
                        [&](const std::string &text) {
                          // NoServerConnection gets its own sentence around the text; any other
                          // kind with a string payload shows as name, colon, text.
                          return e.kind == K::NoServerConnection
                                     ? fmt::format("connection to server broken ({} message); no stream", text)
                                     : fmt::format("{}: {}", row.name, text);
                        },
                        [&](const IoError &io) { return fmt::format("{}: {}", row.name, io.message); },
                        [](ServerRequestType type) { return fmt::format("No params in {} request", wire_name(type)); },
                        [](const MissingExtranoncesInfo &info) {
                          return fmt::format("missing extranonce ({}) or extranonce2_size ({})",
                                             optional_debug(info.extranonce), optional_debug(info.extranonce2_size));
                        },
                        [](const MissingResultInfo &info) {
                          return fmt::format("No result in {} response; error: {}", wire_name(info.method),
                                             optional_debug(info.error));
                        },
                        [](const miner_utils::lib::JsonError &json) { return fmt::format("JsonError: {}", json); },
                    },
                    e.payload);
}

} // namespace

// Codes of the system or generic category keep their number and message; a code from any other
// category keeps only its message, as a custom error.
IoError IoError::of(const boost::system::error_code &ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return {ec.value(), ec.message()};
  }
  return custom(ec.message());
}

std::string debug(const IoError &e) {
  // A present code gives the Os form and an absent one the Custom form; braces are doubled because
  // fmt treats single ones as fields.
  return e.code ? fmt::format("Os {{ code: {}, message: {} }}", *e.code, common::debug_quote(e.message))
                : fmt::format("Custom {{ message: {} }}", common::debug_quote(e.message));
}

std::string debug(const StratumError &e) {
  // Unlike display, every payload is shown after the variant name, e.g.
  // RequestParamMissing(Notify) for a ServerRequestType payload.
  const std::string_view name = TABLE.at(std::to_underlying(e.kind)).name;
  return std::visit(common::Overloaded{
                        [&](std::monostate) { return std::string(name); },
                        [&](const std::string &text) { return fmt::format("{}({})", name, common::debug_quote(text)); },
                        [&](const IoError &io) { return fmt::format("{}({})", name, debug(io)); },
                        [&](ServerRequestType type) { return fmt::format("{}({})", name, debug(type)); },
                        [&](const MissingExtranoncesInfo &info) {
                          return fmt::format("{}({}, {})", name, optional_debug(info.extranonce),
                                             optional_debug(info.extranonce2_size));
                        },
                        [&](const MissingResultInfo &info) {
                          return fmt::format("{}({}, {})", name, debug(info.method), optional_debug(info.error));
                        },
                        [&](const miner_utils::lib::JsonError &json) {
                          return fmt::format("{}({})", name, miner_utils::lib::debug(json));
                        },
                    },
                    e.payload);
}

} // namespace stratum

// fmt prints a StratumError with display(), not debug(); call debug() explicitly for the
// structured form.
fmt::format_context::iterator fmt::formatter<stratum::StratumError>::format(const stratum::StratumError &e,
                                                                            format_context &ctx) const {
  return formatter<std::string_view>::format(stratum::display(e), ctx);
}
