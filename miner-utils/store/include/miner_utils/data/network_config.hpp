#pragma once
// The wired network settings as the board stores them: "/etc/network/interfaces" holds one of
// two fixed texts (DHCP, or a static address), the name servers of a static setting go to the
// resolver manager (`echo -e "nameserver D[ D2]" | resolvconf -a eth0`), and the network init
// script "/etc/init.d/S40network restart" applies the file. Log target "miner_utils::data".
//
// The three operations block (child processes, file I/O) and are serialised process-wide, so a
// read never sees a write half done. A write builds the whole text and hands the name servers to
// the resolver before it touches the file, then replaces the file atomically: when anything fails
// the old file is left as it was.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "miner_utils/data/network_info.hpp"
#include "platform/system_commands.hpp"

namespace miner_utils::data {

inline constexpr std::string_view INTERFACES_FILE = "/etc/network/interfaces";

// 154 bytes.
inline constexpr std::string_view DHCP_INTERFACES_TEXT = "auto lo\niface lo inet loopback\n\nauto eth0\n"
                                                         "iface eth0 inet dhcp\n  pre-up /etc/network/nfs_check\n"
                                                         "  wait-delay 15\n  hostname $(hostname)\n"
                                                         "  udhcpc_opts -t 30\n";

// Dotted decimal, no leading zeros: "192.168.1.20".
[[nodiscard]] std::string ipv4_text(const Ipv4Addr &address);
// Exactly four decimal numbers 0 to 255 without leading zeros, nothing else.
[[nodiscard]] std::optional<Ipv4Addr> parse_ipv4(std::string_view text);

// The file's text for `info`; for a static setting the lines address, gateway, netmask and
// "dns-nameservers D[ D2]".
[[nodiscard]] std::string interfaces_text(const NetworkInfo &info);
// "nameserver D[ D2]", without a line feed.
[[nodiscard]] std::string nameserver_text(const StaticNetworkInfo &info);
// The setting a file's text holds, or nothing when it is not recognised: a text containing
// "static" needs all four of address, gateway, netmask and dns-nameservers (first match of
// each, strict IPv4; a second name server that does not parse is dropped); otherwise a text
// containing "dhcp" is DHCP.
[[nodiscard]] std::optional<NetworkInfo> parse_interfaces(std::string_view text);

// Why a static setting would cut the board off its network, or nothing when it would not: the
// netmask must be contiguous and leave room for hosts (a prefix of 1 to 30 bits); the address no
// network or broadcast address of that mask (0.0.0.0 included); the gateway another host of the
// same subnet. "netmask 255.0.255.0 is not contiguous", "gateway 10.0.0.1 is outside the subnet
// 192.168.1.0/24".
[[nodiscard]] std::optional<std::string> unusable_static_setting(const StaticNetworkInfo &info);

struct NetworkConfigError {
  enum class Kind {
    StartResolver, // echo or resolvconf could not be started
    WriteFile,     // the file could not be written, synced or renamed into place
  };
  Kind kind;
  std::error_code code;
};

[[nodiscard]] std::string debug(const NetworkConfigError &e);

// The stored setting. A file that is missing, unreadable or not recognised is replaced by the
// DHCP text and the network restarted (not when that rewrite fails); the result is then DHCP.
[[nodiscard]] NetworkInfo read_network_config(platform::SystemCommands &commands);

// Stores `info`; a static setting first hands its name servers to resolvconf (a failing run is
// logged at warn, "updating resolv.conf failed", and the write goes on).
[[nodiscard]] std::expected<void, NetworkConfigError> write_network_config(platform::SystemCommands &commands,
                                                                           const NetworkInfo &info);

// Runs the network init script; a failing run is logged at warn ("network restart failed"), a
// script that cannot be started is not.
void restart_network(platform::SystemCommands &commands);

} // namespace miner_utils::data

// The system error's text and number: "No such file or directory (os error 2)".
template <> struct fmt::formatter<miner_utils::data::NetworkConfigError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::data::NetworkConfigError &e, format_context &ctx) const;
};
