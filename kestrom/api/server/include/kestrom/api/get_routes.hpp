#pragma once
// The fourteen GET routes, chosen by the lowercased path: /summary, /history, /capabilities,
// /debug, /log, /hashrate/history, /clocks, /hashrate, /temps, /teststatus, /voltages,
// /network, /autotune, /network/mac. Another path fails with InvalidUrl holding it as sent.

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

} // namespace kestrom::api
