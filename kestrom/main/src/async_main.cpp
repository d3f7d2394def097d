/*
 * Starts the watchdog when cli.watchdog asks for it, logs the version at info, then awaits the
 * ApiLife and returns its result as the daemon's own.
 */
#include "kestrom/main/async_main.hpp"

#include "log.hpp"
#include "watchdog/watchdog.hpp"

namespace kestrom::main {

boost::asio::awaitable<common::Result<void>> async_main(miner_utils::config::MinerCLI cli, std::string version,
                                                        DaemonContext context, ApiLife api_life) {
  if (cli.watchdog) {
    if (auto started = watchdog::start_watchdog(context.platform); !started) {
      // A watchdog that cannot start ends the daemon before any API exists.
      co_return std::unexpected(common::Error(watchdog::debug(started.error())));
    }
  }
  log->info("{}", version);
  auto life = co_await api_life(std::move(cli), context);
  co_return life;
}

} // namespace kestrom::main
