#pragma once
// The wired network settings of the board, as the statistics store keeps them: DHCP, or a
// static address with its netmask, gateway and one or two name servers.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace miner_utils::data {

// An IPv4 address, four octets in dotted-decimal order.
using Ipv4Addr = std::array<std::uint8_t, 4>;

struct DhcpNetworkInfo {
  friend bool operator==(const DhcpNetworkInfo &, const DhcpNetworkInfo &) = default;
};

struct StaticNetworkInfo {
  Ipv4Addr address{};
  Ipv4Addr netmask{};
  Ipv4Addr gateway{};
  Ipv4Addr dns{};
  std::optional<Ipv4Addr> dns2;
  friend bool operator==(const StaticNetworkInfo &, const StaticNetworkInfo &) = default;
};

using NetworkInfo = std::variant<DhcpNetworkInfo, StaticNetworkInfo>;

} // namespace miner_utils::data
