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

} // namespace kestrom::minerctl
