#include "kestrom/minerctl/run_start.hpp"

#include <atomic>
#include <exception>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "kestrom/controller/chip_clocks.hpp"
#include "kestrom/controller/chip_detect.hpp"
#include "kestrom/controller/create_hashboards.hpp"
#include "kestrom/controller/identifier/identifier.hpp"
#include "kestrom/controller/init_hashboards.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/mining_loop.hpp"
#include "kestrom/controller/miner/init_miner.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/shutdown.hpp"
#include "kestrom/controller/stratum_link.hpp"
#include "kestrom/controller/tester/tester.hpp"
#include "log.hpp"
#include "platform/blocking.hpp"

namespace kestrom::minerctl {
namespace {

namespace asio = boost::asio;
namespace ctl_ns = controller;
using hashboard::serial::SerialType;
using miner_utils::api::MinerError;

constexpr std::uint32_t PSU_ENABLE_SETTLE_MS = 3000;

StartError start_error(const ctl_ns::identifier::IdentifyError &e) {
  if (const auto *miner = std::get_if<MinerError>(&e.cause)) {
    return StartError{*miner};
  }
  return other_start_error(e);
}

StartError start_error(const MinerError &e) { return StartError{e}; }

// The run torn down: supply off, bridge stopped and released.
template <typename Ctrl> asio::awaitable<void> tear_down(std::shared_ptr<Ctrl> ctrl) {
  if constexpr (std::is_same_v<Ctrl, ctl_ns::MinerController>) {
    co_await ctl_ns::shutdown_miner(ctrl);
  } else {
    co_await ctl_ns::shutdown_tester(ctrl);
  }
}

// The run torn down, then the error.
template <typename Ctrl>
asio::awaitable<std::expected<RunSenders, StartError>> torn_down(std::shared_ptr<Ctrl> ctrl, StartError error) {
  co_await tear_down(ctrl);
  co_return std::unexpected(std::move(error));
}

std::string debug(const TestResults &results) {
  std::string out = "[";
  for (const auto &result : results) {
    out += (out.size() > 1 ? ", " : "") + miner_utils::api::debug(result);
  }
  return out + "]";
}

// A daemon shutting down (a ctrl-c) powers nothing: none when it is not.
std::optional<StartError> shutdown_before_power(const std::atomic<bool> &shutting_down) {
  if (!shutting_down.load()) {
    return std::nullopt;
  }
  log->warn("shutdown requested: the boards are not powered");
  return StartError{MinerError(MinerError::Kind::InitializationShutdown)};
}

// The power steps of a run start: the supply read, set to its target, switched on, published. A
// voltage the unit refused leaves it off: nothing is powered at an unknown voltage. The supply's
// own steps take a while, so a shutdown is looked for again right before it is switched on.
asio::awaitable<std::expected<void, StartError>> power_up(std::shared_ptr<ctl_ns::Controller> ctrl,
                                                          const std::atomic<bool> &shutting_down) {
  co_await ctl_ns::read_psu_info(ctrl);
  auto set = co_await ctl_ns::set_psu_voltage(ctrl, std::nullopt, 0);
  if (!set) {
    co_return std::unexpected(start_error(set.error()));
  }
  if (auto stop = shutdown_before_power(shutting_down)) {
    co_return std::unexpected(std::move(*stop));
  }
  co_await ctl_ns::psu_enable(ctrl, PSU_ENABLE_SETTLE_MS);
  co_await ctl_ns::update_psu_stats(ctrl);
  co_return std::expected<void, StartError>();
}

// The boards of a powered run and their chips; the pair the detection found.
asio::awaitable<std::expected<std::pair<std::vector<ctl_ns::BoardEntry>, ctl_ns::DetectedChips>, StartError>>
boards_and_chips(std::shared_ptr<ctl_ns::Controller> ctrl, SerialType serial) {
  auto boards = co_await ctl_ns::create_hashboards(ctrl, serial);
  if (!boards) {
    co_return std::unexpected(other_start_error(boards.error()));
  }
  auto detected = co_await ctl_ns::detect_chip_type(ctrl, *boards);
  if (!detected) {
    co_return std::unexpected(start_error(detected.error()));
  }
  log->info("all boards detected as: {}", ctl_ns::debug(*detected));
  co_await ctl_ns::reset_chip_clks(ctrl);
  co_return std::pair(std::move(*boards), *detected);
}

// The start of every run, mining or testing: powered up, then its boards and their chips. A
// failure at either step tears the run down before it is returned. A daemon shutting down (a
// ctrl-c during the board detection) powers nothing.
template <typename Ctrl>
asio::awaitable<std::expected<std::pair<std::vector<ctl_ns::BoardEntry>, ctl_ns::DetectedChips>, StartError>>
powered_boards(std::shared_ptr<Ctrl> ctrl, SerialType serial, const std::atomic<bool> &shutting_down) {
  if (auto stop = shutdown_before_power(shutting_down)) {
    co_await tear_down(ctrl);
    co_return std::unexpected(std::move(*stop));
  }
  auto powered = co_await power_up(ctrl, shutting_down);
  if (!powered) {
    co_await tear_down(ctrl);
    co_return std::unexpected(std::move(powered.error()));
  }
  // From here on the boards are powered: a failure switches them off again.
  auto found = co_await boards_and_chips(ctrl, serial);
  if (!found) {
    co_await tear_down(ctrl);
  }
  co_return found;
}

asio::awaitable<std::expected<RunSenders, StartError>>
start_mining(MinerCtl &ctl, miner_utils::config::GlobalConfig global, SerialType serial, RunServices services) {
  auto made = co_await ctl_ns::miner::init_miner(ctl.data, services.platform, services.blocking);
  if (!made) {
    co_return std::unexpected(start_error(made.error()));
  }
  const std::shared_ptr<ctl_ns::MinerController> ctrl = std::move(*made);
  log->info("{}", miner_utils::config::debug_pretty(global));
  // The store got `global` when this start began. Pools, flags or fan and temperature settings the
  // API stored since, while the boards were identified, are newer: the run keeps the store's, and
  // reads the hardware file again.
  co_await ctl.reload_hw_config();
  co_await ctl.data->refresh_miner_data(std::nullopt, std::nullopt);
  auto found = co_await powered_boards(ctrl, serial, *ctl.shutting_down);
  if (!found) {
    co_return std::unexpected(std::move(found.error()));
  }
  auto &[boards, detected] = *found;
  const auto model = model_name(detected.chip_type);
  const auto family = ctl_ns::chain_family(detected.chip_type);
  if (!model || !family) {
    log->error("no chain steps for {}", ctl_ns::debug(detected));
    boards.clear(); // their rings given back, so the tear-down can unmap the bridge
    StartError unknown_chips{MinerError(MinerError::Kind::ChipDetectError)};
    co_return co_await torn_down(ctrl, std::move(unknown_chips));
  }
  co_await store(ctl.model, std::string(*model));
  auto miner_tx = co_await ctl_ns::init_hashboards(ctrl, std::move(boards), *family);
  if (!miner_tx) {
    co_return co_await torn_down(ctrl, start_error(miner_tx.error()));
  }
  auto stratum_tx = co_await ctl_ns::start_stratum_thread(ctrl, *miner_tx);

  AliveToken alive;
  const AliveWatch watch = alive.watch();
  const auto executor = co_await asio::this_coro::executor;
  auto task = miner_task(ctl.miner_status_tx, std::move(alive), ctrl, ctl.state, *family, services.mining_loop);
  ctl.track_miner(ctl_ns::JoinHandle::spawn(executor, {std::string(LOG_TARGET), "miner"}, std::move(task)), watch);
  co_return RunSenders{std::move(*miner_tx), std::move(stratum_tx)};
}

asio::awaitable<std::expected<RunSenders, StartError>> start_testing(MinerCtl &ctl, FanSelect test, SerialType serial,
                                                                     RunServices services) {
  auto made = co_await ctl_ns::tester::tester_setup(ctl.data, services.platform, services.blocking);
  if (!made) {
    co_return std::unexpected(start_error(made.error()));
  }
  const std::shared_ptr<ctl_ns::TesterController> ctrl = std::move(*made);
  auto found = co_await powered_boards(ctrl, serial, *ctl.shutting_down);
  if (!found) {
    co_return std::unexpected(std::move(found.error()));
  }
  auto miner_tx = co_await ctl_ns::init_hashboards_with_leds(ctrl, std::move(found->first));
  if (!miner_tx) {
    log->info("tester init failed: {}", miner_tx.error());
    co_return co_await torn_down(ctrl, start_error(miner_tx.error()));
  }

  AliveToken alive;
  const AliveWatch watch = alive.watch();
  const auto executor = co_await asio::this_coro::executor;
  auto task = tester_task(ctl.tester_status_tx, std::move(alive), ctrl, ctl.state, test);
  ctl.track_tester(ctl_ns::JoinHandle::spawn(executor, {std::string(LOG_TARGET), "tester"}, std::move(task)), watch);
  co_return RunSenders{std::move(*miner_tx), std::nullopt};
}

// Until the run reads Mining or has ended; false when it did neither within the limit (a chip
// test is waited for to its end).
asio::awaitable<bool> wait_for_mining(MinerCtl &ctl, std::chrono::milliseconds limit) {
  const auto deadline = common::Clock::now() + limit;
  for (;;) {
    MinerState state = MinerState::Idling;
    {
      auto held = co_await ctl.state->read();
      state = *held;
    }
    const bool running = co_await ctl.is_miner_running();
    if (state == MinerState::Mining || !running || ctl.shutting_down->load()) {
      co_return true;
    }
    // A chip test in progress ends on its own (its own 20 s); the bound is for runs stuck before.
    if (state != MinerState::Testing && common::Clock::now() >= deadline) {
      co_return false;
    }
    co_await platform::sleep_for(START_POLL);
  }
}

} // namespace

asio::awaitable<RunOutcome> daemon_mining_loop(std::shared_ptr<controller::MinerController> ctrl,
                                               Cell<MinerState> state, controller::ChainFamily family) {
  namespace bm19 = ctl_ns::miner::bitcoin_bm19;
  co_return co_await bm19::mining_loop(std::move(ctrl), std::move(state), family, bm19::scaled_loop_timings());
}

RunStart run_start_with(RunServices services) {
  return [services](MinerCtl &ctl, std::optional<FanSelect> test) { return minerctl_run(ctl, test, services); };
}

asio::awaitable<std::expected<RunSenders, StartError>> minerctl_start(MinerCtl &ctl,
                                                                      miner_utils::config::GlobalConfig global,
                                                                      std::optional<FanSelect> test, SerialType serial,
                                                                      RunServices services) {
  if (test) {
    co_return co_await start_testing(ctl, *test, serial, std::move(services));
  }
  co_return co_await start_mining(ctl, std::move(global), serial, std::move(services));
}

asio::awaitable<StartResult> minerctl_run(MinerCtl &ctl, std::optional<FanSelect> test, RunServices services) {
  auto global = co_await ctl.reload_global_config();
  if (!global) {
    co_return std::unexpected(StartError{std::move(global.error())});
  }
  auto parts = co_await ctl_ns::identifier::identify_board_psu(ctl.data, services.platform, services.blocking);
  if (!parts) {
    co_return std::unexpected(start_error(parts.error()));
  }
  auto serial = co_await ctl_ns::identifier::detect_board_type(std::move(*parts), services.platform, services.blocking);
  if (!serial) {
    co_return std::unexpected(start_error(serial.error()));
  }
  log->info("board type detected: {}", hashboard::serial::debug(*serial));
  if (*serial == SerialType::Undefined) {
    co_return std::unexpected(StartError{MinerCtlError::NotRunning});
  }
  const auto limit = services.mining_start_limit;
  auto senders = co_await minerctl_start(ctl, std::move(*global), test, *serial, std::move(services));
  if (!senders) {
    co_return std::unexpected(std::move(senders.error()));
  }
  ctl.miner_tx = std::move(senders->miner_tx);
  ctl.stratum_tx = std::move(senders->stratum_tx);

  const bool reached = co_await wait_for_mining(ctl, limit);
  if (!reached) {
    log->error("the run did not start mining within {} s; shutting it down", limit.count() / 1000);
    co_await ctl.stop_miner();
    co_return std::unexpected(StartError{MinerError(MinerError::Kind::InitializationShutdown)});
  }
  if (ctl.shutting_down->load()) {
    // The shutdown that waits for this start stops the run.
    co_return StartResult{};
  }
  co_await ctl.send_change_clks_and_voltages(false);
  co_await ctl.send_change_chip_clks();
  co_return StartResult{};
}

asio::awaitable<void> miner_task(RunStatusSender status, AliveToken alive,
                                 std::shared_ptr<controller::MinerController> ctrl, Cell<MinerState> state,
                                 controller::ChainFamily family, MiningLoop mining_loop) {
  RunStatus started;
  (void)co_await status.send(std::move(started));
  RunOutcome outcome;
  try {
    outcome = co_await mining_loop(ctrl, state, family);
  } catch (const std::exception &e) {
    // The boards are still powered: a loop that broke must not skip the tear-down.
    log->error("mining loop failed: {}", e.what());
    outcome = std::unexpected(MinerError(MinerError::Kind::UnknownError, e.what()));
  }
  co_await ctl_ns::shutdown_miner(ctrl);
  log->info("miner exited with status: {}",
            outcome ? std::string("Ok(())") : fmt::format("Err({})", miner_utils::api::debug(outcome.error())));
  RunStatus ended{std::move(outcome)};
  (void)co_await status.send(std::move(ended));
  alive.release();
}

asio::awaitable<void> tester_task(TestStatusSender status, AliveToken alive,
                                  std::shared_ptr<controller::TesterController> ctrl, Cell<MinerState> state,
                                  FanSelect test) {
  TestStatus started = TestNoResult{};
  (void)co_await status.send(std::move(started));
  auto result = co_await ctl_ns::tester::tester_run(ctrl, state, test);
  co_await ctl_ns::shutdown_tester(ctrl);
  TestStatus ended = TestNoResult{};
  if (result) {
    log->info("tester exited with status: Ok({})", debug(*result));
    ended = std::move(*result);
  } else {
    log->info("tester exited with status: Err({})", miner_utils::api::debug(result.error()));
    ended = result.error();
  }
  (void)co_await status.send(std::move(ended));
  alive.release();
}

} // namespace kestrom::minerctl
