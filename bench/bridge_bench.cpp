// The co-processor bridge on the simulated board: frames through write_slot, the firmware core and
// the UART; records from the firmware's receive path through read_records; the CPU cost of idle
// receive pollers; and the time a nonce takes from the UART to the mining loop's channel.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <time.h>

#include "common/clock.hpp"
#include "common/spawn.hpp"
#include "kestrom/hashboard/uart_job_thread.hpp"
#include "kestrom/types/crc.hpp"
#include "kestrom/types/uart_data.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "platform_sim/devices.hpp"
#include "portwright_core/board.hpp"
#include "portwright_host/ipc.hpp"
#include "portwright_host/uart.hpp"
#include "sim/chain/chains.hpp"
#include "sim/coprocessor.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = common::Clock;
using m4_buffers::M4Buffers;
using m4_buffers::RingBuf;

// Reads the CPU time used by all threads of the process so far, in seconds; for example 2 s and
// 500000000 ns give 2.5.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The simulated board with its bridge mapped and board 0 set to 115200 baud, 8 bits, 11-byte
// returns; the daemon's side runs on a context in its own thread.
class Board {
public:
  // The chip chain is made only on request, in slot 0 alone; chain() must not be called on a Board
  // built without it.
  explicit Board(bool with_chain) {
    if (with_chain) {
      chains_.emplace(std::array<std::optional<sim::chain::SlotSetup>, 3>{
          sim::chain::SlotSetup{sim::chain::ChipFamily::Bm1366, 110}, std::nullopt, std::nullopt});
    }
    // This thread alone runs ioc_, and work_ keeps run() from returning while the context has
    // nothing to do.
    thread_ = std::thread([this] { ioc_.run(); });
    // Blocks until the buffers are created and board 0 is configured on the context; if any step
    // fails, m4_ stays empty and ready() reports false.
    m4_ = call([this]() -> asio::awaitable<std::optional<M4Buffers>> {
      auto m4 = co_await M4Buffers::create(devices_->platform(), blocking_.get_executor());
      if (!m4 || !(co_await m4->init_buffers()) || !(co_await m4->set_baudrate(0, 115200)) ||
          !(co_await m4->set_bitwidth(0, 8)) || !(co_await m4->set_returnsize(0, 11))) {
        co_return std::nullopt;
      }
      co_return std::move(*m4);
    });
    // Polls each millisecond until the host reports no pending messages, then waits another 10 ms,
    // so the setup's traffic has settled before a benchmark starts timing.
    while (portwright::host::pending_messages() != 0) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(10ms);
  }

  // The order matters: deinit runs through call() while the thread still runs the context; only
  // then is the work guard released so that run() returns and the join can end.
  ~Board() {
    call([this]() -> asio::awaitable<bool> {
      if (m4_) {
        (void)co_await m4_->deinit_buffers();
      }
      co_return true;
    });
    m4_.reset();
    work_.reset();
    thread_.join();
  }

  // Runs `make()` on the context and waits for its result.
  template <typename F> typename std::invoke_result_t<F>::value_type call(F make) {
    using T = typename std::invoke_result_t<F>::value_type;
    // The coroutine takes the promise and `make` by reference; that is sound only because this
    // function blocks in get() until set_value. Calling it from the context's own thread would
    // block the only thread that runs ioc_ and never return.
    std::promise<T> promise;
    auto result = promise.get_future();
    common::spawn(ioc_.get_executor(), {"bench", "call"},
                  [](std::promise<T> &promise, F &make) -> asio::awaitable<void> {
                    promise.set_value(co_await make());
                  }(promise, make));
    return result.get();
  }

  [[nodiscard]] bool ready() const { return m4_.has_value(); }
  M4Buffers &m4() { return *m4_; }
  asio::io_context &context() { return ioc_; }
  // Dereferences chains_ without a check, so this needs a Board built with a chain.
  std::shared_ptr<sim::chain::ChipChain> chain() { return chains_->chain(0); }

private:
  // Members are initialised in declaration order: sdb_ and tty_ are made from devices_, and
  // coprocessor_ takes both, so this order must hold.
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  std::shared_ptr<platform_sim::SimRpmsgSdb> sdb_ = devices_->add_rpmsg_sdb(m4_buffers::RPMSG_SDB_PATH);
  std::shared_ptr<platform_sim::SimSerialLine> tty_ = devices_->add_serial_line(m4_buffers::TTY_PATH);
  sim::Coprocessor coprocessor_{sdb_, tty_};
  std::optional<sim::chain::Chains> chains_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  // A one-thread pool, handed to M4Buffers::create as its second executor.
  asio::thread_pool blocking_{1};
  std::thread thread_;
  std::optional<M4Buffers> m4_;
};

// A nonce return with a good CRC5.
std::array<std::uint8_t, 11> nonce_return(std::uint32_t nonce) {
  // Bytes 2 to 5 hold the nonce, most significant byte first, so nonce 0x01020304 gives 01 02 03
  // 04.
  std::array<std::uint8_t, 11> r{0xAA,
                                 0x55,
                                 static_cast<std::uint8_t>(nonce >> 24),
                                 static_cast<std::uint8_t>(nonce >> 16),
                                 static_cast<std::uint8_t>(nonce >> 8),
                                 static_cast<std::uint8_t>(nonce),
                                 0x02,
                                 0x08,
                                 0,
                                 0,
                                 0};
  // The CRC covers the 8 bytes after the two header bytes and fills the last byte.
  r[10] = kestrom::types::crc5(std::span(r).subspan(2, 8));
  return r;
}

void BM_FramesThroughBridge(benchmark::State &state) {
  Board board(true);
  if (!board.ready()) {
    state.SkipWithError("bridge did not start");
    return;
  }
  auto [tx, rx] = board.m4().board_rings(0);
  const auto frame =
      kestrom::types::UartData::create(kestrom::types::ChipCmd::GWRITE, 0, 0x18, {0xB0, 0, 0xC1, 0}).frame;
  const auto chain = board.chain();
  std::int64_t frames = 0;
  for (auto _ : state) {
    // The target is read before this iteration writes anything, so the wait below covers exactly
    // this iteration's 1000 frames.
    const std::uint64_t target = chain->frames_heard() + 1000;
    for (int i = 0; i < 1000;) {
      // write_slot returns false when the transmit ring has no free slot; the loop yields and
      // tries again until all 1000 frames are in.
      if (tx.write_slot(frame)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
    while (chain->frames_heard() < target) {
      std::this_thread::yield();
    }
    frames += 1000;
  }
  state.SetItemsProcessed(frames);
}
// MinTime(2.0) keeps the benchmark iterating for at least 2 s.
BENCHMARK(BM_FramesThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RecordsThroughReadRecords(benchmark::State &state) {
  Board board(false);
  if (!board.ready()) {
    state.SkipWithError("bridge did not start");
    return;
  }
  auto [tx, rx] = board.m4().board_rings(0);
  portwright::host::FakeUart uart(portwright::core::BOARDS[0].uart);
  // 512 returns of 11 bytes each make a 5632-byte line per iteration.
  constexpr std::size_t BATCH = 512;
  std::vector<std::uint8_t> line;
  for (std::uint32_t i = 0; i < BATCH; ++i) {
    const auto r = nonce_return(i);
    line.insert(line.end(), r.begin(), r.end());
  }
  std::int64_t records = 0;
  for (auto _ : state) {
    uart.receive_bytes(line);
    records += static_cast<std::int64_t>(board.call([&rx]() -> asio::awaitable<std::size_t> {
      std::size_t taken = 0;
      // read_records may hand the records over in several smaller batches, so their sizes are
      // summed until the whole batch has come through.
      while (taken < BATCH) {
        taken += (co_await rx.read_records(std::chrono::seconds(10))).size();
      }
      co_return taken;
    }));
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_RecordsThroughReadRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Three boards' receive sides waiting on empty rings; the process's CPU time (the thread that runs
// them and the pollers' looking thread; nothing else runs meanwhile).
template <typename Start> void idle_pollers(benchmark::State &state, Start start) {
  constexpr auto WINDOW = 10s;
  for (auto _ : state) {
    // Every iteration starts from a zeroed control block and fresh rings; the block's size is
    // given in bytes and divided by 4 for 32-bit words.
    std::vector<std::uint32_t> ctrl(m4_buffers::CTRL_BLOCK_SIZE / 4);
    std::vector<std::vector<std::byte>> rx(3, std::vector<std::byte>(m4_buffers::RX_RING_SIZE));
    std::vector<std::vector<std::byte>> tx(3, std::vector<std::byte>(m4_buffers::TX_RING_SIZE));
    auto ioc = std::make_unique<asio::io_context>();
    // `start` sets the pollers up and returns the callable that stops them; that callable owns
    // what they use.
    auto stop = start(*ioc, ctrl, rx, tx);
    ioc->run_for(100ms); // past the busy window
    const double cpu = process_cpu_seconds();
    const auto began = Clock::now();
    ioc->run_for(WINDOW);
    const double used = process_cpu_seconds() - cpu;
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    // For example, 0.05 s of CPU time over a 10 s window gives 0.5.
    state.counters["cpu_percent_of_one_core"] = 100.0 * used / wall;
    stop(*ioc);
    // What `start` made (rings, timers) goes before the context: its timers need the context.
  }
}

// What the pollers used to cost on this machine: three reactor timers waking on the same 1 ms grid.
// The pollers now sleep on a thread of their own instead.
void BM_IdleTimersReference(benchmark::State &state) {
  // The three timers, their handlers and the measurement all run on the benchmark's own thread
  // through run_for.
  idle_pollers(state, [](asio::io_context &ioc, std::vector<std::uint32_t> &, auto &, auto &) {
    auto timers = std::make_shared<std::vector<std::unique_ptr<common::Timer>>>();
    auto arm = std::make_shared<std::function<void(common::Timer &)>>();
    *arm = [arm = std::weak_ptr(arm)](common::Timer &timer) {
      const auto period = std::chrono::duration_cast<Clock::duration>(m4_buffers::IDLE_POLL_MAX);
      // Rounds up to the next multiple of the period: with a 1 ms period, now = 12.3 ms gives 13
      // ms, so all three timers wake on the same tick.
      timer.expires_at(Clock::time_point((Clock::now().time_since_epoch() / period + 1) * period));
      timer.async_wait([arm, &timer](boost::system::error_code ec) {
        // A cancelled wait, or a re-arming function that is already gone, ends the chain.
        if (auto again = arm.lock(); again && !ec) {
          (*again)(timer);
        }
      });
    };
    for (int k = 0; k < 3; ++k) {
      timers->push_back(std::make_unique<common::Timer>(ioc));
      (*arm)(*timers->back());
    }
    return [timers, arm](asio::io_context &) {};
  });
}
// A single iteration, because each one lasts the whole 10 s window.
BENCHMARK(BM_IdleTimersReference)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleReadRecords(benchmark::State &state) {
  idle_pollers(state, [](asio::io_context &ioc, std::vector<std::uint32_t> &ctrl, auto &rx, auto &) {
    auto rings = std::make_shared<std::vector<RingBuf>>();
    auto poller = std::make_shared<m4_buffers::ReceivePoller>(ioc.get_executor());
    for (std::uint32_t k = 0; k < 3; ++k) {
      // The read and write indices of board k are consecutive words in the control block, at the
      // byte offsets RX_RD and RX_WR divided by 4. All three rings share one ReceivePoller.
      rings->emplace_back(RingBuf::Kind::Receive, &ctrl[(m4_buffers::RX_RD / 4) + k],
                          &ctrl[(m4_buffers::RX_WR / 4) + k], rx[k].data(), ioc.get_executor(), nullptr, poller);
    }
    // The reads start only after all three rings are in the vector, so no reallocation can move a
    // ring a coroutine refers to.
    for (auto &ring : *rings) {
      common::spawn(ioc.get_executor(), {"bench", "read records"}, [](RingBuf &ring) -> asio::awaitable<void> {
        (void)co_await ring.read_records(std::chrono::hours(1));
      }(ring));
    }
    return [rings](asio::io_context &) {};
  });
}
BENCHMARK(BM_IdleReadRecords)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleUartJobTasks(benchmark::State &state) {
  idle_pollers(state, [](asio::io_context &ioc, std::vector<std::uint32_t> &ctrl, auto &rx, auto &tx) {
    auto jobs = std::make_shared<std::vector<kestrom::hashboard::UartJob>>();
    auto [solutions, miner_rx] = miner_utils::lib::miner_channel();
    auto poller = std::make_shared<m4_buffers::ReceivePoller>(ioc.get_executor());
    for (std::uint32_t k = 0; k < 3; ++k) {
      // Each job gets its own receive ring and transmit ring, each behind an AsyncRwLock, and all
      // three jobs send to one solutions channel.
      auto rx_ring = std::make_shared<common::AsyncRwLock<RingBuf>>(
          RingBuf(RingBuf::Kind::Receive, &ctrl[(m4_buffers::RX_RD / 4) + k], &ctrl[(m4_buffers::RX_WR / 4) + k],
                  rx[k].data(), ioc.get_executor(), nullptr, poller));
      auto tx_ring = std::make_shared<common::AsyncRwLock<RingBuf>>(
          RingBuf(RingBuf::Kind::Transmit, &ctrl[(m4_buffers::TX_RD / 4) + k], &ctrl[(m4_buffers::TX_WR / 4) + k],
                  tx[k].data(), ioc.get_executor()));
      jobs->push_back(
          kestrom::hashboard::spawn_uart_job_thread(ioc.get_executor(), kestrom::hashboard::UartChipFamily::Bm1366, k,
                                                    "hashboard" + std::to_string(k), rx_ring, tx_ring, solutions));
    }
    // The returned callable keeps the jobs and the channel's receiving end alive until the stop.
    // It then asks each job to shut down and runs the context for 100 ms more, so the jobs can act
    // on the request before the context is destroyed.
    return [jobs, miner_rx = std::make_shared<miner_utils::lib::MinerReceiver>(std::move(miner_rx))](
               asio::io_context &context) {
      for (auto &job : *jobs) {
        (void)job.sender.try_send({kestrom::hashboard::UartJobCmd::Shutdown{}});
      }
      context.run_for(100ms);
    };
  });
}
BENCHMARK(BM_IdleUartJobTasks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From the return's last byte on the UART line to the Solution in the mining loop's channel, with
// the receive side idle before each return. Beside the whole way, its daemon part alone: from the
// record in the receive ring (rx_wr moved) to the channel; the rest is the simulated firmware.
void BM_NonceLatency(benchmark::State &state) {
  Board board(false);
  if (!board.ready()) {
    state.SkipWithError("bridge did not start");
    return;
  }
  auto [tx, rx] = board.m4().board_rings(0);
  // The pointer is taken before rx is moved into the lock; it points into the board's control
  // block, not into the RingBuf.
  std::uint32_t *rx_wr = rx.wr_ptr();
  auto rx_ring = std::make_shared<common::AsyncRwLock<RingBuf>>(std::move(rx));
  auto tx_ring = std::make_shared<common::AsyncRwLock<RingBuf>>(std::move(tx));
  auto [solutions, miner_rx] = miner_utils::lib::miner_channel();
  auto job = kestrom::hashboard::spawn_uart_job_thread(board.context().get_executor(),
                                                       kestrom::hashboard::UartChipFamily::Bm1366, 0, "hashboard0",
                                                       rx_ring, tx_ring, std::move(solutions));
  std::atomic<std::int64_t> arrived_ns{0};
  std::atomic<std::uint64_t> arrivals{0};
  std::promise<void> consumed;
  // Records the clock reading and the count of each Solution that reaches the channel; the
  // completion handler fulfils `consumed` once the loop ends.
  common::spawn(
      board.context().get_executor(), {"bench", "consume"},
      [](auto &miner_rx, auto &arrived_ns, auto &arrivals) -> asio::awaitable<void> {
        while (co_await miner_rx.recv()) {
          arrived_ns.store(Clock::now().time_since_epoch().count());
          arrivals.fetch_add(1);
        }
      }(miner_rx, arrived_ns, arrivals),
      [&consumed](std::exception_ptr) { consumed.set_value(); });

  portwright::host::FakeUart uart(portwright::core::BOARDS[0].uart);
  // A fixed seed gives the same pauses on every run. The 2 to 4 ms pause lets the receive side go
  // idle before each return.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause_us(2000, 4000);
  std::vector<double> latencies_us;
  std::vector<double> daemon_us;
  std::uint32_t nonce = 1;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    const std::uint64_t before = arrivals.load();
    const auto ret = nonce_return(nonce++);
    const std::uint32_t ring_before = std::atomic_ref(*rx_wr).load(std::memory_order_acquire);
    const auto sent = Clock::now();
    uart.receive_bytes(ret);
    // A pure spin with no yield, so the moment the record lands in the ring is seen as soon as
    // possible.
    while (std::atomic_ref(*rx_wr).load(std::memory_order_acquire) == ring_before) {
    }
    const auto in_ring = Clock::now();
    while (arrivals.load() == before) {
      std::this_thread::yield();
    }
    // Both samples end at the same arrival time; the daemon sample starts later, at the moment the
    // ring's write index moved.
    latencies_us.push_back(static_cast<double>(arrived_ns.load() - sent.time_since_epoch().count()) / 1000.0);
    daemon_us.push_back(static_cast<double>(arrived_ns.load() - in_ring.time_since_epoch().count()) / 1000.0);
  }
  // Sorts the samples in place and picks the sample at index q·(n−1), rounded down. With 1000
  // samples, q = 0.99 picks index 989 and q = 0.50 picks index 499.
  const auto at = [](std::vector<double> &v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["p50_us"] = at(latencies_us, 0.50);
  state.counters["p99_us"] = at(latencies_us, 0.99);
  // back() is the maximum only because at() has already sorted the vector, so these lines must
  // come after the percentile calls.
  state.counters["max_us"] = latencies_us.back();
  state.counters["daemon_p50_us"] = at(daemon_us, 0.50);
  state.counters["daemon_p99_us"] = at(daemon_us, 0.99);
  state.counters["daemon_max_us"] = daemon_us.back();

  (void)job.sender.try_send({kestrom::hashboard::UartJobCmd::Shutdown{}});
  // Waits on the context, for at most 2 s, for the job to end; the result is ignored.
  board.call([&job]() -> asio::awaitable<bool> { co_return co_await job.end.wait(2s); });
  // The task held the last sender: the consumer ends.
  consumed.get_future().wait();
}
// A fixed 1000 iterations, so that every run's percentiles come from the same number of samples.
BENCHMARK(BM_NonceLatency)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
