// kestrom-sim: the daemon's run start and run shutdown on the simulated machine. The boards are
// powered, created, checked, detected and connected, every chain is readied to hash (both register
// passes and the baud-rate change), then the run is shut down. Hardware waits are shortened by
// --divisor; the log is the daemon's own.

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "fans/fans.hpp"
#include "kestrom/controller/baud_rate.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/chip_detect.hpp"
#include "kestrom/controller/controller.hpp"
#include "kestrom/controller/create_hashboards.hpp"
#include "kestrom/controller/identifier/identifier.hpp"
#include "kestrom/controller/init_hashboards.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/register_passes.hpp"
#include "kestrom/controller/rx_queue.hpp"
#include "kestrom/controller/shutdown.hpp"
#include "ledctl/led_ctl.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "platform/path.hpp"
#include "sim/machine.hpp"
#include "sim/scratch_root.hpp"

namespace {

namespace asio = boost::asio;
namespace ctl = kestrom::controller;

constexpr std::string_view LOG_TARGET = "kestrom_sim";
constexpr std::uint32_t ENABLE_SETTLE_MS = 3000;

struct Options {
  std::string chip = "bm1362";
  unsigned boards = 3;
  unsigned chips = 126;
  unsigned divisor = 2;
  bool verbose = false;
};

asio::awaitable<std::shared_ptr<miner_utils::data::MinerData>> make_store(const sim::SimMachine &machine,
                                                                          platform::BlockingExecutor blocking) {
  auto led_files = machine.peripherals().leds;
  miner_utils::data::StoreServices services;
  services.clock = miner_utils::data::system_clock();
  services.new_leds = [led_files] { return std::make_shared<ledctl::LedCtl>(led_files); };
  services.set_fans = [](const std::shared_ptr<fans::Fans> &fans, std::uint32_t percent) -> asio::awaitable<void> {
    if (fans) {
      (void)co_await fans::set_fans(*fans, percent);
    }
  };
  services.read_network_config = []() -> asio::awaitable<miner_utils::data::NetworkInfo> {
    co_return miner_utils::data::NetworkInfo{};
  };
  auto opened = co_await fans::open_fans(blocking);
  std::shared_ptr<fans::Fans> fan_record;
  {
    auto held = co_await opened->write();
    fan_record = std::make_shared<fans::Fans>(std::move(*held));
  }
  co_return std::make_shared<miner_utils::data::MinerData>(std::move(services), miner_utils::config::HwConfig{},
                                                           std::make_shared<ledctl::LedCtl>(led_files),
                                                           std::move(fan_record), miner_utils::data::NetworkInfo{});
}

// Readies every connected board's chain, one board after the other.
asio::awaitable<void> ready_chains(std::shared_ptr<ctl::Controller> ctrl, ctl::ChainFamily family) {
  auto log = common::logger(LOG_TARGET);
  const auto connected = co_await ctl::connected_hashboards(ctrl);
  for (const auto hb : connected) {
    if (auto synced = co_await ctl::sync_hashboard(ctrl, hb); !synced) {
      log->error("hb[{}] -> sync_hashboard() -> {}", hb, synced.error());
      continue;
    }
    co_await ctl::init1(ctrl, hb, family);
    co_await ctl::change_baud_rate(ctrl, hb);
    co_await ctl::init2(ctrl, hb, family);
  }
}

// The run from power-off to chains ready to hash, then its shutdown; false when it could not start.
asio::awaitable<bool> run(const sim::SimMachine &machine, platform::BlockingExecutor blocking) {
  auto log = common::logger(LOG_TARGET);
  const auto platform = machine.platform();
  auto store = co_await make_store(machine, blocking);

  auto parts = co_await ctl::identifier::identify_board_psu(store, platform, blocking);
  if (!parts) {
    log->error("identify_board_psu() -> {}", ctl::identifier::debug(parts.error()));
    co_return false;
  }
  auto serial = co_await ctl::identifier::detect_board_type(std::move(*parts), platform, blocking);
  if (!serial) {
    log->error("detect_board_type() -> {}", ctl::identifier::debug(serial.error()));
    co_return false;
  }
  log->info("board type detected: {}", *serial);
  parts = co_await ctl::identifier::identify_board_psu(store, platform, blocking);
  if (!parts) {
    log->error("identify_board_psu() -> {}", ctl::identifier::debug(parts.error()));
    co_return false;
  }
  auto ctrl = std::make_shared<ctl::MinerController>(std::move(*parts), platform, blocking);

  co_await ctl::read_psu_info(ctrl);
  co_await ctl::set_psu_voltage(ctrl, std::nullopt, 0);
  co_await ctl::psu_enable(ctrl, ENABLE_SETTLE_MS);
  co_await ctl::update_psu_stats(ctrl);
  auto boards = co_await ctl::create_hashboards(ctrl, *serial);
  if (!boards) {
    log->error("create_hashboards() -> {}", boards.error());
    co_await ctl::shutdown_miner(ctrl);
    co_return false;
  }
  auto detected = co_await ctl::detect_chip_type(ctrl, *boards);
  const auto family = detected ? ctl::chain_family(detected->chip_type) : std::nullopt;
  if (!family) {
    log->error("detect_chip_type() -> {}", detected ? fmt::format("no chain steps for {}", ctl::debug(*detected))
                                                    : fmt::format("{}", detected.error()));
    co_await ctl::shutdown_miner(ctrl);
    co_return false;
  }
  log->info("all boards detected as: {}", ctl::debug(*detected));

  auto solutions = co_await ctl::init_hashboards(ctrl, std::move(*boards), *family);
  if (!solutions) {
    log->error("init_hashboards() -> {}", solutions.error());
    co_await ctl::shutdown_miner(ctrl);
    co_return false;
  }
  co_await ready_chains(ctrl, *family);
  if (auto drained = co_await ctl::drain_messages(ctrl); !drained) {
    log->error("drain_messages() -> {}", drained.error());
  }
  log->info("chains ready to hash; shutting the run down");
  co_await ctl::shutdown_miner(ctrl);
  log->info("run shut down");
  co_return true;
}

sim::MachineSetup machine_setup(const Options &options) {
  sim::MachineSetup setup;
  const auto family = options.chip == "bm1366" ? sim::chain::ChipFamily::Bm1366 : sim::chain::ChipFamily::Bm1362;
  for (unsigned k = 0; k < options.boards; ++k) {
    setup.slots[k] = sim::BoardSetup{sim::BoardKind::BC, family, options.chips, {}};
  }
  return setup;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  CLI::App app("The daemon's run start and shutdown on the simulated machine");
  app.add_option("--chip", options.chip, "Chip family of the boards")->check(CLI::IsMember({"bm1362", "bm1366"}));
  app.add_option("--boards", options.boards, "Boards fitted, from slot 0 on")->check(CLI::Range(0U, 3U));
  app.add_option("--chips", options.chips, "Chips per board")->check(CLI::Range(1U, 127U));
  app.add_option("--divisor", options.divisor, "Divisor of every hardware wait")->check(CLI::Range(1U, 50U));
  app.add_flag("-v,--verbose", options.verbose, "Debug log");
  CLI11_PARSE(app, argc, argv);

  spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e %^[%n %l]%$ %v");
  spdlog::set_level(options.verbose ? spdlog::level::debug : spdlog::level::info);
  platform::set_time_divisor(options.divisor);

  sim::ScratchRoot root;
  sim::SimMachine machine(machine_setup(options));
  asio::io_context io;
  asio::thread_pool blocking(2);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned k = 0; k < std::max(2U, std::thread::hardware_concurrency()); ++k) {
    workers.emplace_back([&io] { io.run(); });
  }

  std::promise<bool> done;
  auto ended = done.get_future();
  asio::co_spawn(io, run(machine, blocking.get_executor()), [&done](std::exception_ptr thrown, bool started) {
    if (thrown) {
      done.set_exception(thrown);
    } else {
      done.set_value(started);
    }
  });
  int status = EXIT_SUCCESS;
  try {
    status = ended.get() ? EXIT_SUCCESS : EXIT_FAILURE;
  } catch (const std::exception &e) {
    spdlog::error("kestrom-sim: {}", e.what());
    status = EXIT_FAILURE;
  }
  work.reset();
  io.stop();
  for (auto &worker : workers) {
    worker.join();
  }
  blocking.join();
  return status;
}
