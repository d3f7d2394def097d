/*
 * Maps stratum method names to the request-type enums and back. The CLIENT and SERVER tables are
 * indexed by each enum's underlying value, so their row order must follow the enum order. Parsing
 * returns the index of the matching row, cast to the enum.
 */
#include "stratum/methods.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace stratum {
namespace {

struct Names {
  std::string_view wire;
  std::string_view variant;
};

constexpr std::array<Names, 5> CLIENT{{
    {"mining.authorize", "Authorize"},
    {"mining.configure", "Configure"},
    {"mining.subscribe", "Subscribe"},
    {"mining.extranonce.subscribe", "ExtranonceSubscribe"},
    {"mining.submit", "Submit"},
}};

constexpr std::array<Names, 5> SERVER{{
    {"client.reconnect", "Reconnect"},
    {"mining.notify", "Notify"},
    {"mining.set_difficulty", "SetDifficulty"},
    {"mining.set_extranonce", "SetExtranonce"},
    {"mining.set_version_mask", "SetVersionMask"},
}};

// ASCII lowercasing: every wire name is ASCII, so no other letter could make a match.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Lowercases the name first, so e.g. Mining.Notify matches row 1 of SERVER and parses as the enum
// value 1; a name with no match gives nullopt.
std::optional<std::size_t> find(const std::array<Names, 5> &table, std::string_view name) {
  const std::string lower = lowercase(name);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].wire == lower) {
      return i;
    }
  }
  return std::nullopt;
}

} // namespace

// at() throws std::out_of_range for a value outside the table, instead of reading past it.
std::string_view wire_name(ClientRequestType type) { return CLIENT.at(std::to_underlying(type)).wire; }
std::string_view wire_name(ServerRequestType type) { return SERVER.at(std::to_underlying(type)).wire; }

std::string debug(ClientRequestType type) { return std::string(CLIENT.at(std::to_underlying(type)).variant); }
std::string debug(ServerRequestType type) { return std::string(SERVER.at(std::to_underlying(type)).variant); }

std::optional<ClientRequestType> parse_client_request_type(std::string_view name) {
  const auto index = find(CLIENT, name);
  return index ? std::optional(static_cast<ClientRequestType>(*index)) : std::nullopt;
}

std::optional<ServerRequestType> parse_server_request_type(std::string_view name) {
  const auto index = find(SERVER, name);
  return index ? std::optional(static_cast<ServerRequestType>(*index)) : std::nullopt;
}

} // namespace stratum
