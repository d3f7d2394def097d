/*
 * Runs a board's command loop. hashboard_run records the board's initial stats in the shared
 * store, takes its command receiver and hands it to a BoardTask. The task waits fairly on the
 * sensor timer, the heartbeat timer and the command channel, and handles each wake completely
 * before the next wait. Shutdown, whether asked for or caused by every sender going away, tells
 * the UART job task to end and waits for it, joins the serial tasks, drives reset low and clears
 * the board's stats slot, in that order. start_uart_job_thread replaces the board's UART task
 * handles with a freshly spawned task.
 */
#include "kestrom/hashboard/hashboard_run.hpp"

#include <string>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/select.hpp"
#include "platform/path.hpp"

namespace kestrom::hashboard {
namespace {

namespace asio = boost::asio;
using miner_utils::api::HashboardError;
using C = HashboardCmd;

// Copies the name, index and store pointer at construction but keeps a reference to the board,
// which must outlive run.
class BoardTask {
  enum class Wake { Sensor, Heartbeat, Command };

public:
  explicit BoardTask(Hashboard &hb, const asio::any_io_executor &executor)
      : hb_(hb), name_(hb.name), index_(hb.index), data_(hb.data), log_(common::logger(name_)),
        sensor_timer_(executor, platform::scaled(PERIODIC_STEP)),
        heartbeat_timer_(executor, platform::scaled(PERIODIC_STEP)) {}

  asio::awaitable<void> run(HashboardReceiver commands) {
    for (;;) {
      // Fair: a stream of commands cannot hold back the sensor and heartbeat steps.
      auto event = co_await common::select_fair(common::on<Wake::Sensor>(common::timer(sensor_timer_)),
                                                common::on<Wake::Heartbeat>(common::timer(heartbeat_timer_)),
                                                common::on<Wake::Command>(common::recv(commands)));
      if (event.is<Wake::Sensor>()) {
        // The timer is rearmed before the work, so the next step is due one period after this
        // wake, not after start_sensor_task returns.
        sensor_timer_.expires_after(platform::scaled(PERIODIC_STEP));
        if (hb_.serial) {
          // With no serial component the timers still fire and rearm, but nothing runs.
          co_await hb_.serial->start_sensor_task(hb_);
        }
        continue;
      }
      if (event.is<Wake::Heartbeat>()) {
        heartbeat_timer_.expires_after(platform::scaled(PERIODIC_STEP));
        if (hb_.serial) {
          co_await hb_.serial->start_heartbeat_task(hb_);
        }
        continue;
      }
      auto &got = event.get<Wake::Command>();
      if (!got) {
        // Nobody can send any more: without an end here the loop would spin on the closed channel.
        log_->warn("every command sender is gone");
        co_await shutdown();
        co_return;
      }
      if (std::holds_alternative<C::Shutdown>(got->cmd)) {
        co_await shutdown();
        co_return;
      }
      co_await handle(std::move(got->cmd));
    }
  }

private:
  template <typename E> void warn(std::string_view operation, const E &error) {
    log_->warn("{}() -> {}", operation, error);
  }

  // Every error is logged as a warning and never reaches the command's sender. A baud change is
  // always followed by a flush, even when the change failed.
  asio::awaitable<void> handle(decltype(HashboardCmd::cmd) cmd) {
    if (std::holds_alternative<C::ResetAsics>(cmd)) {
      if (auto reset = co_await hb_.reset_asics(); !reset) {
        warn("reset_asics", reset.error());
      }
    } else if (auto *c = std::get_if<C::UartWriteCmds>(&cmd)) {
      if (auto sent = co_await hb_.send_writes(std::move(c->cmds)); !sent) {
        warn("send_writes", sent.error());
      }
    } else if (auto *c = std::get_if<C::SetUartBaudRate>(&cmd)) {
      if (auto sent = co_await hb_.update_baudrate(std::move(c->cmd), c->baud); sent) {
        // baud_rate changes only when the command was queued, or when there was no task to queue
        // it to.
        hb_.baud_rate = c->baud;
      } else {
        warn("update_baudrate", sent.error());
      }
      co_await flush();
    } else if (auto *c = std::get_if<C::ReadReg>(&cmd)) {
      co_await read(std::move(c->cmd), std::move(c->reply), 1);
    } else if (auto *c = std::get_if<C::GlobalReadReg>(&cmd)) {
      // A global read expects one return per counted chip, or UNCOUNTED_RETURNS before the chip
      // ids are set.
      co_await read(std::move(c->cmd), std::move(c->reply), hb_.expected_returns());
    } else if (auto *c = std::get_if<C::ResetPin>(&cmd)) {
      if (auto set = hb_.set_reset(c->level); !set) {
        log_->warn("set_reset({}) -> {}", c->level, set.error());
      }
    } else if (auto *c = std::get_if<C::SetChipClk>(&cmd)) {
      co_await hb_.send_chip_clk(c->chip, std::move(c->cmds), c->dividers);
    } else if (auto *c = std::get_if<C::SetClks>(&cmd)) {
      co_await hb_.send_clks(std::move(c->cmds), c->dividers);
    } else if (auto *c = std::get_if<C::Synchronize>(&cmd)) {
      co_await flush();
      // The index is sent only after the flush attempt, whether or not the flush succeeded. A
      // failed try_send is only logged.
      if (auto sent = c->reply.try_send(index_); !sent) {
        log_->error("send Synchronize return -> {}", sent.error());
      }
    }
    // UpdateStats, InitChipIds and StartUartJobThread ask for nothing.
  }

  asio::awaitable<void> read(types::UartData cmd, ReadReply reply, std::uint32_t expected) {
    if (auto sent = co_await hb_.send_read(std::move(cmd), std::move(reply), expected); !sent) {
      warn("send_read", sent.error());
    }
  }

  asio::awaitable<void> flush() {
    if (auto flushed = co_await hb_.flush_uart_tx(); !flushed) {
      warn("flush_uart_tx", flushed.error());
    }
  }

  asio::awaitable<void> shutdown() {
    log_->warn("Shutdown hashboard thread");
    if (auto sent = co_await hb_.send_uart_shutdown(); !sent) {
      warn("send_uart_shutdown", sent.error());
    }
    co_await await_uart_job_end();
    if (hb_.serial) {
      co_await hb_.serial->join_tasks(hb_);
    }
    if (auto set = hb_.set_reset(0); !set) {
      warn("set_reset(0)", set.error());
    }
    // Clearing the slot removes the board's stats from the store; an index out of range is
    // skipped.
    auto slots = co_await data_->boards.write();
    if (index_ < slots->size()) {
      (*slots)[index_].reset();
    }
  }

  // The rings are unmapped once the board has ended: its UART job task must have let go of them.
  asio::awaitable<void> await_uart_job_end() {
    if (!hb_.uart_end) {
      co_return;
    }
    // First allows the scaled UART_JOB_END_WAIT for an orderly end after Shutdown. Only then does
    // it ask the task to stop and wait the stretched UART_JOB_STOP_WAIT. If the task still runs,
    // this is only logged and shutdown goes on.
    bool ended = co_await hb_.uart_end->wait(platform::scaled(UART_JOB_END_WAIT));
    if (!ended) {
      hb_.uart_end->request_stop();
      ended = co_await hb_.uart_end->wait(platform::stretched(UART_JOB_STOP_WAIT, hb_.slowness));
    }
    if (!ended) {
      log_->error("uart job task still running after shutdown");
    }
  }

  Hashboard &hb_;
  const std::string name_;
  const std::uint32_t index_;
  const Store data_;
  std::shared_ptr<spdlog::logger> log_;
  common::Timer sensor_timer_;
  common::Timer heartbeat_timer_;
};

} // namespace

asio::awaitable<std::expected<void, HashboardError>> hashboard_run(Hashboard &hb, float hash_factor) {
  const std::string name = hb.name;
  const std::uint32_t sensors = hb.serial ? hb.serial->temp_sensor_count() : 0;
  // The stats are stored before the receiver is checked, so a board returning RxMissing still
  // leaves its stats in the slot.
  auto stats = hb.data->init_board_stats(hb.index, hb.chip_count(), sensors, hash_factor);
  {
    auto slots = co_await hb.data->boards.write();
    if (hb.index < slots->size()) {
      (*slots)[hb.index] = std::move(stats);
    }
  }
  BoardTask task(hb, co_await asio::this_coro::executor);
  if (!hb.cmd_rx) {
    co_return std::unexpected(HashboardError(HashboardError::Kind::RxMissing, name));
  }
  HashboardReceiver commands = std::move(*hb.cmd_rx);
  // The optional is cleared after the move, so a second hashboard_run on this board returns
  // RxMissing.
  hb.cmd_rx.reset();
  co_await task.run(std::move(commands));
  co_return std::expected<void, HashboardError>();
}

asio::awaitable<void> start_uart_job_thread(Hashboard &hb, UartChipFamily family,
                                            miner_utils::lib::MinerSender solutions) {
  // Drops the board's sender and end handle of any earlier task without waiting for that task to
  // end.
  hb.uart_tx.reset();
  hb.uart_end.reset();
  auto job = spawn_uart_job_thread(co_await asio::this_coro::executor, family, hb.index, hb.name, hb.rx_ring,
                                   hb.tx_ring, std::move(solutions), uart_job_limits(hb.slowness));
  hb.uart_tx.emplace(std::move(job.sender));
  hb.uart_end.emplace(std::move(job.end));
}

} // namespace kestrom::hashboard
