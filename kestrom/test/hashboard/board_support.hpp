#pragma once
// What the board tests share: a statistics store with do-nothing peripherals, a board's rings in
// plain memory, a serial variant that counts its hooks, and a way to run tasks to their end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/select.hpp"
#include "kestrom/hashboard/hashboard.hpp"
#include "kestrom/types/crc.hpp"
#include "miner_utils/data/miner_data.hpp"

namespace kestrom::hashboard::board_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::shared_ptr<miner_utils::data::MinerData> make_store(miner_utils::config::HwConfig hw = {}) {
  miner_utils::data::StoreServices services;
  services.clock = miner_utils::data::system_clock();
  services.new_leds = [] { return std::shared_ptr<ledctl::LedCtl>(); };
  services.set_fans = [](const std::shared_ptr<fans::Fans> &, std::uint32_t) -> asio::awaitable<void> { co_return; };
  services.read_network_config = []() -> asio::awaitable<miner_utils::data::NetworkInfo> {
    co_return miner_utils::data::NetworkInfo{};
  };
  return std::make_shared<miner_utils::data::MinerData>(std::move(services), std::move(hw), nullptr, nullptr,
                                                        miner_utils::data::NetworkInfo{});
}

// Runs tasks on one thread until the one asked for ends; a blocking pool beside it.
class Runner {
public:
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

  asio::io_context &io() { return io_; }
  platform::BlockingExecutor blocking() { return pool_.get_executor(); }

private:
  asio::io_context io_;
  asio::thread_pool pool_{2};
};

// A board's control words and rings in plain memory; the test plays the co-processor.
class MemoryRings {
public:
  explicit MemoryRings(const asio::any_io_executor &executor)
      : tx(std::make_shared<common::AsyncRwLock<m4_buffers::RingBuf>>(
            m4_buffers::RingBuf(m4_buffers::RingBuf::Kind::Transmit, &word(m4_buffers::TX_RD), &word(m4_buffers::TX_WR),
                                tx_data_.data(), executor))),
        rx(std::make_shared<common::AsyncRwLock<m4_buffers::RingBuf>>(
            m4_buffers::RingBuf(m4_buffers::RingBuf::Kind::Receive, &word(m4_buffers::RX_RD), &word(m4_buffers::RX_WR),
                                rx_data_.data(), executor))) {}

  std::uint32_t &word(std::size_t offset) { return ctrl_[offset / 4]; }

  // The co-processor stores a chip return.
  void put(const m4_buffers::RingBuf::Record &record) {
    const std::uint32_t wr = word(m4_buffers::RX_WR);
    std::memcpy(rx_data_.data() + m4_buffers::RECORD_SIZE * wr, record.data(), record.size());
    std::atomic_ref(word(m4_buffers::RX_WR)).store((wr + 1) & m4_buffers::RX_MASK);
  }

  // A full transmit ring: the co-processor is about to send the slot after the one Linux fills next.
  void fill_tx() { word(m4_buffers::TX_RD) = (word(m4_buffers::TX_WR) + 1) & m4_buffers::TX_MASK; }

  // The frame in transmit slot `index`.
  Frame slot(std::uint32_t index) const {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(tx_data_.data() + m4_buffers::SLOT_SIZE * index);
    return {bytes + 2, bytes + 2 + bytes[0]};
  }

private:
  std::vector<std::uint32_t> ctrl_ = std::vector<std::uint32_t>(m4_buffers::CTRL_BLOCK_SIZE / 4);
  std::vector<std::byte> tx_data_ = std::vector<std::byte>(m4_buffers::TX_RING_SIZE);
  std::vector<std::byte> rx_data_ = std::vector<std::byte>(m4_buffers::RX_RING_SIZE);

public:
  SharedRing tx;
  SharedRing rx;
};

// An 11-byte register return as the co-processor stores it, with a good CRC5.
inline m4_buffers::RingBuf::Record reg_return(std::uint8_t reg, std::uint8_t b6, std::array<std::uint8_t, 4> data) {
  m4_buffers::RingBuf::Record r{0xAA, 0x55, data[0], data[1], data[2], data[3], b6, reg, 0, 0, 0};
  r[10] = types::crc5(std::span(r).subspan(2, 8));
  return r;
}

// A serial variant that only counts its hooks and when they ran.
class FakeSerial final : public serial::BoardSerial {
public:
  struct Calls {
    std::vector<std::chrono::steady_clock::time_point> sensor;
    std::vector<std::chrono::steady_clock::time_point> heartbeat;
    unsigned joins = 0;
  };

  FakeSerial(std::uint32_t sensors, std::shared_ptr<Calls> calls) : sensors_(sensors), calls_(std::move(calls)) {}

  [[nodiscard]] serial::SerialType serial_type() const override { return serial::SerialType::Undefined; }
  [[nodiscard]] std::uint32_t temp_sensor_count() const override { return sensors_; }
  asio::awaitable<void> start_sensor_task(Hashboard &) override {
    calls_->sensor.push_back(std::chrono::steady_clock::now());
    co_return;
  }
  asio::awaitable<void> start_heartbeat_task(Hashboard &) override {
    calls_->heartbeat.push_back(std::chrono::steady_clock::now());
    co_return;
  }
  asio::awaitable<void> join_tasks(Hashboard &) override {
    ++calls_->joins;
    co_return;
  }

private:
  std::uint32_t sensors_;
  std::shared_ptr<Calls> calls_;
};

} // namespace kestrom::hashboard::board_test
