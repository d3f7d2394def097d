#pragma once
// The fourteen GET routes, chosen by the lowercased path: /summary, /history, /capabilities,
// /debug, /log, /hashrate/history, /clocks, /hashrate, /temps, /teststatus, /voltages,
// /network, /autotune, /network/mac. Another path fails with InvalidUrl holding the start of it
// as sent.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "kestrom/api/api_context.hpp"
#include "kestrom/api/http_request.hpp"

namespace kestrom::api {

// `peer` is the address that asked.
boost::asio::awaitable<std::expected<std::string, ApiError>>
handle_get_request(const HttpRequest &request, ApiContext &ctx, const boost::asio::ip::address &peer);

// ASCII letters lowercased; other bytes kept (no route name has any).
[[nodiscard]] std::string lowercase_path(std::string_view path);

// The bytes of an unknown path its InvalidUrl error repeats, at most: a reply that echoed the
// whole path would let a client make the daemon hold as much as its request header list.
inline constexpr std::size_t INVALID_URL_ECHO = 64;

// InvalidUrl for a path that matches no route: the path's first INVALID_URL_ECHO bytes, cut
// before a character they would split.
[[nodiscard]] ApiError invalid_url(std::string_view path);

} // namespace kestrom::api
