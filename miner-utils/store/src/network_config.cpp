/*
 * Reads, writes and checks the interfaces file that sets eth0 either to DHCP or to a static IPv4
 * setting. Text becomes a NetworkInfo through parse_interfaces and parse_static, which find keyed
 * addresses with regexes, and interfaces_text turns a NetworkInfo back into that text. Writing a
 * static setting first hands its name servers to resolvconf through SystemCommands and only then
 * replaces the file atomically. One process-wide mutex is held by read_network_config,
 * write_network_config and restart_network, and the *_locked helpers expect it to be held already.
 * A missing, non-UTF-8 or unparseable file is replaced with DHCP, followed by a network restart.
 */
#include "miner_utils/data/network_config.hpp"

#include <bit>
#include <cstring>
#include <mutex>
#include <regex>

#include <arpa/inet.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "log.hpp"
#include "platform/path.hpp"

namespace miner_utils::data {
namespace {

// One reader or writer of the file at a time: a reader never sees a write half done, and two
// writers never interleave their resolver and file steps.
std::mutex &settings_mutex() {
  // A function-local static is built on first use, and C++ makes that first construction
  // thread-safe, so every caller shares one mutex.
  static std::mutex mutex;
  return mutex;
}

// An IPv4-looking word; whether its numbers fit is checked by parse_ipv4.
constexpr std::string_view IPV4 = R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)";

std::regex address_after(std::string_view key) { return std::regex(fmt::format("{} ({})", key, IPV4)); }

const std::regex &address_pattern() {
  // Compiled once on the first call and reused for every later parse.
  static const std::regex pattern = address_after("address");
  return pattern;
}
const std::regex &gateway_pattern() {
  static const std::regex pattern = address_after("gateway");
  return pattern;
}
const std::regex &netmask_pattern() {
  static const std::regex pattern = address_after("netmask");
  return pattern;
}
const std::regex &nameservers_pattern() {
  static const std::regex pattern(fmt::format("dns-nameservers ({0}) ?({0})?", IPV4));
  return pattern;
}

std::optional<Ipv4Addr> first_address(std::string_view text, const std::regex &pattern) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, pattern) || !match[1].matched) {
    return std::nullopt;
  }
  return parse_ipv4(std::string_view(match[1].first, match[1].second));
}

// The address, gateway, netmask and first name server must all be found and must all parse; if any
// of them is missing, the whole setting is nullopt.
std::optional<StaticNetworkInfo> parse_static(std::string_view text) {
  StaticNetworkInfo info;
  const auto address = first_address(text, address_pattern());
  const auto gateway = first_address(text, gateway_pattern());
  const auto netmask = first_address(text, netmask_pattern());
  std::match_results<std::string_view::const_iterator> servers;
  if (!address || !gateway || !netmask ||
      !std::regex_search(text.begin(), text.end(), servers, nameservers_pattern())) {
    return std::nullopt;
  }
  const auto dns = parse_ipv4(std::string_view(servers[1].first, servers[1].second));
  if (!dns) {
    return std::nullopt;
  }
  info.address = *address;
  info.gateway = *gateway;
  info.netmask = *netmask;
  info.dns = *dns;
  // A second server that fails to parse just leaves dns2 empty; it does not fail the whole parse.
  if (servers[2].matched) {
    info.dns2 = parse_ipv4(std::string_view(servers[2].first, servers[2].second));
  }
  return info;
}

// The name servers go to the resolver manager as `echo -e <text> | resolvconf -a eth0` would
// hand them over: echo's output becomes resolvconf's input.
std::expected<void, NetworkConfigError> push_nameservers(platform::SystemCommands &commands,
                                                         const StaticNetworkInfo &info) {
  // echo's captured output (echoed->out) becomes resolvconf's standard input. If either program
  // cannot be run, the result is StartResolver with that OS code. A resolvconf run that reports
  // failure only logs a warning and still counts as success, and echo's exit status is not looked
  // at.
  const auto echoed = commands.run({platform::program::ECHO_PROGRAM, {"-e", nameserver_text(info)}, {}});
  if (!echoed) {
    return std::unexpected(NetworkConfigError{NetworkConfigError::Kind::StartResolver, echoed.error().code});
  }
  const auto resolved = commands.run({platform::program::RESOLVCONF, {"-a", "eth0"}, echoed->out});
  if (!resolved) {
    return std::unexpected(NetworkConfigError{NetworkConfigError::Kind::StartResolver, resolved.error().code});
  }
  if (!resolved->success()) {
    log->warn("updating resolv.conf failed");
  }
  return {};
}

// The name servers are pushed before the file is written, so a resolver error returns early and
// leaves the file untouched. A DHCP setting skips the resolver step entirely.
std::expected<void, NetworkConfigError> write_locked(platform::SystemCommands &commands, const NetworkInfo &info) {
  const auto text = interfaces_text(info);
  if (const auto *fixed = std::get_if<StaticNetworkInfo>(&info)) {
    if (auto pushed = push_nameservers(commands, *fixed); !pushed) {
      return pushed;
    }
  }
  if (auto written = common::write_file_atomic(platform::path(INTERFACES_FILE), text); !written) {
    return std::unexpected(NetworkConfigError{NetworkConfigError::Kind::WriteFile, written.error()});
  }
  return {};
}

// A script that cannot be started is ignored without a message. Only a script that runs and
// reports failure logs a warning, and the caller gets no result either way.
void restart_locked(platform::SystemCommands &commands) {
  const auto ran = commands.run({platform::path(platform::program::NETWORK_INIT_SCRIPT).string(), {"restart"}, {}});
  if (ran && !ran->success()) {
    log->warn("network restart failed");
  }
}

} // namespace

std::optional<std::string> unusable_static_setting(const StaticNetworkInfo &info) {
  const auto number = [](const Ipv4Addr &a) {
    return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
  };
  const auto mask = number(info.netmask);
  // Contiguous: the ones, then only zeros, so the inverted mask plus one is a power of two.
  const auto hosts = ~mask;
  if ((hosts & (hosts + 1)) != 0) {
    return fmt::format("netmask {} is not contiguous", ipv4_text(info.netmask));
  }
  const int prefix = std::popcount(mask);
  if (prefix < 1 || prefix > 30) {
    return fmt::format("netmask {} leaves no subnet of hosts", ipv4_text(info.netmask));
  }
  const auto network = number(info.address) & mask;
  const auto broadcast = network | hosts;
  // Not the subnet's own address, nor its broadcast.
  const auto is_host = [&](std::uint32_t a) { return a != network && a != broadcast; };
  if (!is_host(number(info.address))) {
    return fmt::format("address {} is no host address with netmask {}", ipv4_text(info.address),
                       ipv4_text(info.netmask));
  }
  const auto gateway = number(info.gateway);
  if ((gateway & mask) != network) {
    return fmt::format(
        "gateway {} is outside the subnet {}/{}", ipv4_text(info.gateway),
        ipv4_text(Ipv4Addr{static_cast<std::uint8_t>(network >> 24), static_cast<std::uint8_t>(network >> 16),
                           static_cast<std::uint8_t>(network >> 8), static_cast<std::uint8_t>(network)}),
        prefix);
  }
  // The gateway may not be the network address, the broadcast address or the host's own address.
  // The name servers are not checked anywhere in this function.
  if (!is_host(gateway) || gateway == number(info.address)) {
    return fmt::format("gateway {} is no other host of the subnet", ipv4_text(info.gateway));
  }
  return std::nullopt;
}

std::string ipv4_text(const Ipv4Addr &a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<Ipv4Addr> parse_ipv4(std::string_view text) {
  // inet_pton takes only four plain decimal parts of 0 to 255, without leading zeros.
  const std::string copy(text);
  // The string copy above is needed because inet_pton reads a NUL-terminated string, and a
  // string_view need not end in one.
  in_addr parsed{};
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) {
    return std::nullopt;
  }
  Ipv4Addr address;
  std::memcpy(address.data(), &parsed.s_addr, address.size());
  return address;
}

std::string nameserver_text(const StaticNetworkInfo &info) {
  auto text = fmt::format("nameserver {}", ipv4_text(info.dns));
  if (info.dns2) {
    text += fmt::format(" {}", ipv4_text(*info.dns2));
  }
  return text;
}

// Any variant other than static gets the fixed DHCP text. The static text writes the loopback
// stanza and then the eth0 stanza, using the same "key value" forms that parse_static searches
// for, so parse_interfaces reads it back to the same setting.
std::string interfaces_text(const NetworkInfo &info) {
  const auto *fixed = std::get_if<StaticNetworkInfo>(&info);
  if (fixed == nullptr) {
    return std::string(DHCP_INTERFACES_TEXT);
  }
  auto text = fmt::format("auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n  address {}\n"
                          "  gateway {}\n  netmask {}\n  dns-nameservers {}",
                          ipv4_text(fixed->address), ipv4_text(fixed->gateway), ipv4_text(fixed->netmask),
                          ipv4_text(fixed->dns));
  if (fixed->dns2) {
    text += fmt::format(" {}", ipv4_text(*fixed->dns2));
  }
  text += "\n";
  return text;
}

std::optional<NetworkInfo> parse_interfaces(std::string_view text) {
  // "static" is tested before "dhcp", so a text containing both words is read as static. A static
  // text that fails to parse gives nullopt and never falls through to DHCP. Both words are
  // searched for anywhere in the text.
  if (text.find("static") != std::string_view::npos) {
    auto fixed = parse_static(text);
    return fixed ? std::optional<NetworkInfo>(std::move(*fixed)) : std::nullopt;
  }
  if (text.find("dhcp") != std::string_view::npos) {
    return DhcpNetworkInfo{};
  }
  return std::nullopt;
}

// Any kind other than StartResolver is printed as WriteFile.
std::string debug(const NetworkConfigError &e) {
  return fmt::format("{}({})", e.kind == NetworkConfigError::Kind::StartResolver ? "StartResolver" : "WriteFile",
                     common::os_error_debug(e.code, common::OsDebug::Code));
}

// The lock covers the read and also the fallback write and restart, so no other writer can slip in
// between them.
NetworkInfo read_network_config(platform::SystemCommands &commands) {
  std::lock_guard lock(settings_mutex());
  const auto text = common::read_file(platform::path(INTERFACES_FILE));
  if (text && common::valid_utf8(*text)) {
    if (auto info = parse_interfaces(*text)) {
      return *info;
    }
  }
  // The network is restarted only if the DHCP file was written. DHCP is returned even when that
  // write failed.
  if (write_locked(commands, DhcpNetworkInfo{})) {
    restart_locked(commands);
  }
  return DhcpNetworkInfo{};
}

std::expected<void, NetworkConfigError> write_network_config(platform::SystemCommands &commands,
                                                             const NetworkInfo &info) {
  std::lock_guard lock(settings_mutex());
  return write_locked(commands, info);
}

void restart_network(platform::SystemCommands &commands) {
  std::lock_guard lock(settings_mutex());
  restart_locked(commands);
}

} // namespace miner_utils::data

// Unlike debug, this prints only the OS error text and leaves out the kind.
fmt::format_context::iterator
fmt::formatter<miner_utils::data::NetworkConfigError>::format(const miner_utils::data::NetworkConfigError &e,
                                                              fmt::format_context &ctx) const {
  return fmt::formatter<std::string_view>::format(common::os_error_text(e.code), ctx);
}
