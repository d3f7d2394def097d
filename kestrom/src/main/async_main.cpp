/*
 * Daemon entry coroutine: starts the watchdog when the CLI asks for it, logs the version, then
 * hands the CLI and context to api_life and returns whatever it returns; until_ctrl_c is an
 * api_life that ends at the first SIGINT.
 */
#include "kestrom/main/async_main.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "watchdog/watchdog.hpp"

namespace kestrom::main {

boost::asio::awaitable<common::Result<void>> async_main(miner_utils::config::MinerCLI cli, std::string version,
                                                        DaemonContext context, ApiLife api_life) {
  if (cli.watchdog) {
    // A watchdog failure returns before the version is logged or api_life runs.
    if (auto started = watchdog::start_watchdog(context.platform); !started) {
      co_return std::unexpected(common::Error(watchdog::debug(started.error())));
    }
  }
  common::logger("kestrom")->info("{}", version);
  auto life = co_await api_life(std::move(cli), context);
  co_return life;
}

boost::asio::awaitable<common::Result<void>> until_ctrl_c(miner_utils::config::MinerCLI, const DaemonContext &) {
  boost::asio::signal_set ctrl_c(co_await boost::asio::this_coro::executor, SIGINT);
  co_await ctrl_c.async_wait(boost::asio::use_awaitable);
  co_return common::Result<void>{};
}

} // namespace kestrom::main
