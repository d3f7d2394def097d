#pragma once
// The API start: the API document written, the configurations loaded, the shared store with
// its fans, LEDs and network settings, the channels, the ctrl-c task, the supervisor and the
// task slots; the result is the ApiContext every request and the control loop work with.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "kestrom/api/api_context.hpp"
#include "ledctl/led_files.hpp"
#include "platform/blocking.hpp"

namespace kestrom::api {

struct StartApiServices {
  boost::asio::any_io_executor executor;
  // The board's devices' pool (the fans), and the pool of the work requests start.
  platform::BlockingExecutor blocking;
  std::shared_ptr<platform::RequestPool> requests;
  std::shared_ptr<platform::SystemCommands> commands;
  std::shared_ptr<ledctl::LedFiles> led_files = ledctl::sysfs_led_files();
  // The API document as indented JSON.
  std::function<common::Result<std::string>()> api_document;
  // The run supervisor of the new context, with the senders its runs report on.
  std::function<Shared<minerctl::MinerCtl>(const NewApiContext &made)> make_miner_ctl;
};

// Fails when the API document cannot be written (its folder missing, a full disk) or the global
// configuration cannot be loaded; the daemon then does not start.
boost::asio::awaitable<common::Result<ApiContext>> start_api(miner_utils::config::MinerCLI cli,
                                                             StartApiServices services);

// Waits for the first SIGINT or SIGTERM, then sends one shutdown message and drops the sender.
// Later signals are taken and ignored for as long as the task runs, which is the process's life.
boost::asio::awaitable<void> ctrlc_task(common::Sender<std::monostate> shutdown_tx);

} // namespace kestrom::api
