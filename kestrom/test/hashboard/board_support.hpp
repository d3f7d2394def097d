#pragma once
// What the board tests share: a board's rings in plain memory and a serial variant that counts
// its hooks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../support/store.hpp"
#include "common/clock.hpp"
#include "kestrom/hashboard/hashboard.hpp"
#include "kestrom/types/crc.hpp"
#include "miner_utils/data/miner_data.hpp"

namespace kestrom::hashboard::board_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::make_store;
using test_support::Runner;

// The board the single-board tests drive.
inline constexpr std::uint32_t BOARD = 1;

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
    calls_->sensor.push_back(common::Clock::now());
    co_return;
  }
  asio::awaitable<void> start_heartbeat_task(Hashboard &) override {
    calls_->heartbeat.push_back(common::Clock::now());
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
