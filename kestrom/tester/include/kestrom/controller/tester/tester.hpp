#pragma once
// The chip test run: the boards are powered and brought up as for mining, then, instead of pool
// work, every connected board gets the test work (test_work.hpp) every 2 s for 20 s, and every
// nonce the chips return is checked against it and logged. Log target
// kestrom::controller::tester::bitmain.
//
// tester_run, step by step: warn "run_select"; state Testing; bring_up_hashboards with the BM1362
// chain steps (its outcome is not looked at); per connected board a broadcast write of register
// 0x14 = 00 00 FF FF and a synchronisation (not looked at either); then, holding the run's
// MinerMsg receiver, work every 2 s (first after 2 s), each Solution checked, other messages
// dropped, until Shutdown or 20 s; warn "run_select done". The result is one record with every
// field absent: what the test finds goes to the log only. A board that did not come up simply
// returns nothing.
//
// Both periods go through platform::scaled, so a test on the simulated machine takes less.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/controller/identifier/identifier.hpp"
#include "kestrom/controller/tester/test_work.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "miner_utils/api/records.hpp"
#include "miner_utils/data/selectors.hpp"

namespace kestrom::controller::tester {

inline constexpr std::chrono::milliseconds TEST_WORK_PERIOD{2000};
inline constexpr std::chrono::milliseconds TEST_LENGTH{20000};

using TestResults = std::vector<miner_utils::api::TestResultData>;

// The test run's record: the power supply opened (bus of controller 40015000, unit at 0x10,
// enable line gpiochip5 line 2) and every other field empty.
boost::asio::awaitable<std::expected<std::shared_ptr<TesterController>, identifier::IdentifyError>>
tester_setup(std::shared_ptr<miner_utils::data::MinerData> data, platform::Platform platform,
             platform::BlockingExecutor blocking);

// The test; RxMissing when the run has no MinerMsg receiver. `test` is not used.
boost::asio::awaitable<std::expected<TestResults, miner_utils::api::MinerError>>
tester_run(std::shared_ptr<TesterController> ctrl, Shared<miner_utils::api::MinerState> state,
           miner_utils::data::FanSelect test);

// One work cycle: the current counter's job to every connected board, each remembered in its
// board's history; the counter then advances, also with no board connected.
boost::asio::awaitable<void> send_test_work(std::shared_ptr<Controller> ctrl, Shared<std::uint64_t> counter,
                                            Shared<WorkHistory> history);

// check_test_solution under the history's read lock.
boost::asio::awaitable<void> tester_check_solution(Shared<WorkHistory> history, std::uint32_t board,
                                                   types::UartData ret);

} // namespace kestrom::controller::tester
