#pragma once
// What the controller tests share: a store, a run record without devices, and stand-ins for the
// per-board tasks that record every command and answer Synchronize as told.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fans/fans.hpp"
#include "kestrom/controller/controller.hpp"
#include "ledctl/led_ctl.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "platform/path.hpp"
#include "sim/led_model.hpp"

namespace kestrom::controller::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hashboard::HashboardCmd;

// Runs tasks on the calling thread until the one asked for ends; tasks spawned meanwhile (board
// stand-ins, board tasks) go on in later runs. A blocking pool beside it.
class Runner {
public:
  Runner() = default;
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;
  ~Runner() { pool_.join(); }

  template <typename T> T run(asio::awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr thrown;
    bool done = false;
    auto body = [&]() -> asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        result = true;
      } else {
        result.emplace(co_await std::move(task));
      }
    };
    asio::co_spawn(io_, body, [&](std::exception_ptr e) {
      thrown = e;
      done = true;
    });
    io_.restart();
    while (!done) {
      io_.run_one();
    }
    if (thrown) {
      std::rethrow_exception(thrown);
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*result);
    }
  }

  // Runs what is ready now.
  void poll() {
    io_.restart();
    io_.poll();
  }

  asio::io_context &context() { return io_; }
  platform::BlockingExecutor blocking() { return pool_.get_executor(); }

private:
  asio::io_context io_;
  asio::thread_pool pool_{2};
};

// Hardware waits shortened for the life of the object.
class TimeDivisor {
public:
  explicit TimeDivisor(unsigned divisor) { platform::set_time_divisor(divisor); }
  ~TimeDivisor() { platform::set_time_divisor(1); }
  TimeDivisor(const TimeDivisor &) = delete;
  TimeDivisor &operator=(const TimeDivisor &) = delete;
};

// A store with the given LEDs and fans (none by default).
inline Store make_store(miner_utils::config::HwConfig hw = {}, std::shared_ptr<sim::LedModel> leds = nullptr,
                        std::shared_ptr<fans::Fans> fan_record = nullptr) {
  miner_utils::data::StoreServices services;
  services.clock = miner_utils::data::system_clock();
  services.new_leds = [leds]() -> std::shared_ptr<ledctl::LedCtl> {
    return leds ? std::make_shared<ledctl::LedCtl>(leds) : nullptr;
  };
  services.set_fans = [](const std::shared_ptr<fans::Fans> &, std::uint32_t) -> asio::awaitable<void> { co_return; };
  services.read_network_config = []() -> asio::awaitable<miner_utils::data::NetworkInfo> {
    co_return miner_utils::data::NetworkInfo{};
  };
  auto led_ctl = leds ? std::make_shared<ledctl::LedCtl>(leds) : nullptr;
  return std::make_shared<miner_utils::data::MinerData>(std::move(services), std::move(hw), std::move(led_ctl),
                                                        std::move(fan_record), miner_utils::data::NetworkInfo{});
}

inline std::shared_ptr<MinerController> make_controller(Runner &runner, Store store,
                                                        Shared<psu::bitmain::BitmainPsu> psu = nullptr,
                                                        platform::Platform platform = {}) {
  return std::make_shared<MinerController>(identifier::ControllerParts{std::move(psu), std::move(store)},
                                           std::move(platform), runner.blocking());
}

enum class SyncAnswer { Own, Other, Never };

// A per-board task stand-in.
struct FakeBoard {
  std::uint32_t index = 0;
  SyncAnswer answer = SyncAnswer::Own;
  std::vector<HashboardCmd> commands;
  std::vector<hashboard::IndexReply> unanswered;
  bool ended = false;

  // The frames of every UartWriteCmds, one list per command.
  [[nodiscard]] std::vector<std::vector<std::vector<std::uint8_t>>> writes() const {
    std::vector<std::vector<std::vector<std::uint8_t>>> all;
    for (const auto &cmd : commands) {
      if (const auto *write = std::get_if<HashboardCmd::UartWriteCmds>(&cmd.cmd)) {
        auto &frames = all.emplace_back();
        for (const auto &data : write->cmds) {
          frames.push_back(data.frame);
        }
      }
    }
    return all;
  }

  [[nodiscard]] std::size_t count_of(std::size_t tag) const {
    std::size_t n = 0;
    for (const auto &cmd : commands) {
      n += cmd.cmd.index() == tag ? 1 : 0;
    }
    return n;
  }
};

inline asio::awaitable<void> run_fake_board(std::shared_ptr<FakeBoard> board, hashboard::HashboardReceiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got || std::holds_alternative<HashboardCmd::Shutdown>(got->cmd)) {
      board->ended = true;
      co_return;
    }
    if (auto *sync = std::get_if<HashboardCmd::Synchronize>(&got->cmd)) {
      switch (board->answer) {
      case SyncAnswer::Own: (void)sync->reply.try_send(board->index); break;
      case SyncAnswer::Other: (void)sync->reply.try_send(board->index + 1); break;
      case SyncAnswer::Never: board->unanswered.push_back(sync->reply); break;
      }
    }
    board->commands.push_back(std::move(*got));
  }
}

// Boards in the given slots, each with a running stand-in; the other slots have no sender.
inline std::vector<std::shared_ptr<FakeBoard>>
attach_boards(Runner &runner, Controller &ctrl, const std::vector<std::uint32_t> &slots, std::uint32_t chips = 1) {
  std::vector<std::shared_ptr<FakeBoard>> boards;
  auto txs = ctrl.hb_txs->try_write();
  auto hb_slots = ctrl.hb_slots->try_write();
  (*txs)->assign(miner_utils::data::BOARD_SLOTS, std::nullopt);
  (*hb_slots)->assign(miner_utils::data::BOARD_SLOTS, HbSlot{});
  for (const auto slot : slots) {
    auto [tx, rx] = common::unbounded_channel<HashboardCmd>();
    auto board = std::make_shared<FakeBoard>();
    board->index = slot;
    (**txs)[slot] = std::move(tx);
    (**hb_slots)[slot] = HbSlot{1, 0, chips - 1};
    asio::co_spawn(runner.context(), run_fake_board(board, std::move(rx)), asio::detached);
    boards.push_back(std::move(board));
  }
  return boards;
}

} // namespace kestrom::controller::test
