#pragma once
// What every daemon test needs: a way to run tasks to their end beside a blocking pool, and a
// statistics store with do-nothing peripherals.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/channel.hpp"
#include "common/select.hpp"
#include "fans/fans.hpp"
#include "ledctl/led_ctl.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "platform/blocking.hpp"
#include "sim/led_model.hpp"

namespace kestrom::test_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs tasks on the calling thread until the one asked for ends; tasks spawned meanwhile go on in
// later runs. A blocking pool beside it.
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

  void run_for(std::chrono::steady_clock::duration time) {
    run([time]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, time);
      co_await timer.async_wait(asio::use_awaitable);
    }());
  }

  // The next message on `rx`, waiting at most `limit`.
  template <typename T> std::optional<T> next(common::Receiver<T> &rx, std::chrono::milliseconds limit = 2000ms) {
    return run([&rx, limit]() -> asio::awaitable<std::optional<T>> {
      auto got = co_await common::select(common::recv(rx), common::after(limit));
      if (got.index() != 0 || !std::get<0>(got)) {
        co_return std::nullopt;
      }
      co_return std::move(*std::get<0>(got));
    }());
  }

  // Runs what is ready now.
  void poll() {
    io_.restart();
    io_.poll();
  }

  asio::io_context &io() { return io_; }
  platform::BlockingExecutor blocking() { return pool_.get_executor(); }

private:
  asio::io_context io_;
  asio::thread_pool pool_{2};
};

// A store with the given LEDs and fans (none by default).
inline std::shared_ptr<miner_utils::data::MinerData> make_store(miner_utils::config::HwConfig hw = {},
                                                                std::shared_ptr<sim::LedModel> leds = nullptr,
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

} // namespace kestrom::test_support
