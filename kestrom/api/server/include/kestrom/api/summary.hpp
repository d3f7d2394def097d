#pragma once
// GET /summary: the whole status of the machine in one record, read from the shared handles one
// lock at a time: the command slot and the status values by attempts that never wait, every
// other member copied out under its own lock, let go before the next is taken (the hashrate
// window alone holds two, see miner_utils/data/hashrate.hpp).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrom/api/api_context.hpp"

namespace kestrom::api {

inline constexpr std::string_view SOFTWARE_NAME = "Torvane-BM";
inline constexpr std::string_view SOFTWARE_VERSION = "0.23.4";

// The compact JSON text, or the error of reading "/etc/hostname", the one step that can fail.
boost::asio::awaitable<std::expected<std::string, ApiError>> generate_summary_response(ApiContext &ctx);

// "Tue, 01 Jul 2003 10:52:37 +0000"
[[nodiscard]] std::string rfc2822(miner_utils::data::UtcTime time);

} // namespace kestrom::api
