/*
 * Builds a fresh API context for each fuzz input. It has a scratch root, a miner data store whose
 * services do nothing, simulated system commands, and a miner control whose start always fails.
 * The member order in the header puts io_ and requests_ before made_, so both exist when the
 * constructor builds the context. The destructor stops the request pool, and run_until and poll
 * drive io_ on the caller's thread.
 */
#include "fuzz/api_scaffold.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "common/log.hpp"
#include "kestrom/api/supervisor.hpp"
#include "kestrom/minerctl/start_error.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "platform/path.hpp"
#include "platform_sim/system_commands.hpp"

namespace fuzz {
namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;

std::shared_ptr<mu::data::MinerData> new_store() {
  mu::data::StoreServices services;
  // The store gets no LED control, ignores fan settings, and reports default network info.
  services.new_leds = [] { return std::shared_ptr<ledctl::LedCtl>(); };
  services.set_fans = [](const std::shared_ptr<fans::Fans> &, std::uint32_t) -> asio::awaitable<void> { co_return; };
  services.read_network_config = []() -> asio::awaitable<std::optional<mu::data::NetworkInfo>> {
    co_return mu::data::NetworkInfo{};
  };
  return std::make_shared<mu::data::MinerData>(std::move(services), mu::config::HwConfig{}, nullptr, nullptr,
                                               mu::data::NetworkInfo{});
}

asio::awaitable<kestrom::minerctl::StartResult> refuse_start(kestrom::minerctl::MinerCtl &,
                                                             std::optional<mu::data::FanSelect>) {
  // Every start fails with NoHashboardsConnected, so routes that start mining reach their error
  // path without hardware.
  co_return std::unexpected(
      kestrom::minerctl::StartError{mu::api::MinerError{mu::api::MinerError::Kind::NoHashboardsConnected}});
}

std::filesystem::path scratch_root() {
  // The process id in the folder name keeps concurrent fuzz processes from sharing a root.
  const auto root = std::filesystem::temp_directory_path() / ("fuzz_http_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "etc/miner");
  std::filesystem::create_directories(root / "etc/network");
  std::filesystem::create_directories(root / "tmp");
  std::ofstream(root / "etc/hostname") << "miner-1\n";
  return root;
}

kestrom::api::NewApiContext new_context(asio::io_context &io, std::shared_ptr<platform::RequestPool> requests) {
  // These are function-level statics, so the loggers are silenced and the root is created once per
  // process, not once per input.
  static const bool quiet = [] {
    for (const char *target :
         {"miner_utils::api", "kestrom::minerctl", "kestrom::api", "miner_utils::config", "kestrom"}) {
      common::logger(target)->set_level(spdlog::level::off);
    }
    return true;
  }();
  (void)quiet;
  // Another target's scratch root may have been set meanwhile (the replay program runs them all).
  static const auto root = scratch_root();
  platform::set_root(root);
  auto made = kestrom::api::new_api_context(
      {io.get_executor(), std::move(requests), std::make_shared<platform_sim::SimCommands>(), nullptr}, {}, new_store(),
      mu::config::AutotuneConfig{});
  // The miner control is built from the finished context and then stored back into it.
  made.ctx.miner_ctl = kestrom::api::make_miner_ctl(made, refuse_start);
  return made;
}

} // namespace

ApiScaffold::ApiScaffold() : made_(new_context(io_, requests_)) {}

// The body runs before any member is destroyed, so the pool is stopped while io_ and the context
// still exist.
ApiScaffold::~ApiScaffold() { requests_->stop(); }

// The work guard keeps run_one blocking while nothing is ready, so this returns only once done
// holds.
void ApiScaffold::run_until(const std::function<bool()> &done) {
  while (!done()) {
    io_.run_one();
  }
}

} // namespace fuzz
