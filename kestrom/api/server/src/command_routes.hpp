#pragma once
// The POST routes that start work outliving the request: /reboot, detached, and the commands
// bookkept in the command slot. A bookkept command holds the slot's write lock from the check of
// the previous command to the start of its own task, so a refused command has changed nothing.

#include <boost/asio/awaitable.hpp>

#include "kestrom/api/api_context.hpp"
#include "params.hpp"

namespace kestrom::api {

boost::asio::awaitable<Outcome> reboot_route(ApiContext &ctx, const params::Param &param);
boost::asio::awaitable<Outcome> miner_route(ApiContext &ctx, const params::Param &param);
boost::asio::awaitable<Outcome> test_route(ApiContext &ctx, const params::Param &param);
boost::asio::awaitable<Outcome> tune_route(ApiContext &ctx, const params::Param &param);
boost::asio::awaitable<Outcome> tune_voltage_route(ApiContext &ctx, const params::Param &param);
boost::asio::awaitable<Outcome> tune_clock_all_route(ApiContext &ctx, const params::Param &param);
boost::asio::awaitable<Outcome> tune_clock_chip_route(ApiContext &ctx, const params::Param &param);
boost::asio::awaitable<Outcome> network_route(ApiContext &ctx, const params::Param &param);

} // namespace kestrom::api
