/*
 * Checks stratum pool addresses. pool_host_port strips an optional scheme, which must be
 * stratum+tcp in any letter case, and one trailing slash. check_pool_address then requires a host
 * and a port from 1 to 65535, and rejects user info, paths, queries, fragments and hosts over
 * HOST_NAME_LIMIT bytes.
 */
#include "miner_utils/config/pool_address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "common/error.hpp"

namespace miner_utils::config {
namespace {

constexpr std::string_view SEPARATOR = "://";
constexpr std::string_view TCP_SCHEME = "stratum+tcp";

// std::equal given both ends also fails when the lengths differ, so a mere prefix never matches.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

} // namespace

std::expected<std::string_view, std::string> pool_host_port(std::string_view pool) {
  if (const auto at = pool.find(SEPARATOR); at != std::string_view::npos) {
    const auto scheme = pool.substr(0, at);
    if (!same_ignoring_case(scheme, TCP_SCHEME)) {
      return std::unexpected(
          fmt::format("scheme {} is not supported, only {}{}", common::debug_quote(scheme), TCP_SCHEME, SEPARATOR));
    }
    pool.remove_prefix(at + SEPARATOR.size());
  }
  if (pool.ends_with('/')) {
    pool.remove_suffix(1);
  }
  return pool;
}

std::expected<void, std::string> check_pool_address(std::string_view pool) {
  const auto address = pool_host_port(pool);
  if (!address) {
    return std::unexpected(address.error());
  }
  const std::string_view host_port = *address;
  if (host_port.empty()) {
    return std::unexpected("no address");
  }
  if (host_port.find('@') != std::string_view::npos) {
    return std::unexpected("user info is not supported");
  }
  if (host_port.find_first_of("/?#") != std::string_view::npos) {
    return std::unexpected("a path is not supported");
  }
  // A bracketed IPv6 address holds colons of its own.
  const auto host_end = host_port.starts_with('[') ? host_port.find(']') : 0;
  // The port colon must follow the closing bracket. In [::1]:3333 the ] is at 4 and the last colon
  // at 5, while [::1] alone has its last colon at 3 and is refused.
  const auto colon = host_port.rfind(':');
  if (host_end == std::string_view::npos || colon == std::string_view::npos || colon < host_end) {
    return std::unexpected("no port");
  }
  std::string_view host = host_port.substr(0, colon);
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return std::unexpected("no host");
  }
  if (host_name_too_long(host)) {
    return std::unexpected(fmt::format("a host name of {} bytes, more than {}", host.size(), HOST_NAME_LIMIT));
  }
  const auto port = host_port.substr(colon + 1);
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars accepts neither a sign nor trailing text, so 80x fails the end check and 99999
  // parses but exceeds 65535.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return std::unexpected(fmt::format("port {} is not a number from 1 to 65535", common::debug_quote(port)));
  }
  return {};
}

// One trailing dot of a fully qualified name does not count toward the limit.
bool host_name_too_long(std::string_view host) {
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  return host.size() > HOST_NAME_LIMIT;
}

} // namespace miner_utils::config
