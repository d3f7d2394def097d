#pragma once
// The address of a pool entry: "host:port" or "[v6 address]:port", also written as a URL of the
// one scheme the pool client speaks, "stratum+tcp://host:port"; a trailing '/' is allowed. Any
// other scheme ("stratum+ssl://", "stratum2+tcp://") names a protocol the client does not speak:
// such an entry can never connect.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace miner_utils::config {

// "host:port" of `pool` (a view into it), or why the entry cannot be used:
//   scheme "stratum+ssl" is not supported, only stratum+tcp://
[[nodiscard]] std::expected<std::string_view, std::string> pool_host_port(std::string_view pool);

// Whether `pool` (normalised, not empty) can ever be connected to; else why not: the scheme as
// above, or
//   user info is not supported        (user:pass@host:port)
//   a path is not supported           (host:port/path, also a query or a fragment)
//   no port                           (host)
//   no address                        (an empty text, or only a scheme)
//   no host                           (:3333, []:3333)
//   a host name of 254 bytes, more than 253
//   port "0" is not a number from 1 to 65535
[[nodiscard]] std::expected<void, std::string> check_pool_address(std::string_view pool);

// The longest host name a name server can answer for, without the root's final dot.
inline constexpr std::size_t HOST_NAME_LIMIT = 253;

// Whether `host` (of "host:port") is longer than any name can be.
[[nodiscard]] bool host_name_too_long(std::string_view host);

} // namespace miner_utils::config
