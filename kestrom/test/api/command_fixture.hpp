#pragma once
// The API context of ApiFixture with a supervisor whose runs are stand-ins, two boards of three
// chips in the hardware configuration, the commands' fixed pauses shortened, and what the tests
// of commands and of the control loop look at.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_fixture.hpp"
#include "common/clock.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "platform/path.hpp"

namespace kestrom::api::test {

namespace asio = boost::asio;
namespace mu = miner_utils;
using namespace std::chrono_literals;

class CommandFixture : public ApiFixture {
protected:
  // The command tasks' fixed pauses (2 s before a reboot, 1 s before a network restart).
  const common::ScaledClock scaled_{1000};

  CommandFixture() {
    std::filesystem::create_directories(platform::path("/etc/miner"));
    runner.run([this]() -> asio::awaitable<void> {
      (co_await store->global_config.write())->path = platform::path("/etc/kestrom.toml").string();
      auto hw = co_await store->hw_config.write();
      hw->core_clk = {std::vector<mu::config::Clocks>(3, {std::nullopt, 485.0F}),
                      std::vector<mu::config::Clocks>(3, {std::nullopt, 485.0F})};
    }());
  }
  // No run outlives the test.
  ~CommandFixture() override {
    runner.run([this]() -> asio::awaitable<void> {
      auto ctl = co_await ctx.miner_ctl->write();
      co_await ctl->stop_miner();
    }());
  }

  std::string command(std::string route, std::string param, std::string_view peer = "127.0.0.1") {
    return post(std::move(route), R"({"password":"","param":)" + param + "}", peer);
  }

  // Waits for the last command to end and collects it: its outcome, none when it could not be
  // joined.
  std::optional<Outcome> finished() {
    std::optional<std::optional<Outcome>> collected;
    const bool ended = runner.run_until([this, &collected] {
      collected = runner.run([this]() -> asio::awaitable<std::optional<std::optional<Outcome>>> {
        auto slot = co_await ctx.cmd_slot->write();
        const auto waited = co_await wait_last_cmd(*slot);
        if (!waited) {
          co_return std::nullopt;
        }
        co_return slot->result;
      }());
      return collected.has_value();
    });
    if (!ended) {
      ADD_FAILURE() << "the command did not end";
      return std::nullopt;
    }
    return *collected;
  }
  std::optional<std::string> command_text() {
    return runner.run([this]() -> asio::awaitable<std::optional<std::string>> {
      co_return (co_await ctx.cmd_slot->read())->command;
    }());
  }
  bool miner_running() {
    return runner.run([this]() -> asio::awaitable<bool> {
      auto ctl = co_await ctx.miner_ctl->write();
      co_return co_await ctl->is_miner_running();
    }());
  }
  template <typename T> T read(common::AsyncRwLock<T> &lock) {
    return runner.run([&lock]() -> asio::awaitable<T> { co_return *co_await lock.read(); }());
  }
  // Lets the next start wait until the returned sender says go.
  common::Sender<bool> hold_next_start() {
    auto [tx, rx] = common::channel<bool>(1);
    runs->start_gate = std::move(rx);
    return std::move(tx);
  }
  void set_psu_range(std::uint32_t min, std::uint32_t max) {
    runner.run([this, min, max]() -> asio::awaitable<void> {
      *co_await store->psu_info.write() = mu::api::PsuInfo{1, 2, min, max};
    }());
  }
  std::vector<float> targets(std::size_t board) {
    std::vector<float> out;
    const auto hw = read(store->hw_config);
    for (const auto &chip : hw.core_clk.at(board)) {
      out.push_back(chip.target);
    }
    return out;
  }
  std::vector<std::string> programs_run() {
    std::vector<std::string> names;
    for (const auto &c : commands->commands()) {
      names.push_back(c.program + (c.args.empty() ? "" : " " + c.args.front()));
    }
    return names;
  }
  bool eventually(const std::function<bool()> &condition) { return runner.run_until(condition); }
};

} // namespace kestrom::api::test
