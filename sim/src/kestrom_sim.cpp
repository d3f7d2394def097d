// kestrom-sim: the daemon on the simulated machine, with the daemon's own command line and its API.
// Until the supervisor starts runs, it makes one run start and run shutdown beside the API: the
// boards are powered, created, checked, detected and connected, every chain is readied to hash
// (both register passes and the baud-rate change), then the run is shut down.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/file.hpp"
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
#include "kestrom/main/serve_api.hpp"
#include "kestrom/main/startup.hpp"
#include "ledctl/led_ctl.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "platform/path.hpp"
#include "platform_linux/platform.hpp"
#include "sim/machine.hpp"
#include "sim/stand_ins.hpp"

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
  if (auto set = co_await ctl::set_psu_voltage(ctrl, std::nullopt, 0); !set) {
    // The supply stays off: nothing is powered at a voltage it never took.
    log->error("set_psu_voltage() -> {}", set.error());
    co_await ctl::shutdown_miner(ctrl);
    co_return false;
  }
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

// The machine from the environment: KESTROM_SIM_CHIP (bm1362 or bm1366), KESTROM_SIM_BOARDS
// (0 to 3), KESTROM_SIM_CHIPS (per board) and KESTROM_SIM_DIVISOR (of every hardware wait).
std::optional<Options> options_from_environment() {
  Options options;
  if (const char *chip = std::getenv("KESTROM_SIM_CHIP")) {
    options.chip = chip;
  }
  auto number = [](const char *name, unsigned &value, unsigned low, unsigned high) {
    const char *text = std::getenv(name);
    if (text == nullptr) {
      return true;
    }
    char *end = nullptr;
    const auto parsed = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || parsed < low || parsed > high) {
      std::fprintf(stderr, "%s must be a number from %u to %u\n", name, low, high);
      return false;
    }
    value = static_cast<unsigned>(parsed);
    return true;
  };
  if (options.chip != "bm1362" && options.chip != "bm1366") {
    std::fprintf(stderr, "KESTROM_SIM_CHIP must be bm1362 or bm1366\n");
    return std::nullopt;
  }
  if (!number("KESTROM_SIM_BOARDS", options.boards, 0, 3) || !number("KESTROM_SIM_CHIPS", options.chips, 1, 127) ||
      !number("KESTROM_SIM_DIVISOR", options.divisor, 1, 50)) {
    return std::nullopt;
  }
  return options;
}

// The board's disk: KESTROM_SIM_ROOT, or a folder in the temporary directory that is kept
// between runs as a board keeps its files.
std::filesystem::path board_root() {
  if (const char *root = std::getenv("KESTROM_SIM_ROOT")) {
    return root;
  }
  return std::filesystem::temp_directory_path() / "kestrom-sim-root";
}

// What the board's system image holds and the daemon expects: the API document's folder and the
// host name. Kept when present, as a board keeps them.
void prepare_board_files(const std::filesystem::path &root) {
  std::error_code ignored;
  std::filesystem::create_directories(root / "usr/html", ignored);
  std::filesystem::create_directories(root / "etc", ignored);
  if (!std::filesystem::exists(root / "etc/hostname", ignored)) {
    (void)common::write_file_atomic(root / "etc/hostname", "kestrom-sim\n");
  }
}

} // namespace

// The daemon's own main on the simulated machine; the machine is described by the environment.
int main(int argc, char **argv) {
  const auto options = options_from_environment();
  if (!options) {
    return 2;
  }
  const auto root = board_root();
  prepare_board_files(root);
  platform::set_root(root);
  platform::set_time_divisor(options->divisor);
  sim::StandIns stand_ins(root);
  // The machine's threads start only in the process that works, after any fork.
  auto make_board = [&options] {
    auto machine = std::make_shared<sim::SimMachine>(machine_setup(*options));
    auto board = machine->platform();
    // The board's system commands run as the stand-ins, never as this machine's own.
    board.commands = platform_linux::system_commands();
    // Until the supervisor starts runs, the chains are brought up once beside the API.
    auto life = [machine](miner_utils::config::MinerCLI cli,
                          const kestrom::main::DaemonContext &context) -> asio::awaitable<common::Result<void>> {
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, run(*machine, context.blocking), asio::detached);
      co_return co_await kestrom::main::serve_api(std::move(cli), context);
    };
    return kestrom::main::Board{std::move(board), std::move(life), machine};
  };
  return kestrom::main::run_daemon(argc, argv, make_board);
}
