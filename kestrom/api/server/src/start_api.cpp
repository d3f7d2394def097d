#include "kestrom/api/start_api.hpp"

#include <sys/stat.h>

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file.hpp"
#include "common/os_error.hpp"
#include "common/spawn.hpp"
#include "fans/fans.hpp"
#include "ledctl/led_ctl.hpp"
#include "log.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/config/store_files.hpp"
#include "miner_utils/config/store_off_worker.hpp"
#include "miner_utils/data/network_config.hpp"
#include "platform/path.hpp"

namespace kestrom::api {
namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;

constexpr std::string_view API_DOCUMENT = "/usr/html/APIDoc.json";

// The configuration files as the start finds them.
struct StartConfigs {
  mu::config::HwConfig hw;
  common::Result<mu::config::GlobalConfig> global;
  common::Result<mu::config::AutotuneConfig> autotune;
};

common::Result<void> write_api_document(const StartApiServices &services) {
  auto text = services.api_document();
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  const auto path = platform::path(API_DOCUMENT);
  // Written whole: a reader never sees half a document. Mode 0644 whatever the old file had.
  const auto written = common::write_file_atomic(path, *text, 0666);
  if (!written || ::chmod(path.c_str(), 0644) != 0) {
    const auto ec = written ? common::last_os_error_code() : written.error();
    return std::unexpected(common::Error(os_error(ec).text));
  }
  return {};
}

mu::data::StoreServices store_services(const StartApiServices &services) {
  mu::data::StoreServices store;
  store.new_leds = [files = services.led_files] { return std::make_shared<ledctl::LedCtl>(files); };
  store.set_fans = [](const std::shared_ptr<fans::Fans> &fans, std::uint32_t percent) -> asio::awaitable<void> {
    if (fans) {
      (void)co_await fans::set_fans(*fans, percent);
    }
  };
  store.read_network_config = [requests = services.requests,
                               commands =
                                   services.commands]() -> asio::awaitable<std::optional<mu::data::NetworkInfo>> {
    auto read = [commands] { return mu::data::read_network_config(*commands); };
    auto read_now = co_await requests->run(std::move(read), {}, platform::Whose::Daemon);
    co_return read_now ? std::optional(std::move(*read_now)) : std::nullopt;
  };
  return store;
}

} // namespace

asio::awaitable<void> ctrlc_task(common::Sender<std::monostate> shutdown_tx) {
  // The set stays for the life of the runtime (which holds these signals back from then on):
  // without it a second signal would take the default action and end the daemon at once, boards
  // powered and the supply on.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  (void)co_await signals.async_wait(asio::use_awaitable);
  {
    auto tx = std::move(shutdown_tx);
    const auto sent = co_await tx.send(std::monostate{});
    if (!sent) {
      log->error("ctrlc_handler: {}", sent.error());
    }
    log->warn("catching ctrl+c");
  }
  // Later signals change nothing: the shutdown under way finishes.
  for (;;) {
    (void)co_await signals.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<common::Result<ApiContext>> start_api(mu::config::MinerCLI cli, StartApiServices services) {
  // The files are written and read on the request pool, as every settings file is.
  // The API document first: a daemon that cannot write it does not start.
  auto write_document = [services] { return write_api_document(services); };
  if (auto written =
          co_await mu::config::off_worker(*services.requests, std::move(write_document), platform::Whose::Daemon);
      !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  // The configuration files, after the leftovers of a store the last daemon died in (nothing
  // stores yet).
  auto load = [cli] {
    (void)mu::config::remove_interrupted_stores(cli);
    return common::Result<StartConfigs>(StartConfigs{
        mu::config::load_hw_config(cli), mu::config::load_global_config(cli), mu::config::load_autotune_config()});
  };
  auto loaded = co_await mu::config::off_worker(*services.requests, std::move(load), platform::Whose::Daemon);
  if (!loaded) {
    co_return std::unexpected(std::move(loaded.error()));
  }
  const auto &hw = loaded->hw;
  auto &global = loaded->global;
  auto &autotune = loaded->autotune;
  if (!global) {
    co_return std::unexpected(std::move(global.error()));
  }
  // The fans, the LEDs and the network settings into the store; a fan channel that cannot be
  // opened is left out.
  auto opened = co_await fans::open_fans(services.blocking);
  std::shared_ptr<fans::Fans> fan_record;
  {
    auto held = co_await opened->write();
    fan_record = std::make_shared<fans::Fans>(std::move(*held));
  }
  auto store = store_services(services);
  // Nothing else waits for the pool yet: refused only while the daemon stops.
  auto network = co_await store.read_network_config();
  auto data =
      std::make_shared<mu::data::MinerData>(std::move(store), hw, std::make_shared<ledctl::LedCtl>(services.led_files),
                                            std::move(fan_record), network.value_or(mu::data::NetworkInfo{}));
  // The store's values from the configuration.
  co_await data->refresh_miner_data(*global, hw);
  log->info("listening interface 0.0.0.0:{}", API_PORT);
  // The autotune settings, the context, the ctrl-c task and the supervisor.
  auto made = new_api_context({services.executor, services.requests, services.commands, nullptr}, std::move(cli),
                              std::move(data), autotune ? std::move(*autotune) : mu::config::AutotuneConfig{});
  common::spawn(services.executor, {"miner_utils::api", "ctrl-c"}, ctrlc_task(std::move(made.shutdown_tx)));
  made.ctx.miner_ctl = services.make_miner_ctl(made);
  co_return std::move(made.ctx);
}

} // namespace kestrom::api
