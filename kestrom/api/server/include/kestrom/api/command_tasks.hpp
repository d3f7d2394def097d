#pragma once
// The work of the POST commands that outlives its request. A bookkept task sends true on its
// completion sender as its last action; one that fails early sends nothing, and its dropped
// sender tells the command slot that it has ended. Each supervisor operation is one hold of the
// supervisor's write lock. Log target miner_utils::api, warnings only.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "kestrom/api/api_context.hpp"
#include "miner_utils/data/selectors.hpp"

namespace kestrom::api {

using Done = common::Sender<bool>;

// Runs "reboot" and waits for it. A reboot that cannot be started or ends with another status
// than 0 is RebootFailed; the start error is logged, since nobody else would see it.
boost::asio::awaitable<Outcome> reboot_system(std::shared_ptr<platform::SystemCommands> commands,
                                              std::shared_ptr<platform::RequestPool> requests);

// After `delay_s` seconds: the miner stopped if the supervisor is free at that moment (a busy one
// is logged and left alone), the state Rebooting, 2 s, then the reboot.
boost::asio::awaitable<Outcome> reboot_task(std::uint64_t delay_s, ApiContext ctx);

// The /softreboot command: a restart of the miner bookkept in the command slot as "soft reboot".
boost::asio::awaitable<Outcome> soft_reboot(ApiContext &ctx);
boost::asio::awaitable<Outcome> soft_reboot_task(Shared<minerctl::MinerCtl> miner_ctl, Done done);

// Starts the miner unless one runs, or stops a running one, then sets `autostart` to match. A
// failed start ends the task with its error and leaves `autostart` alone.
boost::asio::awaitable<Outcome> miner_cmd_task(Shared<minerctl::MinerCtl> miner_ctl, Shared<bool> autostart, Done done,
                                               miner_utils::data::OpState op);

// Runs chip test `test` unless a run of either kind is going on; returns when the test has ended.
boost::asio::awaitable<Outcome> test_task(Shared<minerctl::MinerCtl> miner_ctl, Done done,
                                          miner_utils::data::FanSelect test);

// The tuning commands: the per-chip statistics cleared, the settings already stored sent to the
// running miner, the statistics cleared again.
boost::asio::awaitable<Outcome> tune_task(std::shared_ptr<miner_utils::data::MinerData> data,
                                          Shared<minerctl::MinerCtl> miner_ctl, Done done);
boost::asio::awaitable<Outcome> tune_voltage_task(std::shared_ptr<miner_utils::data::MinerData> data,
                                                  Shared<minerctl::MinerCtl> miner_ctl, Done done);
boost::asio::awaitable<Outcome> tune_clocks_task(std::shared_ptr<miner_utils::data::MinerData> data,
                                                 Shared<minerctl::MinerCtl> miner_ctl, Done done);
boost::asio::awaitable<Outcome> tune_chip_clocks_task(std::shared_ptr<miner_utils::data::MinerData> data,
                                                      Shared<minerctl::MinerCtl> miner_ctl, Done done);

// 1 s, then the network init script run with "restart".
boost::asio::awaitable<Outcome> network_task(Done done, std::shared_ptr<platform::SystemCommands> commands,
                                             std::shared_ptr<platform::RequestPool> requests);

// The completion message; the send error when the command slot no longer listens.
boost::asio::awaitable<Outcome> send_done(Done &done);

} // namespace kestrom::api
