#pragma once
// The Stratum methods by direction. The display text is the wire name, debug() the variant
// name. Parsing lowercases the received name first, so "MINING.NOTIFY" is Notify.
//
//   Authorize            "mining.authorize"               Reconnect       "client.reconnect"
//   Configure            "mining.configure"               Notify          "mining.notify"
//   Subscribe            "mining.subscribe"               SetDifficulty   "mining.set_difficulty"
//   ExtranonceSubscribe  "mining.extranonce.subscribe"    SetExtranonce   "mining.set_extranonce"
//   Submit               "mining.submit"                  SetVersionMask  "mining.set_version_mask"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace stratum {

// What the client sends; the enumerator value is the variant number.
enum class ClientRequestType : std::uint8_t { Authorize, Configure, Subscribe, ExtranonceSubscribe, Submit };

// What the pool sends.
enum class ServerRequestType : std::uint8_t { Reconnect, Notify, SetDifficulty, SetExtranonce, SetVersionMask };

[[nodiscard]] std::string_view wire_name(ClientRequestType type);
[[nodiscard]] std::string_view wire_name(ServerRequestType type);

[[nodiscard]] std::string debug(ClientRequestType type);
[[nodiscard]] std::string debug(ServerRequestType type);

// None when the lowercased name is none of the five.
[[nodiscard]] std::optional<ClientRequestType> parse_client_request_type(std::string_view name);
[[nodiscard]] std::optional<ServerRequestType> parse_server_request_type(std::string_view name);

} // namespace stratum

template <> struct fmt::formatter<stratum::ClientRequestType> : fmt::formatter<std::string_view> {
  format_context::iterator format(stratum::ClientRequestType type, format_context &ctx) const {
    return formatter<std::string_view>::format(stratum::wire_name(type), ctx);
  }
};

template <> struct fmt::formatter<stratum::ServerRequestType> : fmt::formatter<std::string_view> {
  format_context::iterator format(stratum::ServerRequestType type, format_context &ctx) const {
    return formatter<std::string_view>::format(stratum::wire_name(type), ctx);
  }
};
