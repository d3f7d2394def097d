#include "miner_utils/config/pool_address.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/error.hpp"

namespace miner_utils::config {
namespace {

constexpr std::string_view SEPARATOR = "://";
constexpr std::string_view TCP_SCHEME = "stratum+tcp";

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

} // namespace miner_utils::config
