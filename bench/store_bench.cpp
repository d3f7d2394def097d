// The statistics store's per-nonce paths and one summary's worth of hashrate figures. The
// per-nonce paths must not allocate once the lists are full: a counting operator new checks it.

#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "common/clock.hpp"
#include "common/spawn.hpp"
#include "miner_utils/data/hashrate.hpp"
#include "miner_utils/data/miner_data.hpp"

#include "counting_new.hpp"

namespace {

using namespace miner_utils::data;
namespace config = miner_utils::config;
using namespace std::chrono_literals;

constexpr std::uint32_t CHIPS = 126;

struct Store {
  Store() {
    StoreServices services;
    services.new_leds = [] { return std::shared_ptr<ledctl::LedCtl>(); };
    services.set_fans = [](const std::shared_ptr<fans::Fans> &, std::uint32_t) -> boost::asio::awaitable<void> {
      co_return;
    };
    services.read_network_config = []() -> boost::asio::awaitable<std::optional<NetworkInfo>> {
      co_return NetworkInfo{};
    };
    config::HwConfig hw;
    for (std::size_t board = 0; board < BOARD_SLOTS; ++board) {
      config::resize_chip_clks(hw, board, CHIPS);
    }
    data = std::make_unique<MinerData>(std::move(services), hw, nullptr, nullptr, NetworkInfo{});
    auto slots = data->boards.try_write().value();
    for (std::uint32_t b = 0; b < BOARD_SLOTS; ++b) {
      (*slots)[b] = data->init_board_stats(b, CHIPS, 2, 514.0F);
    }
  }

  BoardStats &board(std::size_t b) { return *(**data->boards.try_write())[b]; }

  // Runs `body` as one task to its end.
  template <typename F> void run(F body) {
    boost::asio::io_context io;
    common::spawn(io.get_executor(), {"bench", "store"}, body());
    io.run();
  }

  // Time moves only where a case moves it.
  const common::ManualClock clock;
  std::unique_ptr<MinerData> data;
};

// Counts the allocations of the timed loop after `warm_up` calls, and fails the run if any.
struct AllocationCheck {
  explicit AllocationCheck(benchmark::State &s) : state(s) {}
  void start() { before = bench::allocations.load(); }
  void finish() {
    const auto made = bench::allocations.load() - before;
    state.counters["allocs"] = static_cast<double>(made);
    if (made != 0) {
      state.SkipWithError("the per-nonce path allocated");
    }
  }
  benchmark::State &state;
  std::size_t before = 0;
};

// A share with the board's list full for 49 hours: one entry expires per call.
void BM_RecordBoardNonce(benchmark::State &state) {
  Store store;
  const auto spacing = std::chrono::nanoseconds(SHARE_RETENTION) / (SHARE_ROOM - 1);
  for (std::size_t i = 0; i < SHARE_ROOM - 1; ++i) {
    store.board(0).share_times.push_back(store.clock.now());
    store.clock.advance(spacing);
  }
  AllocationCheck check(state);
  store.run([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      co_await store.data->record_board_nonce(0);
      store.clock.advance(spacing);
    }
    check.start();
    for (auto _ : state) {
      co_await store.data->record_board_nonce(0);
      store.clock.advance(spacing);
    }
    check.finish();
  });
  state.counters["shares"] = static_cast<double>(store.board(0).share_times.size());
}
BENCHMARK(BM_RecordBoardNonce);

// A chip nonce with every chip list holding its 1000: the oldest entry goes each call.
void BM_PushChipNonceTime(benchmark::State &state) {
  Store store;
  for (auto &times : store.board(1).chip_nonce_times) {
    for (std::size_t i = 0; i < CHIP_NONCE_KEEP; ++i) {
      times.push_back(store.clock.now());
    }
  }
  AllocationCheck check(state);
  store.run([&]() -> boost::asio::awaitable<void> {
    std::uint32_t chip = 0;
    for (int i = 0; i < 100; ++i) {
      co_await store.data->push_chip_nonce_time(1, chip++ % CHIPS);
    }
    check.start();
    for (auto _ : state) {
      co_await store.data->push_chip_nonce_time(1, chip++ % CHIPS);
      store.clock.advance(1ms);
    }
    check.finish();
  });
}
BENCHMARK(BM_PushChipNonceTime);

// The 49-hour pruning at its worst: a full list of shares that all expired at once.
void BM_PruneFullShareList(benchmark::State &state) {
  Store store;
  store.run([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      state.PauseTiming();
      auto &times = store.board(2).share_times;
      times.clear();
      for (std::size_t i = 0; i < SHARE_ROOM - 1; ++i) {
        times.push_back(store.clock.now() + std::chrono::microseconds(i));
      }
      store.clock.advance(SHARE_RETENTION + 1s);
      state.ResumeTiming();
      co_await store.data->record_board_nonce(2);
    }
  });
}
BENCHMARK(BM_PruneFullShareList);

// Every chip list of three boards full, chip k's list starting k x 100 ms after chip 0's: the
// scan for t0 walks about a third of the first lists.
void fill_chip_lists(Store &store) {
  for (std::size_t b = 0; b < BOARD_SLOTS; ++b) {
    auto &lists = store.board(b).chip_nonce_times;
    for (std::size_t chip = 0; chip < lists.size(); ++chip) {
      for (std::size_t i = 0; i < CHIP_NONCE_KEEP; ++i) {
        lists[chip].push_back(store.clock.now() + std::chrono::milliseconds(chip * 100 + i * 37));
      }
    }
  }
  store.clock.advance(3600s);
}

// Three boards of 126 chips: the figures one summary computes.
void BM_HashrateStatsSummary(benchmark::State &state) {
  Store store;
  fill_chip_lists(store);
  const auto targets = config::core_clk_targets(*store.data->hw_config.try_read().value());
  const auto slots = *store.data->boards.try_read().value();
  for (auto _ : state) {
    float total = 0.0F;
    for (const auto &slot : slots) {
      total += hashrate_stats(*slot, targets[slot->index], HASHES_PER_DIFFICULTY, store.clock.now()).hashrate;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_HashrateStatsSummary);

// The history task's step: the same figures under the store's locks, and the append.
void BM_PushHashrateHistory(benchmark::State &state) {
  Store store;
  fill_chip_lists(store);
  store.run([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      co_await push_hashrate_history(*store.data);
    }
  });
}
BENCHMARK(BM_PushHashrateHistory);

} // namespace
