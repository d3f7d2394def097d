/*
 * Builds the API's services from the daemon context, awaits start_api, then gives the started
 * context a system-update task. The listener is bound and the server spawned on the connections'
 * executor, while this coroutine stays on the tasks' executor and ends with the control loop.
 */
#include "kestrom/main/serve_api.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/spawn.hpp"
#include "kestrom/api/command_tasks.hpp"
#include "kestrom/api/control_loop.hpp"
#include "kestrom/api/server.hpp"
#include "kestrom/api/start_api.hpp"
#include "kestrom/api/supervisor.hpp"
#include "kestrom/api/update_task.hpp"
#include "kestrom/minerctl/run_start.hpp"
#include "miner_utils/api/openapi_doc.hpp"
#include "miner_utils/api/system_update.hpp"

namespace kestrom::main {
namespace {

namespace asio = boost::asio;
using miner_utils::api::ApiError;

constexpr int BIND_FAILED = 101;

} // namespace

asio::awaitable<common::Result<void>> serve_api(miner_utils::config::MinerCLI cli, const DaemonContext &context) {
  const auto executor = co_await asio::this_coro::executor;
  api::StartApiServices services{
      .executor = executor,
      .blocking = context.blocking,
      .requests = context.requests,
      .commands = context.platform.commands,
      .api_document = [commands = context.platform.commands]() -> common::Result<std::string> {
        // The document is built again from the command list on every call, not once at start.
        return miner_utils::api::openapi_doc_text(miner_utils::api::build_openapi_doc(*commands));
      },
      .make_miner_ctl =
          [platform = context.platform, blocking = context.blocking](const api::NewApiContext &made) {
            // Each new API context gets a supervisor whose start sequence runs on the platform and
            // blocking pool captured here.
            return api::make_miner_ctl(made, minerctl::run_start_with({.platform = platform, .blocking = blocking}));
          },
  };
  auto started = co_await api::start_api(std::move(cli), std::move(services));
  if (!started) {
    co_return std::unexpected(std::move(started.error()));
  }
  auto ctx = std::move(*started);
  ctx.run_system_update = api::make_update_task({
      .commands = ctx.commands,
      .requests = ctx.requests,
      .stop_miner = [supervisor = ctx.miner_ctl]() -> asio::awaitable<void> {
        // Waits on the supervisor's write lock, so any operation the API is holding, such as a
        // start, finishes first.
        auto held = co_await supervisor->write();
        co_await held->stop_miner();
      },
      .reboot_system = [commands = ctx.commands,
                        requests = ctx.requests] { return api::reboot_system(commands, requests); },
  });
  const asio::ip::tcp::endpoint listen(asio::ip::address_v4::any(), api::API_PORT);
  // The connections are served on a thread of their own, below the board's tasks; the routes
  // still start their commands on the tasks' executor.
  auto listener = api::bind_api_listener(context.connections, listen);
  if (!listener) {
    // A fatal stop: nothing else of the process runs.
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers, hence the explicit flush of standard error
    // before it.
    std::_Exit(BIND_FAILED);
  }
  common::spawn(context.connections, {"kestrom", "api server"}, api::api_server_task(std::move(*listener), ctx));
  // The server task is not awaited: it keeps running on the connections' thread until the runtime
  // stops that context.
  co_return co_await api::api_control_loop(ctx);
}

} // namespace kestrom::main
