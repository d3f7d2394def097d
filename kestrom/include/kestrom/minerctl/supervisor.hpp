#pragma once
// The supervisor as the API holds it: the one MinerCtl behind one read/write lock. Every caller
// takes the write lock for a whole operation; the control loop's periodic check only tries it.

#include <boost/asio/awaitable.hpp>

#include "kestrom/api/api_context.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"

namespace kestrom::minerctl {

class LockedMinerCtl final : public api::Supervisor {
public:
  explicit LockedMinerCtl(MinerCtl ctl) : ctl(make_cell(std::move(ctl))) {}

  boost::asio::awaitable<void> reinit_stratum() override;

  const Cell<MinerCtl> ctl;
};

// The supervisor of a new API context: its command line, store and shared cells, and the sending
// ends of its run-status and test-status channels.
[[nodiscard]] std::shared_ptr<LockedMinerCtl> make_miner_ctl(const api::NewApiContext &made, RunStart run_start);

} // namespace kestrom::minerctl
